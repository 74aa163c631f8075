// STUB: to be replaced by the real module.
#include "engine/blocks.h"
BlockRecord block_records[max_blocks];
int32_t block_count = 1;
int32_t current_block = 0;
int32_t predicted_saving = 0;
int32_t symbol_cost[59];
uint8_t next_cheaper[30];
int32_t literal_codes[288];
int32_t distance_codes[32];
int32_t new_lengths[320];
void prepare_block(int32_t) {}
void finish_block() {}
