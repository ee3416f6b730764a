// The environment of a privileged start.
#pragma once

// Keeps in envp only the variables that a desktop run needs and whose values
// cannot make a library load code or parse files of the caller's choosing;
// every other entry, and every entry without "=", is removed. The kept
// entries stay in their order; the array is compacted in place and ends with
// a null pointer again. Used before any library initializer runs, when the
// program has been started with more rights than its caller has.
void KeepDesktopEnvironment(char **envp);
