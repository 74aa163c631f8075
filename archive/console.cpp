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
#include "archive/utf8.h"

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
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    uint32_t code = 0;
    for (size_t k = 0; k < text.size();) {
        const uint8_t c = bytes[k];
        const int length = c < 0x80 ? 0 : utf8_sequence_length(bytes + k, text.size() - k, &code);
        // A C1 control, as a character or as a stray byte, is one byte for each it takes.
        const bool control = length > 0 ? code <= 0x9F : c < 0x20 || (c >= 0x7F && c <= 0x9F);
        const size_t end = k + (length > 0 ? static_cast<size_t>(length) : 1);
        for (; k < end; k++) {
            if (control) text[k] = '?';
        }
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
