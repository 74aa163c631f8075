// Console output and the ends of a failed run. A failure after the archive was created never
// leaves a half-written archive behind: it is cut to 0 bytes, so status 1 is never paired with
// a file that looks like a finished archive.
#include "archive/console.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "archive/options.h"
#include "engine/output_stream.h"

FILE* msg_stream = stdout;

int msg_printf(const char* format, ...) {
    if (msg_stream == nullptr) return 0;
    va_list args;
    va_start(args, format);
    int written = std::vfprintf(msg_stream, format, args);
    va_end(args);
    return written;
}

void fail_run(const char* format, ...) {
    if (msg_stream != nullptr) {
        va_list args;
        va_start(args, format);
        std::vfprintf(msg_stream, format, args);
        va_end(args);
    }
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

static int discarding = 0;

void discard_archive() {
    if (archive_fd < 0) return;
    if (discarding) {
        cut_archive_now();
        return;
    }
    discarding = 1;
    seek_output(0);
    close_archive();
    discarding = 0;
}

void fail_run_discarding_archive(const char* format, ...) {
    if (msg_stream != nullptr) {
        va_list args;
        va_start(args, format);
        std::vfprintf(msg_stream, format, args);
        va_end(args);
    }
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
