// The one console function, and the ways a failed run ends. All text goes to msg_stream
// (standard output), or nowhere with -q; nothing is ever written to standard error.
#pragma once
#include <cstdio>
#include <string>

extern FILE* msg_stream;

// printf onto msg_stream; returns 0 without output when it is unset.
int msg_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A file or archive name as the console shows it: every control byte (below 0x20, 0x7F) and C1
// control (U+0080 to U+009F in UTF-8, or a stray byte 0x80 to 0x9F) as one '?' a byte, so that no
// name can move the cursor, retitle the terminal or fake a line. Same length.
std::string shown(const char* name);

// Prints the message, removes the unfinished archive file (if any) and ends with status 1.
[[noreturn]] void fail_run(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The output stream's failure handler: a failed write, seek, truncate, sync or close of the
// archive (said with the reason errno gives), or an archive that would reach 2 GiB. Ends the
// run as fail_run does.
[[noreturn]] void report_output_failure(const char* what);
