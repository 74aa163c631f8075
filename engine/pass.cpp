// One pass writes a member's whole raw deflate stream. begin_pass puts every piece of pass state
// back where a member starts (bit buffer, CRC, parser, match finder, block bookkeeping) and opens
// block 0; end_pass flushes the parser, closes the last block and fills the last byte. The large
// tables (window, distance lists, path edges) are not cleared: each pass writes an entry before
// it reads it.
//
// The last block's end is set to the largest position, so the parser never ends it and it ends
// with the data: end_pass closes it exactly once.
#include "engine/pass.h"

#include "engine/block_header.h"
#include "engine/blocks.h"
#include "engine/code_tables.h"
#include "engine/crc32.h"
#include "engine/match_finder.h"
#include "engine/match_memo.h"
#include "engine/output_stream.h"
#include "engine/parser.h"
#include "engine/settings.h"

void begin_pass() {
    crc_state = 0xFFFFFFFFu;
    pending_bit_count = 0;
    pending_bits = 0;
    build_code_tables();
    reset_parser();
    reset_hash_chains();
    if (strategy <= 2) reset_match_cache();
    memo_begin_pass();
    predicted_saving = 0;
    current_block = 0;
    block_records[block_count - 1].end_pos = 0x7fffffff;
    prepare_block(0);
    put_bits(block_count == 1 ? 1u : 0u, 1);
    put_bits(2, 2);
    write_block_header(block_records[0].lengths);
}

void end_pass() {
    parse_and_emit(nullptr, 0);
    finish_block();
    put_bits(0, (-pending_bit_count) & 7);
    memo_end_pass();
}
