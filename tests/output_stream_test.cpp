// The archive output stream: when bytes reach the file (observed through the system-call seam),
// what the file holds after seeks and the final cut, the bit writer, and failure reporting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/output_stream.h"
#include "tests/support/test_util.h"

namespace {

struct Call {
    char kind;        // 'w' write, 's' seek
    long long value;  // bytes written, or the offset sought
    long long ring_index;  // for a write: its source as an index into out_ring
};

std::vector<Call> calls;

ssize_t recording_write(int fd, const void* buf, size_t n) {
    calls.push_back({'w', static_cast<long long>(n),
                     static_cast<const uint8_t*>(buf) - out_ring});
    return ::write(fd, buf, n);
}

off_t recording_lseek(int fd, off_t offset, int whence) {
    calls.push_back({'s', static_cast<long long>(offset), -1});
    return ::lseek(fd, offset, whence);
}

class OutputStream : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_ / "archive";
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0);
        open_output(fd);
        output_write_call = recording_write;
        output_lseek_call = recording_lseek;
        calls.clear();
    }
    void TearDown() override {
        if (archive_fd >= 0) close_archive();
        output_write_call = ::write;
        output_lseek_call = ::lseek;
    }
    std::string contents() { return read_file(path_); }

    TempDir dir_;
    std::string path_;
};

TEST_F(OutputStream, FullRingIsWrittenAtTheMillionthByteAndNotBefore) {
    for (int k = 0; k < out_ring_size - 1; k++) put_byte(k * 7);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(out_flushed, 0);
    put_byte(1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, 's');
    EXPECT_EQ(calls[0].value, 0);
    EXPECT_EQ(calls[1].kind, 'w');
    EXPECT_EQ(calls[1].value, out_ring_size);
    EXPECT_EQ(calls[1].ring_index, 0);
    EXPECT_EQ(out_flushed, out_pos);
    EXPECT_EQ(out_pos, out_ring_size);
}

TEST_F(OutputStream, PendingRangeThatWrapsIsWrittenInTwoPieces) {
    for (int k = 0; k < 16; k++) put_byte(k);
    seek_output(16);
    calls.clear();
    std::string expected;
    for (int k = 0; k < out_ring_size; k++) {
        put_byte(k ^ 0x5A);
        expected.push_back(static_cast<char>(k ^ 0x5A));
    }
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, 's');
    EXPECT_EQ(calls[0].value, 16);
    EXPECT_EQ(calls[1].value, out_ring_size - 16);
    EXPECT_EQ(calls[1].ring_index, 16);
    EXPECT_EQ(calls[2].value, 16);
    EXPECT_EQ(calls[2].ring_index, 0);
    close_archive();
    const std::string file = contents();
    ASSERT_EQ(file.size(), 16u + out_ring_size);
    EXPECT_EQ(file.substr(16), expected);
}

TEST_F(OutputStream, SeeksReplaceBytesAndCloseCutsAtThePosition) {
    for (int b : {1, 2, 3, 4, 5}) put_byte(b);
    seek_output(1);
    put_byte(9);
    seek_output(5);
    close_archive();
    EXPECT_EQ(contents(), std::string("\x01\x09\x03\x04\x05", 5));
}

TEST_F(OutputStream, SeekBackThenCloseTruncates) {
    struct Case {
        int before, seek_to, after;
        size_t size;
    };
    for (const Case& c : {Case{100, 40, 10, 50}, Case{100, 0, 0, 0}, Case{3000000, 0, 0, 0},
                          Case{3000000, 2000000, 1, 2000001}}) {
        if (archive_fd >= 0) close_archive();
        SetUp();
        for (int k = 0; k < c.before; k++) put_byte(k);
        seek_output(c.seek_to);
        for (int k = 0; k < c.after; k++) put_byte(0xEE);
        close_archive();
        const std::string file = contents();
        ASSERT_EQ(file.size(), c.size) << c.before << " " << c.seek_to;
        if (c.size > 0) {
            EXPECT_EQ(static_cast<uint8_t>(file[c.seek_to - 1]), static_cast<uint8_t>(c.seek_to - 1));
            EXPECT_EQ(static_cast<uint8_t>(file.back()), c.after > 0 ? 0xEE : static_cast<uint8_t>(c.size - 1));
        }
    }
}

TEST_F(OutputStream, FlushWithNothingPendingMakesNoCall) {
    flush_output();
    put_byte(1);
    flush_output();
    calls.clear();
    flush_output();
    seek_output(1);
    EXPECT_TRUE(calls.empty());
}

TEST_F(OutputStream, BitsAreWrittenLeastSignificantFirst) {
    put_bits(5, 3);
    put_bits(1, 5);
    EXPECT_EQ(out_pos, 1);
    EXPECT_EQ(out_ring[0], 0x0D);
    put_bits(0x1FF, 9);
    EXPECT_EQ(out_pos, 2);
    EXPECT_EQ(out_ring[1], 0xFF);
    EXPECT_EQ(pending_bit_count, 1);
    EXPECT_EQ(pending_bits, 1u);
    put_bits(0, 0);
    EXPECT_EQ(out_pos, 2);
    EXPECT_EQ(pending_bit_count, 1);
    // Fill to the byte boundary, as the end of a pass does.
    put_bits(0, 2);
    EXPECT_EQ(pending_bit_count, 3);
    put_bits(0, (-pending_bit_count) & 7);
    EXPECT_EQ(pending_bit_count, 0);
    EXPECT_EQ(out_pos, 3);
    EXPECT_EQ(out_ring[2], 0x01);
    put_bits(0x7FFF, 15);
    put_bits(0x1, 1);
    EXPECT_EQ(out_ring[3], 0xFF);
    EXPECT_EQ(out_ring[4], 0xFF);
}

TEST_F(OutputStream, BitStreamMatchesAReferenceBitPacker) {
    std::string bytes = random_bytes(4000, 11);
    std::vector<int> bits;
    size_t k = 0;
    int round = 0;
    while (k + 2 < bytes.size()) {
        const int n = round++ % 26;
        const uint32_t raw = static_cast<uint8_t>(bytes[k]) | static_cast<uint8_t>(bytes[k + 1]) << 8 |
                             static_cast<uint32_t>(static_cast<uint8_t>(bytes[k + 2])) << 16;
        k += 3;
        const uint32_t value = n == 0 ? 0 : raw & ((1u << n) - 1);
        for (int b = 0; b < n; b++) bits.push_back((value >> b) & 1);
        put_bits(value, n);
    }
    put_bits(0, (-pending_bit_count) & 7);
    while (bits.size() % 8) bits.push_back(0);
    ASSERT_EQ(static_cast<size_t>(out_pos), bits.size() / 8);
    for (size_t byte = 0; byte < bits.size() / 8; byte++) {
        int expected = 0;
        for (int b = 0; b < 8; b++) expected |= bits[byte * 8 + b] << b;
        ASSERT_EQ(out_ring[byte], expected) << byte;
    }
}

// The archive may not reach out_limit bytes. In a tolerated pass the byte that would reach it and
// every later one are dropped and noted, and the bytes below the limit still reach the file,
// also when the limit falls on a full ring or just past one.
TEST_F(OutputStream, BytesAtTheLimitOfATolerantPassAreDropped) {
    for (int32_t limit : {50, out_ring_size, out_ring_size + 100}) {
        if (archive_fd >= 0) close_archive();
        SetUp();
        set_output_limit(limit);
        out_overflow_tolerated = true;
        std::string expected;
        for (int32_t k = 0; k < limit - 1; k++) {
            put_byte(k * 7);
            expected.push_back(static_cast<char>(k * 7));
        }
        EXPECT_FALSE(out_overflowed) << limit;
        for (int32_t k = 0; k < 300; k++) put_byte(0xEE);
        put_bits(0x7FFF, 15);
        put_bits(0, 1);
        EXPECT_TRUE(out_overflowed) << limit;
        EXPECT_EQ(out_pos, limit - 1);
        // The next pass starts again below the limit.
        seek_output(10);
        out_overflowed = false;
        put_byte(0x44);
        EXPECT_FALSE(out_overflowed);
        seek_output(limit - 1);
        close_archive();
        expected[10] = 0x44;
        EXPECT_TRUE(contents() == expected) << limit;
    }
}

// Failures must never go unnoticed: the handler is told, and the run never carries on.
ssize_t short_write(int, const void*, size_t n) { return static_cast<ssize_t>(n) - 1; }
off_t failing_lseek(int, off_t, int) { return -1; }
int failing_ftruncate(int, off_t) { return -1; }

void exit_with_reason(const char* what) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(7);
}

TEST_F(OutputStream, FailuresReachTheHandler) {
    output_failure_handler = exit_with_reason;
    EXPECT_EXIT(
        {
            output_write_call = short_write;
            put_byte(1);
            flush_output();
        },
        ::testing::ExitedWithCode(7), "failed: write");
    EXPECT_EXIT(
        {
            output_lseek_call = failing_lseek;
            put_byte(1);
            seek_output(0);
        },
        ::testing::ExitedWithCode(7), "failed: seek");
    EXPECT_EXIT(
        {
            output_ftruncate_call = failing_ftruncate;
            close_archive();
        },
        ::testing::ExitedWithCode(7), "failed: truncate");
    // The byte that would make the archive 2 GiB long is refused, and so is any at a lowered
    // limit, unless a pass tolerates it.
    EXPECT_EXIT(
        {
            seek_output(INT32_MAX - 1);
            put_byte(1);
        },
        ::testing::ExitedWithCode(7), "failed: size");
    EXPECT_EXIT(
        {
            set_output_limit(3);
            put_byte(1);
            put_byte(2);
            put_byte(3);
        },
        ::testing::ExitedWithCode(7), "failed: size");
}

}  // namespace
