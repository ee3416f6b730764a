// The console, shared by all of the program's threads.
//
// The threads' messages may interleave line by line, never inside a line:
// every line is formatted whole and handed to its stream in one call, so no
// other thread's output can land in the middle of it. (A line built from
// several stream insertions or stdio calls can be split by another thread
// between any two of them.)
#pragma once

#include <cstdio>

// Any thread: writes one finished line, formatted as by printf from a format
// that ends in "\n", to stream in one call, then flushes the stream.
void Say(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
