// STUB: to be replaced by the real module.
#include "engine/block_header.h"
void write_block_header(int32_t*) {}
