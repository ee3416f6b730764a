// A test shim, loaded into the real program with LD_PRELOAD, that makes the
// program's second listing of capture interfaces, or its switch to
// non-blocking mode, go wrong on request. The program lists the interfaces
// twice: once for the dialogue, once to open the chosen entry. TARNWICK_SHIM
// in the environment says what goes wrong:
//
//   fail-second   pcap_findalldevs fails with "shim: listing failed"
//   drop-second   the list is cut to its first entry, as if every other
//                 interface had gone away between the two listings
//   fail-nonblock pcap_setnonblock fails, and the handle stays in blocking
//                 mode
//   exit-in-read  the first pcap_next_ex ends the process from inside the
//                 library, with exit(ExitInReadStatus), while the other
//                 threads run, as a library that gives up on a fatal error
//                 does
//
// Anything else, or no TARNWICK_SHIM at all, leaves every listing alone.
#include <pcap/pcap.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

typedef int (*FindAllDevs)(pcap_if_t **, char *);
typedef void (*FreeAllDevs)(pcap_if_t *);

static std::atomic<int> Calls{0};

// The status of the exit from inside pcap_next_ex: none of the program's own.
static const int ExitInReadStatus = 3;

static bool ModeIs(const char *name)
{
	const char *mode = getenv("TARNWICK_SHIM");
	return mode != nullptr && strcmp(mode, name) == 0;
}

template <typename T> static T Real(const char *name)
{
	T fn = reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
	if (fn == nullptr) {
		fprintf(stderr, "pcap_shim: no %s to forward to\n", name);
		abort();
	}
	return fn;
}

extern "C" int pcap_findalldevs(pcap_if_t **devs, char *errbuf)
{
	static const FindAllDevs real_find = Real<FindAllDevs>("pcap_findalldevs");

	const char *mode = getenv("TARNWICK_SHIM");
	bool second = ++Calls == 2;
	if (second && mode != nullptr && strcmp(mode, "fail-second") == 0) {
		snprintf(errbuf, PCAP_ERRBUF_SIZE, "shim: listing failed");
		return PCAP_ERROR;
	}

	int result = real_find(devs, errbuf);
	if (second && result == 0 && mode != nullptr && strcmp(mode, "drop-second") == 0
	    && *devs != nullptr && (*devs)->next != nullptr) {
		// Each entry is allocated on its own, so the tail is a list that the
		// library can release by itself; the program releases the head.
		static const FreeAllDevs real_free = Real<FreeAllDevs>("pcap_freealldevs");
		real_free((*devs)->next);
		(*devs)->next = nullptr;
	}
	return result;
}

extern "C" int pcap_setnonblock(pcap_t *p, int nonblock, char *errbuf)
{
	typedef int (*SetNonblock)(pcap_t *, int, char *);
	static const SetNonblock real_set = Real<SetNonblock>("pcap_setnonblock");

	const char *mode = getenv("TARNWICK_SHIM");
	if (mode != nullptr && strcmp(mode, "fail-nonblock") == 0) {
		snprintf(errbuf, PCAP_ERRBUF_SIZE, "shim: no non-blocking mode");
		return PCAP_ERROR;
	}
	return real_set(p, nonblock, errbuf);
}

extern "C" int pcap_next_ex(pcap_t *p, struct pcap_pkthdr **header, const u_char **data)
{
	typedef int (*NextEx)(pcap_t *, struct pcap_pkthdr **, const u_char **);
	static const NextEx real_next = Real<NextEx>("pcap_next_ex");

	if (ModeIs("exit-in-read"))
		exit(ExitInReadStatus);
	return real_next(p, header, data);
}
