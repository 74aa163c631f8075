// The common start of engine tests: a fixture with clean settings and block records, and the
// two fixed starting tables as vectors.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// Each test starts with default settings, empty block records and built code tables, and leaves
// the settings and records clean for the next one.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// The 320 starting lengths of default_lengths (the fixed deflate code).
std::vector<int32_t> default_table();
// The 320 starting lengths of huffman_only_lengths.
std::vector<int32_t> huffman_only_table();
