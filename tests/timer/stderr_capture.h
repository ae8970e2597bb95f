// What a piece of code writes on standard error, caught by pointing file
// descriptor 2 at a temporary file while it runs.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

template <class F> std::string stderr_of(F &&run) {
	fflush(stderr);
	FILE *sink = tmpfile();
	EXPECT_NE(sink, nullptr);
	if (sink == nullptr)
		return "<no temporary file>";
	const int saved = dup(2);
	dup2(fileno(sink), 2);
	run();
	fflush(stderr);
	dup2(saved, 2);
	close(saved);

	std::string text;
	rewind(sink);
	char chunk[256];
	size_t got;
	while ((got = fread(chunk, 1, sizeof chunk, sink)) > 0)
		text.append(chunk, got);
	fclose(sink);
	return text;
}
