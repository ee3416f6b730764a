#include "base/capabilities.h"

#if TARNWICK_LIBCAP

#include <sys/capability.h>

// libcap changes the capabilities of the calling thread only, as long as
// the program is not linked with libpsx.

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
		return;
	cap_set_proc(none);
	cap_free(none);
}

#else

void RaiseCaptureRight() {}
void DropCapabilities() {}

#endif
