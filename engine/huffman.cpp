// STUB: to be replaced by the real module.
#include "engine/huffman.h"
void build_limited_lengths(const int32_t*, int32_t, int32_t*, int32_t) {}
int32_t heap_pop_min() { return 0; }
void assign_canonical_codes(const int32_t*, int32_t, int32_t*) {}
