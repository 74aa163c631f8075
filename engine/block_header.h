// The dynamic-Huffman block header after the three header bits: HLIT, HDIST, HCLEN, the
// code-length code and the run-length coded literal/length and distance lengths.
#pragma once
#include <cstdint>

// Writes the header of a block whose 320 code lengths are given; the array is unchanged on return.
void write_block_header(int32_t* lengths);
