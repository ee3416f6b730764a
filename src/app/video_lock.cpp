/*
 * Gives the header's extern mutex its single definition.
 */
#include "app/video_lock.h"

// Constant-initialized, so other static initializers can already lock it.
std::mutex VideoLock;
