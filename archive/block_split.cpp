// Cutting a member into deflate blocks before its passes. The whole file is read once into a
// heap copy and handed to the entropy estimator, in one of two modes:
//
// - threshold: every block is tried once in turn, and then the block it was cut from (which
//   kept the left part) once more; a cut is made wherever the estimate saves more than the
//   threshold. New blocks are appended, so the block ends come out of file order.
// - exact count: every block carries its own best cut and gain; the block with the largest gain
//   is cut next until the count is reached (or every block is a single byte).
//
// Only block_count and the end_pos values are read by the passes, so the ends are sorted at the
// end and the other fields are left behind.
#include "archive/block_split.h"

#include <cstdlib>
#include <cstring>

#include "archive/console.h"
#include "archive/deflate_member.h"
#include "archive/options.h"
#include "archive/zip_records.h"
#include "engine/blocks.h"
#include "engine/code_tables.h"
#include "engine/split_estimator.h"

// The block's best cut and its gain, over the block's current extent.
static void find_block_cut(const uint8_t* data, BlockRecord& block) {
    const int32_t length = block.end_pos - block.start_pos;
    if (length >= 2) {
        block.split_pos = block.start_pos + find_best_split(data + block.start_pos, length, &block.gain);
    } else {
        block.split_pos = block.start_pos;
        block.gain = no_split_gain;
    }
}

void split_by_threshold(const uint8_t* data) {
    block_records[0].parent = -1;
    for (int32_t j = 0; j < block_count; j++) {
        int32_t k = j;
        int32_t tries = 2;
        do {
            BlockRecord& block = block_records[k];
            const int32_t length = block.end_pos - block.start_pos;
            if (length >= 2) {
                double gain = 0.0;
                const int32_t cut = find_best_split(data + block.start_pos, length, &gain);
                if (gain > split_threshold) {
                    const int32_t m = block_count;
                    block_count = m + 1;
                    block_records[m].start_pos = block.start_pos + cut;
                    block_records[m].end_pos = block.end_pos;
                    block_records[m].parent = k;
                    block.end_pos = block.start_pos + cut;
                    if (block_count == max_blocks) return;
                }
            }
            tries--;
            k = block.parent;
        } while (k >= 0 && tries > 0);
    }
}

void split_to_count(const uint8_t* data, int32_t size, int32_t n) {
    BlockRecord& first = block_records[0];
    if (size >= 2) {
        first.split_pos = find_best_split(data, size, &first.gain);
    } else {
        first.split_pos = 0;
        first.gain = no_split_gain;
    }
    do {
        // Largest gain wins; block 0 on a tie with it, else the highest index among equals.
        int32_t best = 0;
        double g = block_records[0].gain;
        for (int32_t k = block_count - 1; k >= 0; k--) {
            if (block_records[k].gain > g) {
                g = block_records[k].gain;
                best = k;
            }
        }
        BlockRecord& chosen = block_records[best];
        if (chosen.end_pos - chosen.start_pos <= 1) return;
        BlockRecord& added = block_records[block_count];
        added.start_pos = chosen.split_pos;
        added.end_pos = chosen.end_pos;
        find_block_cut(data, added);
        chosen.end_pos = chosen.split_pos;
        find_block_cut(data, chosen);
        block_count++;
    } while (block_count < n);
}

void sort_block_ends() {
    for (int32_t gap = block_count / 2; gap > 0; gap /= 2) {
        for (int32_t i = gap; i < block_count; i++) {
            const int32_t v = block_records[i].end_pos;
            int32_t j = i;
            while (j >= gap && block_records[j - gap].end_pos > v) {
                block_records[j].end_pos = block_records[j - gap].end_pos;
                j -= gap;
            }
            block_records[j].end_pos = v;
        }
    }
}

static void print_block_report() {
    msg_printf("   \nBlock boundaries: ");
    if (block_count < 2) {
        msg_printf("none");
    } else {
        for (int32_t i = 0; i < block_count - 1; i++) {
            msg_printf(i == 0 ? "%x" : ",%x", static_cast<unsigned>(block_records[i].end_pos));
        }
    }
    msg_printf(" (%d block", block_count);
    if (block_count > 1) msg_printf("s");
    msg_printf(")\n\n");
    msg_printf("\n");
}

void split_into_blocks(FILE* file, int32_t size) {
    if (!(split_threshold > 0)) {  // also NaN
        block_count = 1;
    } else {
        // A negative size (a file of 2 GiB or more) cannot be copied; an empty file still gets
        // a copy, of one byte, so that malloc(0) returning null is no failure.
        uint8_t* split_data = size < 0 ? nullptr
                                       : static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
        if (split_data == nullptr) fail_run("malloc failed\n");
        if (size > 0) read_member_bytes(file, split_data, size, current_entry);
        std::fseek(file, 0, SEEK_SET);

        block_count = 1;
        block_records[0].start_pos = 0;
        block_records[0].end_pos = size;
        if (exact_block_count <= 0) {
            split_by_threshold(split_data);
        } else if (exact_block_count >= 2) {
            if (exact_block_count > max_blocks) exact_block_count = max_blocks;
            split_to_count(split_data, size, exact_block_count);
        }
        if (block_count >= 2) sort_block_ends();
        std::free(split_data);
    }
    if (verbose) {
        print_block_report();
    } else {
        std::fflush(stdout);
    }
    set_initial_lengths();
}
