#include "archive/console.h"

#include <cstdarg>
#include <cstdlib>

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
