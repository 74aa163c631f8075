/*
 * Resets settings and block records around each test and builds the code tables first; each table
 * helper fills a fresh 320-entry vector.
 */
#include "tests/support/engine_test.h"

#include "engine/blocks.h"
#include "engine/code_tables.h"
#include "engine/settings.h"

void EngineTest::SetUp() {
    reset_engine_settings();
    reset_block_state();
    build_code_tables();
}

void EngineTest::TearDown() {
    reset_engine_settings();
    reset_block_state();
}

std::vector<int32_t> default_table() {
    std::vector<int32_t> v(320);
    default_lengths(v.data());
    return v;
}

std::vector<int32_t> huffman_only_table() {
    std::vector<int32_t> v(320);
    huffman_only_lengths(v.data());
    return v;
}
