// A test preload, loaded into the real program with LD_PRELOAD, that makes
// every stdio output call wait a little before it does its work. Output that
// leaves in one call is not changed by that; a line written in several calls
// gets a wide gap between them, into which another thread's output falls.
// SLOW_STDIO_US in the environment gives the wait in microseconds (200 if
// unset).
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <time.h>

template <typename T> static T Real(const char *name)
{
	T fn = reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
	if (fn == nullptr)
		abort();
	return fn;
}

static long WaitUs = 200;

__attribute__((constructor)) static void ReadWait()
{
	const char *text = getenv("SLOW_STDIO_US");
	if (text != nullptr)
		WaitUs = atol(text);
}

static void Wait()
{
	struct timespec pause = {WaitUs / 1000000, (WaitUs % 1000000) * 1000};
	nanosleep(&pause, nullptr);
}

extern "C" {

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
	static auto real = Real<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
	Wait();
	return real(data, size, count, stream);
}

int fputs(const char *text, FILE *stream)
{
	static auto real = Real<int (*)(const char *, FILE *)>("fputs");
	Wait();
	return real(text, stream);
}

int puts(const char *text)
{
	static auto real = Real<int (*)(const char *)>("puts");
	Wait();
	return real(text);
}

int fputc(int c, FILE *stream)
{
	static auto real = Real<int (*)(int, FILE *)>("fputc");
	Wait();
	return real(c, stream);
}

int putc(int c, FILE *stream)
{
	static auto real = Real<int (*)(int, FILE *)>("putc");
	Wait();
	return real(c, stream);
}

int putchar(int c)
{
	static auto real = Real<int (*)(int)>("putchar");
	Wait();
	return real(c);
}

int vfprintf(FILE *stream, const char *format, va_list args)
{
	static auto real = Real<int (*)(FILE *, const char *, va_list)>("vfprintf");
	Wait();
	return real(stream, format, args);
}

int fprintf(FILE *stream, const char *format, ...)
{
	static auto real = Real<int (*)(FILE *, const char *, va_list)>("vfprintf");
	Wait();
	va_list args;
	va_start(args, format);
	int n = real(stream, format, args);
	va_end(args);
	return n;
}

int printf(const char *format, ...)
{
	static auto real = Real<int (*)(FILE *, const char *, va_list)>("vfprintf");
	Wait();
	va_list args;
	va_start(args, format);
	int n = real(stdout, format, args);
	va_end(args);
	return n;
}

int fflush(FILE *stream)
{
	static auto real = Real<int (*)(FILE *)>("fflush");
	Wait();
	return real(stream);
}
}
