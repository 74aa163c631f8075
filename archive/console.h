// The one console function. All text goes to msg_stream (standard output), or nowhere with -q.
#pragma once
#include <cstdio>

extern FILE* msg_stream;

// printf onto msg_stream; returns 0 without output when it is unset.
int msg_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints the message and ends the run with status 1.
[[noreturn]] void fail_run(const char* format, ...) __attribute__((format(printf, 1, 2)));
