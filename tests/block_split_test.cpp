// The block splitting driver: threshold and exact-count modes, the sorted block ends, the limit
// of 2048 blocks, the verbose report and the reading of the input file, which must be whole.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "archive/block_split.h"
#include "archive/console.h"
#include "archive/deflate_member.h"
#include "archive/file_table.h"
#include "archive/options.h"
#include "engine/blocks.h"
#include "engine/split_estimator.h"
#include "tests/support/console_capture.h"
#include "tests/support/cookie_file.h"
#include "tests/support/test_util.h"

namespace {

class BlockSplit : public ::testing::Test {
protected:
    void SetUp() override {
        reset_settings();
        console.attach();
    }
    void TearDown() override { reset_settings(); }

    // Splits `bytes`, recorded as `size` bytes (its length by default), of which the first
    // `available` can be read (all by default).
    void split(const std::string& bytes, int32_t size = INT32_MIN, size_t available = std::string::npos) {
        file.bytes = bytes;
        file.available = available == std::string::npos ? bytes.size() : available;
        file.reads = 0;
        FILE* f = open_cookie(&file);
        ASSERT_NE(f, nullptr);
        split_into_blocks(f, size == INT32_MIN ? static_cast<int32_t>(bytes.size()) : size);
        position_after = std::ftell(f);
        std::fclose(f);
    }

    std::vector<int32_t> ends() const {
        std::vector<int32_t> e;
        for (int32_t i = 0; i < block_count; i++) e.push_back(block_records[i].end_pos);
        return e;
    }

    void expect_ascending_to(int32_t size) {
        for (int32_t i = 1; i < block_count; i++) {
            ASSERT_LT(block_records[i - 1].end_pos, block_records[i].end_pos) << "block " << i;
        }
        EXPECT_GT(block_records[0].end_pos, 0);
        EXPECT_EQ(block_records[block_count - 1].end_pos, size);
    }

    ConsoleCapture console;
    CookieFile file;
    long position_after = -1;
};

std::string pseudo_random(size_t n, uint32_t seed, uint32_t alphabet, char base) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(base + (x >> 16) % alphabet);
    }
    return s;
}

// Four segments of 3000 bytes from very different byte distributions.
std::string four_segments() {
    return pseudo_random(3000, 1, 4, 'a') + pseudo_random(3000, 2, 256, 0) + std::string(3000, '\0') +
           pseudo_random(3000, 3, 26, 'A');
}

TEST_F(BlockSplit, NoThresholdMeansOneBlockAndNoRead) {
    for (double threshold : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        reset_settings();
        console.attach();
        split_threshold = threshold;
        exact_block_count = 5;
        verbose = 1;
        block_records[0].end_pos = 1234;  // left alone
        split(four_segments());
        EXPECT_EQ(block_count, 1);
        EXPECT_EQ(file.reads, 0) << "threshold " << threshold;
        EXPECT_EQ(block_records[0].end_pos, 1234);
        EXPECT_EQ(exact_block_count, 5);
    }
    const std::string report = "   \nBlock boundaries: none (1 block)\n\n\n";
    EXPECT_EQ(console.text(), report + report + report);
}

TEST_F(BlockSplit, ThresholdCutsAtTheSegmentBoundaries) {
    // The whole is cut first somewhere inside; the left parts are cut further only because the
    // parent of each tried block is tried once more.
    const std::string data = four_segments();
    verbose = 1;
    split(data);
    EXPECT_EQ(ends(), (std::vector<int32_t>{3000, 6000, 9000, 12000}));
    EXPECT_EQ(console.text(), "   \nBlock boundaries: bb8,1770,2328 (4 blocks)\n\n\n");
    EXPECT_GT(file.reads, 0);
    EXPECT_EQ(position_after, 0);
}

TEST_F(BlockSplit, ExactCountCutsTheLargestGainsFirst) {
    const std::string data = four_segments();
    exact_block_count = 4;
    split(data);
    EXPECT_EQ(ends(), (std::vector<int32_t>{3000, 6000, 9000, 12000}));
    EXPECT_EQ(console.text(), "");  // nothing printed without -v
}

TEST_F(BlockSplit, ExactCountTieGoesToTheHighestBlockAfterBlockZero) {
    // Runs of 200 'x', 'y', 'x', 'y': once the runs are apart, equal runs carry equal gains and
    // the cut order among them decides which ends of the runs are split off.
    const std::string data =
        std::string(200, 'x') + std::string(200, 'y') + std::string(200, 'x') + std::string(200, 'y');
    exact_block_count = 6;
    split(data);
    EXPECT_EQ(ends(), (std::vector<int32_t>{199, 200, 399, 400, 600, 800}));
}

TEST_F(BlockSplit, GainEqualToTheThresholdMakesNoCut) {
    const std::string data = pseudo_random(5000, 9, 3, 'x') + pseudo_random(5000, 9, 5, 'p');
    double gain = 0;
    find_best_split(reinterpret_cast<const uint8_t*>(data.data()), 10000, &gain);
    ASSERT_GT(gain, 1.0);
    split_threshold = gain;
    split(data);
    EXPECT_EQ(block_count, 1);
    EXPECT_EQ(block_records[0].end_pos, 10000);

    split_threshold = std::nextafter(gain, 0.0);
    split(data);
    EXPECT_GE(block_count, 2);
    expect_ascending_to(10000);
}

TEST_F(BlockSplit, ThresholdSplittingStopsAt2048Blocks) {
    // Every range of two or more bytes has a positive gain, so only the limit stops this.
    split_threshold = 1e-9;
    split(pseudo_random(5000, 4, 256, 0));
    EXPECT_EQ(block_count, 2048);
    expect_ascending_to(5000);
}

TEST_F(BlockSplit, ExactCounts) {
    struct Case {
        int32_t count;
        size_t size;
        int32_t blocks;
    };
    const Case cases[] = {
        {5, 100, 5},       {5, 3, 3},     {2, 2, 2},         {3, 1, 1},       {3, 0, 1},
        {1, 1000, 1},      {2048, 2048, 2048}, {3000, 8192, 2048}, {2047, 10, 10},
    };
    for (const auto& c : cases) {
        reset_settings();
        console.attach();
        exact_block_count = c.count;
        split(pseudo_random(c.size, 5, 256, 0));
        EXPECT_EQ(block_count, c.blocks) << "-n" << c.count << " on " << c.size << " bytes";
        if (c.size > 0) expect_ascending_to(static_cast<int32_t>(c.size));
        EXPECT_EQ(exact_block_count, c.count > 2048 ? 2048 : c.count);
        EXPECT_EQ(file.reads > 0, c.size > 0);  // -n1 still copies the file
        EXPECT_EQ(position_after, 0);
    }
    // Fewer bytes than blocks: one block per byte.
    exact_block_count = 5;
    verbose = 1;
    console.clear();
    split("abc");
    EXPECT_EQ(ends(), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(console.text(), "   \nBlock boundaries: 1,2 (3 blocks)\n\n\n");
}

TEST_F(BlockSplit, EmptyAndOneByteFilesStayOneBlock) {
    for (int32_t count : {0, 1, 5, 3000}) {
        for (const char* data : {"", "z"}) {
            reset_settings();
            console.attach();
            exact_block_count = count;
            split(data);
            EXPECT_EQ(block_count, 1) << "-n" << count << " size " << std::strlen(data);
            EXPECT_EQ(block_records[0].end_pos, static_cast<int32_t>(std::strlen(data)));
        }
    }
}

TEST_F(BlockSplit, AFileThatCannotBeReadWholeEndsTheRun) {
    TempDir dir;
    write_file(dir / "f", "x");
    init_file_table();
    gather_files((dir / "f").c_str());
    current_entry = 0;  // the member whose file is read, named in the message
    struct Case {
        bool fails;
        const char* message;
    };
    const Case cases[] = {
        {false, " changed while it was being compressed\n$"},  // 3000 bytes left of 6000
        {true, " could not be read: Input/output error\n$"},   // a read error at 3000
    };
    for (const Case& c : cases) {
        file.fails = c.fails;
        EXPECT_EXIT(
            {
                msg_stream = stderr;
                split(std::string(6000, 'a'), 6000, 3000);
            },
            ::testing::ExitedWithCode(1), "^Error: " + dir / "f" + c.message);
    }
}

TEST_F(BlockSplit, SortOrdersTheEndsOnly) {
    const int32_t shuffled[] = {70, 10, 2147483647, 40, 30, -1, 50, 20};
    block_count = 8;
    for (int32_t i = 0; i < 8; i++) {
        block_records[i].end_pos = shuffled[i];
        block_records[i].start_pos = i;
    }
    sort_block_ends();
    EXPECT_EQ(ends(), (std::vector<int32_t>{-1, 10, 20, 30, 40, 50, 70, 2147483647}));
    for (int32_t i = 0; i < 8; i++) EXPECT_EQ(block_records[i].start_pos, i);
}

TEST_F(BlockSplit, UnreadableSizeEndsTheRun) {
    msg_stream = stderr;
    EXPECT_EXIT(split("abc", -5), ::testing::ExitedWithCode(1), "^malloc failed\n$");
}

}  // namespace
