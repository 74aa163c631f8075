#include "tests/support/console_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "archive/console.h"

ConsoleCapture::ConsoleCapture() : file_(std::tmpfile()) {
    // Without the file every later text() would be a lie; no test can go on.
    if (file_ == nullptr) std::abort();
    attach();
}

ConsoleCapture::~ConsoleCapture() {
    if (msg_stream == file_) msg_stream = stdout;
    std::fclose(file_);
}

void ConsoleCapture::attach() { msg_stream = file_; }

std::string ConsoleCapture::text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    // Later output goes after what is there, not over it.
    std::fseek(file_, 0, SEEK_END);
    return s;
}

void ConsoleCapture::clear() {
    std::fflush(file_);
    EXPECT_EQ(ftruncate(fileno(file_), 0), 0);
    std::rewind(file_);
}

std::string ConsoleCapture::take() {
    std::string s = text();
    clear();
    return s;
}
