// What the code under test writes to stdout or stderr: while a StreamCapture
// lives, the stream's file descriptor points at a temporary file of its own.
// Captures nest, and a death test's child inherits the descriptor.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

struct StreamCapture {
	explicit StreamCapture(FILE *captured) : stream(captured)
	{
		fflush(stream);
		file = tmpfile();
		saved = dup(fileno(stream));
		dup2(fileno(file), fileno(stream));
	}

	~StreamCapture()
	{
		fflush(stream);
		dup2(saved, fileno(stream));
		close(saved);
		fclose(file);
	}

	// Everything written so far, the stream's buffer included.
	std::string str()
	{
		fflush(stream);
		std::string text;
		char chunk[4096];
		ssize_t got;
		while ((got = pread(fileno(file), chunk, sizeof chunk, (off_t)text.size())) > 0)
			text.append(chunk, (size_t)got);
		return text;
	}

	FILE *stream;
	FILE *file;
	int saved;
};
