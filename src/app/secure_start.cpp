// A privileged start (the binary carries a file capability and its caller
// does not hold it) begins with a clean environment.
//
// sdl12-compat starts SDL2 from its own library initializer, before main,
// and SDL2 and the libraries under it read their variables with plain
// getenv: a variable naming a library would have that library run with the
// program's rights before main could do anything. An entry of the
// executable's .preinit_array runs before the initializer of any shared
// library, with the process's envp, which the C library's environment is
// read from: entries removed from it here are gone for every library and for
// main. getenv does not work yet at this point; getauxval does.
//
// Outside secure-execution mode (root, or a binary without file
// capabilities) the environment is left exactly as it is.
#include "app/environment.h"

#include <sys/auxv.h>

static void CleanPrivilegedStart(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	if (getauxval(AT_SECURE) == 1 && envp != nullptr)
		KeepDesktopEnvironment(envp);
}

__attribute__((section(".preinit_array"), used))
static void (*const CleanStartEntry)(int, char **, char **) = CleanPrivilegedStart;

// A variable that the caller did not give needs a slot that envp does not
// have; setenv makes one once the C library has started. The executable's
// initializers run after every library's and before main, long before
// SDL_Init chooses the video driver and SDL loads Mesa as it opens the window.
__attribute__((constructor))
static void SettingsForPrivilegedStart()
{
	if (getauxval(AT_SECURE) == 1) {
		TurnOffShaderCache();
		StayOnX11();
		HomeNowhere();
	}
}
