// CRC-32 of the ZIP format (reflected polynomial 0xEDB88320). The table is built once per run;
// it checks member data and fingerprints each pass's code lengths.
#pragma once
#include <cstddef>
#include <cstdint>

extern uint32_t crc_table[256];
extern uint32_t crc_state;  // running register of the member being written; 0xFFFFFFFF at its start

// Fills crc_table (idempotent).
void build_crc_table();

// One register step over byte b.
inline uint32_t crc_step(uint32_t reg, uint32_t b) {
    return (reg >> 8) ^ crc_table[(reg ^ b) & 0xFF];
}

// Runs crc_state over n bytes in order.
inline void crc_update(const uint8_t* data, size_t n) {
    uint32_t reg = crc_state;
    for (size_t i = 0; i < n; i++) reg = crc_step(reg, data[i]);
    crc_state = reg;
}
