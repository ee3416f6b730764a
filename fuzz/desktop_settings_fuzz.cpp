// Fuzz target: any bytes as the XSETTINGS property and as the resource string
// that an X server hands out (both come from the server DISPLAY names, which
// the caller chooses). The input goes to both readers as a heap block of
// exactly its size, so that a read past its end is an error that
// AddressSanitizer reports; UBSan catches undefined arithmetic in the
// lengths and offsets. Every run also checks what the readers give:
//
//   - XSETTINGS ignores the bytes after its last setting: a property that
//     holds the value gives the same value with one more byte after it;
//   - a dpi found lies from 1 to 100000, as the resource reader promises.
//
// A violation ends the run with __builtin_trap(), so libFuzzer keeps the input.
#include "desktop/desktop_settings.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

static void Require(bool ok)
{
	if (!ok)
		__builtin_trap();
}

static const char FactorName[] = "Gdk/WindowScalingFactor";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	unsigned char *exact = new unsigned char[size];
	if (size > 0)
		memcpy(exact, data, size);
	int32_t factor = 0;
	const bool haveFactor = XsettingsInteger(exact, size, FactorName, &factor);
	long dpi = 0;
	const bool haveDpi = ResourceDpi((const char *)exact, size, &dpi);
	delete[] exact;

	Require(!haveDpi || (dpi >= 1 && dpi <= 100000));
	if (haveFactor) {
		unsigned char *longer = new unsigned char[size + 1];
		memcpy(longer, data, size);
		longer[size] = 0xA5;
		int32_t again = 0;
		Require(XsettingsInteger(longer, size + 1, FactorName, &again) && again == factor);
		delete[] longer;
	}
	return 0;
}
