/*
 * Runs the output stream on an anonymous memory file and reads it back with pread from offset 0,
 * leaving the file position alone.
 */
#include "tests/support/output_capture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "engine/output_stream.h"

OutputCapture::OutputCapture() : fd_(static_cast<int32_t>(memfd_create("qarn-test", 0))) {
    open_output(fd_);
}

OutputCapture::~OutputCapture() { ::close(fd_); }

int64_t OutputCapture::bits_written() const { return int64_t{out_pos} * 8 + pending_bit_count; }

std::string OutputCapture::bytes() {
    // (-n) & 7 is the padding to a byte boundary: 3 pending bits get 5 zero bits, 0 pending get
    // none.
    put_bits(0, (-pending_bit_count) & 7);
    flush_output();
    std::string s(static_cast<size_t>(out_pos), '\0');
    EXPECT_EQ(pread(fd_, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    return s;
}
