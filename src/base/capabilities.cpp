#include "base/capabilities.h"

#if TARNWICK_LIBCAP

#include "base/console.h"
#include "base/ending.h"

#include <linux/securebits.h>
#include <sys/capability.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

// libcap changes the capabilities of the calling thread only, as long as
// the program is not linked with libpsx.

// Ends the process after a capability could not be given up: the program
// must not run on with rights it meant to shed. call is the libcap call
// that failed, errno its reason.
[[noreturn]] static void EndForCapabilities(const char *call)
{
	Say(stderr, "Error giving up capabilities: %s failed: %s\n", call, strerror(errno));
	EndProcess(CapabilityFailureStatus);
}

// The calling thread keeps, of the capabilities in keep, those it holds,
// each permitted, and effective too for effective if it is so now (none if
// effective is negative); every other one goes from every set.
static void KeepOnly(const cap_value_t *keep, int kept, cap_value_t effective)
{
	cap_t now = cap_get_proc();
	if (now == nullptr)
		EndForCapabilities("cap_get_proc");
	cap_t next = cap_init();
	if (next == nullptr)
		EndForCapabilities("cap_init");
	for (int i = 0; i < kept; i++) {
		cap_flag_value_t held = CAP_CLEAR;
		if (cap_get_flag(now, keep[i], CAP_PERMITTED, &held) == 0 && held == CAP_SET)
			cap_set_flag(next, CAP_PERMITTED, 1, &keep[i], CAP_SET);
	}
	cap_flag_value_t held = CAP_CLEAR;
	if (effective >= 0 && cap_get_flag(now, effective, CAP_EFFECTIVE, &held) == 0 && held == CAP_SET)
		cap_set_flag(next, CAP_EFFECTIVE, 1, &effective, CAP_SET);
	if (cap_set_proc(next) < 0)
		EndForCapabilities("cap_set_proc");
	cap_free(next);
	cap_free(now);
}

// The secure bits of the calling thread, which a new thread copies: root's
// exec gains no capability (SECBIT_NOROOT), no capability can be made
// ambient, and all four bits are locked. A bit that the caller has locked
// already stays as it is. Takes CAP_SETPCAP.
static void LockSecureBits()
{
	int now = prctl(PR_GET_SECUREBITS);
	if (now < 0)
		EndForCapabilities("prctl(PR_GET_SECUREBITS)");
	int bits = now | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED
	           | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
	if ((now & SECBIT_NOROOT_LOCKED) == 0)
		bits |= SECBIT_NOROOT;
	if ((now & SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED) == 0)
		bits |= SECBIT_NO_CAP_AMBIENT_RAISE;
	if (bits != now && prctl(PR_SET_SECUREBITS, bits) != 0)
		EndForCapabilities("prctl(PR_SET_SECUREBITS)");
}

void KeepStartRights()
{
	static const cap_value_t keep[] = {CAP_NET_RAW, CAP_DAC_READ_SEARCH};
	// The bounding set limits what an exec may give a file's capabilities,
	// and the secure bits stop root's exec from taking the whole of it back.
	// Changing either takes CAP_SETPCAP, which goes right after.
	cap_t now = cap_get_proc();
	if (now == nullptr)
		EndForCapabilities("cap_get_proc");
	cap_flag_value_t setpcap = CAP_CLEAR;
	if (cap_get_flag(now, CAP_SETPCAP, CAP_EFFECTIVE, &setpcap) == 0 && setpcap == CAP_SET) {
		for (cap_value_t c = 0; c < cap_max_bits(); c++)
			if (c != keep[0] && c != keep[1] && cap_get_bound(c) == 1 && cap_drop_bound(c) != 0)
				EndForCapabilities("cap_drop_bound");
		LockSecureBits();
	}
	cap_free(now);
	KeepOnly(keep, 2, CAP_DAC_READ_SEARCH);
}

void KeepCaptureRight()
{
	static const cap_value_t keep[] = {CAP_NET_RAW};
	KeepOnly(keep, 1, -1);
}

void KeepReadRight()
{
	static const cap_value_t keep[] = {CAP_DAC_READ_SEARCH};
	KeepOnly(keep, 1, CAP_DAC_READ_SEARCH);
}

void RaiseCaptureRight()
{
	cap_t caps = cap_get_proc();
	if (caps == nullptr)
		return;
	cap_value_t raw[] = {CAP_NET_RAW};
	cap_flag_value_t permitted = CAP_CLEAR;
	if (cap_get_flag(caps, CAP_NET_RAW, CAP_PERMITTED, &permitted) == 0 && permitted == CAP_SET
	    && cap_set_flag(caps, CAP_EFFECTIVE, 1, raw, CAP_SET) == 0)
		cap_set_proc(caps);
	cap_free(caps);
}

void DropCapabilities()
{
	cap_t none = cap_init();
	if (none == nullptr)
		EndForCapabilities("cap_init");
	if (cap_set_proc(none) < 0)
		EndForCapabilities("cap_set_proc");
	cap_free(none);
}

#else

void KeepStartRights() {}
void KeepCaptureRight() {}
void KeepReadRight() {}
void RaiseCaptureRight() {}
void DropCapabilities() {}

#endif
