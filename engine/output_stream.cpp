// The ring holds the byte of archive offset x at index x AND 0xFFFFF. At most 1 MiB is ever
// pending, so a pending range spans at most one wrap of the ring and a flush is one seek and
// one or two writes. A seek flushes first, so bytes written after it replace the file's bytes
// from there on; the file keeps its length until close_archive cuts it.
//
// Offsets are 32-bit, so a byte that would make the archive reach out_limit is refused: the run
// fails, except in a pass that the pass loop may still discard, whose bytes from there on are
// dropped and noted (the member cannot be kept with that pass).
#include "engine/output_stream.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

int32_t archive_fd = -1;
int32_t out_pos = 0;
int32_t out_flushed = 0;
uint8_t out_ring[out_ring_size];
uint32_t pending_bits = 0;
int32_t pending_bit_count = 0;
int32_t out_limit = out_size_limit;
bool out_overflow_tolerated = false;
bool out_overflowed = false;

ssize_t (*output_write_call)(int, const void*, size_t) = ::write;
off_t (*output_lseek_call)(int, off_t, int) = ::lseek;
int (*output_ftruncate_call)(int, off_t) = ::ftruncate;

static void default_output_failure(const char*) { std::exit(1); }
void (*output_failure_handler)(const char*) = default_output_failure;

void open_output(int32_t fd) {
    archive_fd = fd;
    out_pos = 0;
    out_flushed = 0;
    pending_bits = 0;
    pending_bit_count = 0;
    out_limit = out_size_limit;
    out_overflow_tolerated = false;
    out_overflowed = false;
}

void set_output_limit(int32_t limit) { out_limit = limit; }

// A write that moves fewer bytes than asked (at a full disk or the file-size limit) goes on with
// the rest, so that the call that fails gives the reason; one that moves nothing fails.
static void write_exactly(const uint8_t* from, int32_t n) {
    while (n > 0) {
        const ssize_t written = output_write_call(archive_fd, from, static_cast<size_t>(n));
        if (written <= 0) {
            if (written == 0) errno = EIO;  // no reason given: a regular file never takes nothing
            output_failure_handler("write");
            std::exit(1);
        }
        from += written;
        n -= static_cast<int32_t>(written);
    }
}

void put_byte_overflow() {
    if (out_pos == out_limit) {
        if (!out_overflow_tolerated) {
            output_failure_handler("size");
            std::exit(1);
        }
        // Dropped: out_pos stays below the limit and the ring slot is not a pending one, so
        // the bytes that follow are dropped the same way.
        out_pos--;
        out_overflowed = true;
        return;
    }
    flush_output();
}

void flush_output() {
    if (out_pos <= out_flushed) {
        out_flushed = out_pos;
        return;
    }
    if (output_lseek_call(archive_fd, out_flushed, SEEK_SET) != static_cast<off_t>(out_flushed)) {
        output_failure_handler("seek");
        std::exit(1);
    }
    const int32_t start = out_flushed & out_ring_mask;
    if ((static_cast<uint32_t>(out_pos - 1) ^ static_cast<uint32_t>(out_flushed)) < (1u << 20)) {
        write_exactly(out_ring + start, out_pos - out_flushed);
    } else {
        write_exactly(out_ring + start, out_ring_size - start);
        write_exactly(out_ring, out_pos & out_ring_mask);
    }
    out_flushed = out_pos;
}

void seek_output(int32_t offset) {
    flush_output();
    out_pos = offset;
    out_flushed = offset;
}

void close_archive() {
    flush_output();
    if (output_ftruncate_call(archive_fd, out_pos) != 0) {
        output_failure_handler("truncate");
        std::exit(1);
    }
    // On disk before the file can be renamed into place.
    if (::fsync(archive_fd) != 0) {
        output_failure_handler("sync");
        std::exit(1);
    }
    // The descriptor is gone whatever close says, so a failure must not close it again.
    const int32_t fd = archive_fd;
    archive_fd = -1;
    if (::close(fd) != 0) {
        output_failure_handler("close");
        std::exit(1);
    }
}
