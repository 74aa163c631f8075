// Console output and the ends of a failed run. A failure removes the archive file being written,
// so status 1 never comes with a file that looks like a finished archive, and an old archive of
// that name stays as it was.
#include "archive/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "archive/archive_file.h"
#include "archive/options.h"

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

std::string shown(const char* name) {
    std::string text = name;
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}

void fail_run(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_to_console(format, args);
    va_end(args);
    remove_archive_file();
    std::exit(1);
}

void report_output_failure(const char* what) {
    const int error = errno;
    if (std::strcmp(what, "size") == 0) {
        fail_run("Error: %s would reach 2 GiB, the largest archive possible\n", shown(archive_name).c_str());
    }
    fail_run("Error: %s could not be written: %s\n", shown(archive_name).c_str(), std::strerror(error));
}
