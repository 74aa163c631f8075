// UTF-8 as readers take it: shortest forms only, no surrogates, nothing above U+10FFFF.
#pragma once
#include <cstddef>
#include <cstdint>

// The length (2 to 4) of the valid multi-byte sequence at s, of which left bytes are there, with
// its code point in *code; 0 when none starts there (ASCII, a stray or a cut-off byte).
inline int utf8_sequence_length(const uint8_t* s, size_t left, uint32_t* code) {
    static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};  // by sequence length
    const uint8_t lead = s[0];
    int length = 4;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if ((lead & 0xF0) == 0xE0) length = 3;
    else if (lead < 0xF0 || lead > 0xF4) return 0;
    if (static_cast<size_t>(length) > left) return 0;
    uint32_t c = lead & (0x7Fu >> length);
    for (int j = 1; j < length; j++) {
        if ((s[j] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (s[j] & 0x3Fu);
    }
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *code = c;
    return length;
}
