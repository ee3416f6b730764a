// SDL 1.2 over SDL2 and X11 is not made for video calls from two threads at
// once, yet the main thread polls events while the display thread fills and
// flips. Every SDL video call of the program is made between LockVideo and
// UnlockVideo, around that one call only (never across a wait): the main
// thread's SDL_PollEvent and the display thread's SDL_FillRect and SDL_Flip.
#pragma once

void LockVideo();
void UnlockVideo();

// Whether the calling thread is inside a video call. When Xlib loses the
// display it ends the process with exit() from inside such a call; the exit
// handlers then know that SDL cannot be shut down.
bool InVideoCall();

// How many threads wait for the video lock. Once a thread has ended the
// process from inside a video call, it keeps the lock for good, so every
// thread counted here is stopped for good, outside SDL.
int WaitingForVideo();
