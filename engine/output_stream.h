// The archive output stream: a 1 MiB ring over the archive file, addressed by absolute archive
// offset, with an LSB-first bit writer on top. Bytes reach the file only when 1 MiB is pending,
// when the position is moved (seek_output) and at close_archive: one lseek and at most two
// writes per flush.
#pragma once
#include <cstdint>
#include <sys/types.h>

constexpr int32_t out_ring_size = 1 << 20;
constexpr int32_t out_ring_mask = out_ring_size - 1;
// Archive offsets are signed 32-bit: the archive must stay below 2 GiB.
constexpr int32_t out_size_limit = INT32_MAX;

extern int32_t archive_fd;
extern int32_t out_pos;      // offset of the next byte to be written
extern int32_t out_flushed;  // bytes before this offset have been handed to the file
extern uint8_t out_ring[out_ring_size];
extern uint32_t pending_bits;      // bits not yet filling a byte, oldest in bit 0
extern int32_t pending_bit_count;  // 0..7 between calls of put_bits

// out_pos never reaches out_limit: a byte that would take it there is refused. open_output sets
// it to out_size_limit; tests lower it with set_output_limit to reach the edge with small data.
extern int32_t out_limit;
// While set (around a pass that may yet be discarded), a refused byte is dropped and
// out_overflowed set instead of failing the run.
extern bool out_overflow_tolerated;
extern bool out_overflowed;

// Tests only: the archive may not reach limit bytes (limit above out_pos).
void set_output_limit(int32_t limit);

// The system calls of the stream, replaceable so that tests can observe them.
extern ssize_t (*output_write_call)(int fd, const void* buf, size_t n);
extern off_t (*output_lseek_call)(int fd, off_t offset, int whence);
extern int (*output_ftruncate_call)(int fd, off_t length);

// Called when a write, seek, truncate, sync or close of the archive fails (errno says why), or a
// byte would make it reach out_limit (2 GiB) outside a tolerated pass; what names the failed
// operation ("size" for the limit). Must not return (the archive program prints and exits).
extern void (*output_failure_handler)(const char* what);

// Starts a new archive on descriptor fd at offset 0 with an empty bit buffer and the full limit.
void open_output(int32_t fd);

// Flushes a full ring, or refuses the byte at the limit (slow path of put_byte).
void put_byte_overflow();

// Appends one byte (the low 8 bits of b) at out_pos.
inline void put_byte(int b) {
    out_ring[out_pos & out_ring_mask] = static_cast<uint8_t>(b);
    out_pos++;
    if (out_pos - out_flushed > out_ring_size - 1 || out_pos == out_limit) put_byte_overflow();
}

// Appends the n (0..25) lowest bits of value, least significant first; value < 2^n.
inline void put_bits(uint32_t value, int n) {
    pending_bits |= value << pending_bit_count;
    pending_bit_count += n;
    while (pending_bit_count > 7) {
        put_byte(static_cast<int>(pending_bits & 0xFF));
        pending_bit_count -= 8;
        pending_bits >>= 8;
    }
}

// Hands the pending bytes to the file; out_flushed becomes out_pos.
void flush_output();
// Flushes, then moves the write position (at a byte boundary) to offset.
void seek_output(int32_t offset);
// Flushes, truncates the file to out_pos, syncs and closes it; out_pos keeps the final size.
void close_archive();
