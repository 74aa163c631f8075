// The pass loop of a deflated member. Every pass writes the whole member again from its local
// header: the blocks are coded with the lengths they hold at the start of the pass, and
// finish_block leaves the lengths built from what the pass wrote for the next pass, together
// with the bits those lengths are expected to save.
//
// The passes go on while a saving is predicted. Two things end them otherwise:
// - a repeat: a pass whose code lengths (by a CRC-32 fingerprint) and size both equal those of
//   an earlier pass would only go round the same cycle again;
// - the limit: after the pass with index 1024 the member keeps that pass.
// When the passes end on a repeat or without a predicted saving and an earlier pass came out
// smaller, that pass's lengths (the first of equal sizes) are put back for one final pass, which
// ends the member whatever it gives. When a pass predicts no saving and no pass came out at or
// below the file's size, the member is stored instead (not with -ns).
//
// A pass may run into the archive's 2 GiB limit: the output stream then drops the rest of it, and
// the pass counts as larger than any size (the same lengths still give the same output, so the
// repeat test holds for it). Only when the member would end with such a pass does the run fail,
// so a first pass that is far too large does not stop the smaller ones after it.
//
// A pass's history is its size and fingerprint, 8 bytes; only the lengths of the best pass so far
// are kept whole, so nothing grows with the number of passes or with the file.
//
// Every pass must code the bytes of the first: later passes code with lengths built from them,
// and other bytes may need a symbol that has no code. So each pass's CRC is compared with the
// first pass's, and a file that changed between passes (or a symbol written without a code)
// ends the run, with the archive removed as for a missing file.
#include "archive/deflate_member.h"

#include <cstring>

#include "archive/console.h"
#include "archive/file_table.h"
#include "archive/options.h"
#include "archive/zip_records.h"
#include "engine/crc32.h"
#include "engine/match_memo.h"
#include "engine/output_stream.h"
#include "engine/parser.h"
#include "engine/pass.h"

int32_t pass_index = 0;
int32_t final_pass = 0;
int32_t best_size = 0x7fffffff;
int32_t current_entry = 0;
uint8_t pass_lengths[max_blocks * 320];
uint8_t best_lengths[max_blocks * 320];
int32_t pass_sizes[max_pass_history];
uint32_t pass_hashes[max_pass_history];
// The CRC-32 of the bytes the member's first pass coded.
static uint32_t first_pass_crc = 0;

void (*member_pass)(int32_t i, FILE* file) = write_member_pass;

void reset_deflate_member() {
    member_pass = write_member_pass;
    pass_index = 0;
    final_pass = 0;
    best_size = 0x7fffffff;
    current_entry = 0;
    first_pass_crc = 0;
    std::memset(pass_lengths, 0, sizeof pass_lengths);
    std::memset(best_lengths, 0, sizeof best_lengths);
    std::memset(pass_sizes, 0, sizeof pass_sizes);
    std::memset(pass_hashes, 0, sizeof pass_hashes);
}

uint32_t pass_hash() {
    uint32_t reg = 0xFFFFFFFFu;
    for (int32_t p = block_count * 320 - 2; p >= 0; p -= 2) {
        reg = crc_step(reg, static_cast<uint32_t>(pass_lengths[p + 1]) * 16u + pass_lengths[p]);
    }
    return reg;
}

void write_member_pass(int32_t i, FILE* file) {
    write_local_header(i, 8);
    begin_pass();
    const int32_t size = file_table[current_entry].uncompressed_size;
    for (int64_t off = 0; off < size; off += io_buffer_size) {
        const int32_t n = static_cast<int32_t>(size - off < io_buffer_size ? size - off : io_buffer_size);
        read_member_bytes(file, io_buffer, n, current_entry);
        crc_update(io_buffer, static_cast<size_t>(n));
        for (int32_t p = 0; p < n; p += feed_piece_size) {
            parse_and_emit(io_buffer + p, n - p < feed_piece_size ? n - p : feed_piece_size);
        }
    }
    end_pass();
    patch_local_header(current_entry);
}

static void copy_pass_lengths() {
    for (int32_t j = 0; j < block_count; j++) {
        const int32_t* lengths = block_records[j].lengths;
        uint8_t* to = pass_lengths + j * 320;
        for (int32_t s = 0; s < 320; s++) to[s] = static_cast<uint8_t>(lengths[s]);
    }
}

static void restore_best_lengths() {
    for (int32_t j = 0; j < block_count; j++) {
        int32_t* lengths = block_records[j].lengths;
        const uint8_t* from = best_lengths + j * 320;
        for (int32_t s = 0; s < 320; s++) lengths[s] = from[s];
    }
}

// Every pass reads exactly the gathered size (a file that has fewer bytes ends the run as it is
// read), so the bytes are the first pass's when their CRC is.
static void check_same_input() {
    const FileEntry& entry = file_table[current_entry];
    if (pass_index == 0) first_pass_crc = entry.crc;
    if (codeless_symbol_written || entry.crc != first_pass_crc) fail_member_changed(current_entry);
}

// Sizes in bits leave 32 bits from 256 MiB on; the figures are formed in 64 bits so they stay
// right there too, and print as the 32-bit forms do below that.
static void report_size(int32_t c, int32_t x, int32_t size) {
    if (verbose) {
        msg_printf("    Fileleng: %7d bytes", c);
        if (x > 0 && final_pass == 0) {
            const int64_t next_bits = 8 * static_cast<int64_t>(c) - x;
            msg_printf(" -%7d.%03d -> %7lld.%03d\n", x >> 3, (x & 7) * 125,
                       static_cast<long long>(next_bits >> 3), static_cast<int>(next_bits & 7) * 125);
        }
    } else if (x <= 0) {
        const long long pct = size == 0 ? 0 : 100 - static_cast<int64_t>(c) * 100 / size;
        std::snprintf(status_text(), header_scratch_size, "%9d/%9d bytes (%2lld%c)", c, size, pct, '%');
        msg_printf("%s", status_text());
    }
}

static void rewind_member(FILE* file) {
    std::fseek(file, 0, SEEK_SET);
    seek_output(file_table[current_entry].header_offset);
    pass_index++;
}

// The smallest earlier pass's lengths go back for one last pass.
static void start_final_pass(FILE* file) {
    restore_best_lengths();
    final_pass = 1;
    rewind_member(file);
}

void deflate_member(int32_t i, FILE* file) {
    pass_index = 0;
    final_pass = 0;
    best_size = 0x7fffffff;
    start_member_memo();
    bool overflowed = false;  // the pass the member ends with ran into the archive's limit
    for (;;) {
        copy_pass_lengths();
        current_entry = i;
        out_overflowed = false;
        out_overflow_tolerated = true;
        member_pass(i, file);
        out_overflow_tolerated = false;
        check_same_input();

        FileEntry& entry = file_table[current_entry];
        // A pass cut off at the limit counts as larger than any size: it never becomes the best
        // pass, and the member ends with it only where it would end with any pass of its size.
        overflowed = out_overflowed;
        int32_t c = overflowed ? 0x7fffffff : entry.data_end - entry.data_offset;
        const int32_t x = predicted_saving;
        status_text()[0] = '\0';
        report_size(c, x, entry.uncompressed_size);

        if (final_pass) break;
        if (x <= 0) {
            const int32_t smallest = best_size < c ? best_size : c;
            if (smallest > entry.uncompressed_size && !never_store) {
                store_entry(current_entry, file);  // ends the run when it does not fit
                c = entry.data_end - entry.data_offset;
                overflowed = false;
            }
            if (best_size >= c) break;
            start_final_pass(file);
            continue;
        }
        if (pass_index > max_pass_history - 1) break;
        pass_sizes[pass_index] = c;
        if (c < best_size) {
            best_size = c;
            std::memcpy(best_lengths, pass_lengths, static_cast<size_t>(block_count) * 320);
        }
        const uint32_t hash = pass_hash();
        pass_hashes[pass_index] = hash;
        bool repeat = false;
        for (int32_t q = pass_index - 1; q >= 0; q--) {
            if (pass_hashes[q] == hash && pass_sizes[q] == c) {
                repeat = true;
                break;
            }
        }
        if (repeat) {
            if (best_size >= c) break;
            start_final_pass(file);
            continue;
        }
        rewind_member(file);
    }
    if (overflowed) report_output_failure("size");
}
