// The framing of a pass: begin_pass opens block 0, end_pass flushes the parser, closes the last
// block and fills to a byte boundary, with zero bits and only as many as the last byte lacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/blocks.h"
#include "engine/code_tables.h"
#include "engine/output_stream.h"
#include "engine/parser.h"
#include "engine/pass.h"
#include "engine/settings.h"
#include "tests/support/engine_test.h"
#include "tests/support/output_capture.h"
#include "tests/support/test_util.h"

namespace {

class PassTest : public EngineTest {};

// One pass over data from the default starting lengths; with `close` false the wind-up stops
// short of the fill, after the last block is closed.
std::string one_pass(const std::string& data, bool close, int64_t* bits) {
    reset_block_state();
    block_count = 1;
    set_initial_lengths();
    OutputCapture cap;
    begin_pass();
    if (!data.empty())
        parse_and_emit(reinterpret_cast<const uint8_t*>(data.data()),
                       static_cast<int32_t>(data.size()));
    if (close) {
        end_pass();
        EXPECT_EQ(pending_bit_count, 0);
    } else {
        parse_and_emit(nullptr, 0);
        finish_block();
    }
    *bits = cap.bits_written();
    return cap.bytes();
}

TEST_F(PassTest, EndPassFillsOnlyWhatTheLastByteLacks) {
    // Members of many lengths end at every bit position; those that end on a byte boundary must
    // get no fill byte, the others only zero bits up to the boundary.
    int exact = 0, filled = 0;
    for (int k = 0; k < 64; k++) {
        const std::string data = random_bytes(static_cast<size_t>(k % 9), 40 + k) +
                                 std::string(static_cast<size_t>(k * 13), 'q');
        int64_t unfilled_bits = 0, bits = 0;
        one_pass(data, false, &unfilled_bits);
        const std::string stream = one_pass(data, true, &bits);
        ASSERT_TRUE(inflates_to(stream, data)) << "member " << k;
        EXPECT_EQ(bits, (unfilled_bits + 7) / 8 * 8) << "member " << k;
        const int used_in_last = static_cast<int>(unfilled_bits % 8);
        if (used_in_last != 0) {
            EXPECT_EQ(static_cast<uint8_t>(stream.back()) >> used_in_last, 0) << "member " << k;
        }
        (used_in_last == 0 ? exact : filled)++;
    }
    EXPECT_GT(exact, 0);
    EXPECT_GT(filled, 0);
}

}  // namespace
