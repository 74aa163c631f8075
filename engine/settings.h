// The settings that the deflate engine reads. The option pass in archive/ writes them
// once at start-up; nothing else changes them.
#pragma once
#include <cstdint>

extern int32_t strategy;       // 0 Xtreme, 1 Intense, 2 longest match, 3 Huffman only, 4 stored
extern int32_t random_tables;  // -rn: random starting code lengths
extern int32_t zl121_mode;     // -zL121: an alphabet with no used symbol gives symbol 0 length 1

// Puts the engine settings back to their defaults (tests run many members in one process).
void reset_engine_settings();
