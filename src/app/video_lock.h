// SDL 1.2 over SDL2 and X11 is not made for video calls from two threads at
// once, yet the main thread polls events while the display thread fills and
// flips. Every SDL video call of the program is made holding VideoLock, taken
// around that one call only (never across a wait).
#pragma once

#include <mutex>

// Taken by the main thread around SDL_PollEvent, and by the display thread
// around each SDL_FillRect and SDL_Flip.
extern std::mutex VideoLock;
