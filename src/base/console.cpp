#include "base/console.h"

#include <cstdarg>

void Say(FILE *stream, const char *format, ...)
{
	// One vfprintf holds the stream's lock for the whole line; on an
	// unbuffered stream (stderr) it also makes a single write.
	va_list args;
	va_start(args, format);
	vfprintf(stream, format, args);
	va_end(args);
	fflush(stream);
}
