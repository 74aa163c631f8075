// Console output and the ends of a failed run. Once the archive exists, a failure cuts it to
// 0 bytes (a missing input, a name too long, a failed write), so status 1 never comes with a file
// that looks like a finished archive; only a failed allocation leaves what was written so far.
#include "archive/console.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "archive/options.h"
#include "engine/output_stream.h"

FILE* msg_stream = stdout;

static int print_to_console(const char* format, va_list args) {
    return msg_stream == nullptr ? 0 : std::vfprintf(msg_stream, format, args);
}

int msg_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = print_to_console(format, args);
    va_end(args);
    return written;
}

void fail_run(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_to_console(format, args);
    va_end(args);
    std::exit(1);
}

// Drops the pending bytes and truncates without another write: used when writing failed.
static void cut_archive_now() {
    if (archive_fd < 0) return;
    out_flushed = out_pos;
    output_ftruncate_call(archive_fd, 0);
    ::close(archive_fd);
    archive_fd = -1;
}

void discard_archive() {
    if (archive_fd < 0) return;
    seek_output(0);
    close_archive();
}

void fail_run_discarding_archive(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_to_console(format, args);
    va_end(args);
    discard_archive();
    std::exit(1);
}

void report_output_failure(const char* what) {
    if (std::strcmp(what, "size") == 0) {
        msg_printf("Error: %s would reach 2 GiB, the largest archive possible\n", archive_name);
    } else {
        msg_printf("Error: %s of %s failed\n", what, archive_name);
    }
    cut_archive_now();
    std::exit(1);
}
