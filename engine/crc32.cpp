// The standard reflected CRC-32: entry n is what eight shift-and-xor steps make of n.
#include "engine/crc32.h"

uint32_t crc_table[256];
uint32_t crc_state = 0xFFFFFFFFu;

void build_crc_table() {
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        crc_table[n] = c;
    }
}
