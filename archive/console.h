// The one console function, and the ways a failed run ends. All text goes to msg_stream
// (standard output), or nowhere with -q; nothing is ever written to standard error.
#pragma once
#include <cstdio>

extern FILE* msg_stream;

// printf onto msg_stream; returns 0 without output when it is unset.
int msg_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints the message and ends the run with status 1; an archive being written is left as is.
[[noreturn]] void fail_run(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Cuts the archive being written (if any) to 0 bytes and closes it.
void discard_archive();

// Prints the message, cuts the archive (if already created) to 0 bytes, ends with status 1.
[[noreturn]] void fail_run_discarding_archive(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// The output stream's failure handler: a failed write, seek, truncate or close of the archive,
// or an archive that would reach 2 GiB. Prints an error, empties the archive, exits with 1.
[[noreturn]] void report_output_failure(const char* what);
