// CRC-32 of the ZIP format: the table and the register against known values and zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "engine/crc32.h"
#include "tests/support/test_util.h"

namespace {

// The register starts at all ones and the result is complemented, which is the CRC-32
// conditioning, so an empty string gives 0.
uint32_t crc_of(const std::string& s) {
    crc_state = 0xFFFFFFFFu;
    crc_update(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return ~crc_state;
}

TEST(Crc32, TableHasTheStandardEntries) {
    build_crc_table();
    EXPECT_EQ(crc_table[0], 0x00000000u);
    EXPECT_EQ(crc_table[1], 0x77073096u);
    EXPECT_EQ(crc_table[8], 0x0EDB8832u);
    EXPECT_EQ(crc_table[128], 0xEDB88320u);
    EXPECT_EQ(crc_table[255], 0x2D02EF8Du);
    // Every one of the 256 entries must match zlib's own table.
    const z_crc_t* reference = get_crc_table();
    for (int n = 0; n < 256; n++) ASSERT_EQ(crc_table[n], reference[n]) << n;
}

TEST(Crc32, RegisterGivesKnownChecksums) {
    build_crc_table();
    EXPECT_EQ(crc_of(""), 0x00000000u);
    // 0xCBF43926 is the standard CRC-32 check value for these nine digits.
    EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc_of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    for (size_t n : {1u, 255u, 65536u, 100001u}) {
        const std::string data = random_bytes(n, static_cast<unsigned>(n));
        const uLong z = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
        EXPECT_EQ(crc_of(data), static_cast<uint32_t>(z)) << n;
    }
}

// crc_step folds one byte into a raw register; starting at all ones and complementing at the end
// must give the same result as crc_update.
TEST(Crc32, StepMatchesUpdateByteByByte) {
    build_crc_table();
    const std::string data = random_bytes(1000, 3);
    uint32_t reg = 0xFFFFFFFFu;
    for (char c : data) reg = crc_step(reg, static_cast<uint8_t>(c));
    EXPECT_EQ(~reg, crc_of(data));
}

}  // namespace
