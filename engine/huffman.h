// Length-limited Huffman code lengths (scaling the counts until the tree fits) and canonical
// codes stored bit-reversed for the LSB-first bit writer.
#pragma once
#include <cstdint>

// Writes lengths[0..n-1] (n 1..288) from counts[0..n-1]: used symbols get 1..limit-1, others 0
// (symbol 0 gets 1 when none is used and zl121_mode is set).
void build_limited_lengths(const int32_t* counts, int32_t n, int32_t* lengths, int32_t limit);

// Removes the lightest node of the builder's heap and returns its index.
int32_t heap_pop_min();

// Writes codes[k] for every k with lengths[k] != 0: the canonical code, bit-reversed.
void assign_canonical_codes(const int32_t* lengths, int32_t n, int32_t* codes);
