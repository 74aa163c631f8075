// The pass loop of a deflated member. The decisions (repeat, best-lengths rerun, the pass limit,
// the stored fallback) run on scripted passes that report chosen sizes and predicted savings;
// the size reports, the pass fingerprint and whole members run through the real engine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/block_split.h"
#include "archive/console.h"
#include "archive/deflate_member.h"
#include "archive/file_table.h"
#include "archive/options.h"
#include "archive/zip_records.h"
#include "engine/blocks.h"
#include "engine/code_tables.h"
#include "engine/crc32.h"
#include "engine/output_stream.h"
#include "engine/parser.h"
#include "engine/pass.h"
#include "engine/settings.h"
#include "tests/support/console_capture.h"
#include "tests/support/cookie_file.h"
#include "tests/support/output_capture.h"
#include "tests/support/test_util.h"

namespace {

// One scripted pass: what it reports, and the lengths it leaves for the next pass (a tag that
// becomes block 0's first two lengths, so equal tags give equal fingerprints).
struct ScriptStep {
    int32_t size;
    int32_t saving;
    int32_t next_tag;
};

// What a scripted pass was given.
struct SeenPass {
    int32_t index;
    int32_t final;
    int32_t tag;  // from the lengths it was run with
};

std::vector<ScriptStep> script;
std::vector<SeenPass> seen;

int32_t tag_of(const int32_t* lengths) { return lengths[0] + 16 * lengths[1]; }

void set_tag(int32_t* lengths, int32_t tag) {
    lengths[0] = tag & 15;
    lengths[1] = (tag >> 4) & 15;
}

// Writes `size` bytes as the member's data; the bytes do not matter to the decisions.
void scripted_pass(int32_t i, FILE*) {
    const size_t k = seen.size();
    ASSERT_LT(k, script.size()) << "more passes than scripted";
    seen.push_back({pass_index, final_pass, tag_of(block_records[0].lengths)});
    EXPECT_EQ(tag_of(block_records[0].lengths), pass_lengths[0] + 16 * pass_lengths[1]);
    write_local_header(i, 8);
    crc_state = 0xFFFFFFFFu;
    for (int32_t b = 0; b < script[k].size; b++) put_byte(0);
    predicted_saving = script[k].saving;
    set_tag(block_records[0].lengths, script[k].next_tag);
    patch_local_header(current_entry);
}

class DeflateMember : public ::testing::Test {
protected:
    void SetUp() override {
        reset_settings();
        reset_deflate_member();
        build_crc_table();
        build_code_tables();
        console.clear();
        console.attach();
        script.clear();
        seen.clear();
    }
    void TearDown() override {
        if (input != nullptr) std::fclose(input);
        input = nullptr;
        remove_archive_file();
        reset_deflate_member();
        reset_settings();
    }

    // Gathers a file of these bytes as entry 0, opens it and starts the archive out.zip beside it
    // (written under a temporary name until it is finished).
    void open_member(const std::string& bytes, const std::string& name = "member.bin") {
        write_file(dir / name, bytes);
        init_file_table();
        gather_files((dir / name).c_str());
        ASSERT_EQ(entry_count, 1);
        input = std::fopen((dir / name).c_str(), "rb");
        ASSERT_NE(input, nullptr);
        std::snprintf(archive_name, sizeof archive_name, "%s", (dir / "out.zip").c_str());
        check_archive_name();
        create_archive_file();
    }

    // One block with default starting lengths, tagged for the scripted passes.
    void one_tagged_block(int32_t tag) {
        block_count = 1;
        set_initial_lengths();
        set_tag(block_records[0].lengths, tag);
    }

    // Runs the script on a member of `file_size` bytes.
    void run_script(int32_t file_size, int32_t first_tag = 1) {
        open_member(std::string(static_cast<size_t>(file_size), 'a'));
        one_tagged_block(first_tag);
        member_pass = scripted_pass;
        deflate_member(0, input);
    }

    // Tags of the lengths that the passes ran with.
    std::vector<int32_t> tags() const {
        std::vector<int32_t> t;
        for (const auto& s : seen) t.push_back(s.tag);
        return t;
    }

    int32_t member_size() const { return file_table[0].data_end - file_table[0].data_offset; }

    // Finishes the archive and returns its bytes.
    std::string finish_archive() {
        write_central_directory();
        finish_archive_file();
        return read_file(dir / "out.zip");
    }

    TempDir dir;
    ConsoleCapture console;
    FILE* input = nullptr;
};

TEST_F(DeflateMember, RepeatOfTheBestPassEndsTheMember) {
    // Pass 3 runs with pass 1's lengths and gives its size: the best pass again, so it stays.
    script = {{100, 50, 2}, {90, 40, 3}, {95, 30, 2}, {90, 20, 3}};
    run_script(1000);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(tags(), (std::vector<int32_t>{1, 2, 3, 2}));
    for (const auto& s : seen) EXPECT_EQ(s.final, 0);
    EXPECT_EQ(member_size(), 90);
    EXPECT_EQ(file_table[0].method, 8);
    EXPECT_EQ(console.text(), "");  // every pass predicted a saving: no size line
}

TEST_F(DeflateMember, RepeatOfALargerPassRerunsTheBestLengths) {
    // Equal lengths with another size are no repeat (pass 3); pass 4 repeats pass 2 exactly.
    script = {{100, 50, 2}, {90, 40, 3}, {95, 30, 3}, {97, 30, 3}, {95, 30, 9}, {93, 70, 9}};
    run_script(1000);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(tags(), (std::vector<int32_t>{1, 2, 3, 3, 3, 2}));
    EXPECT_EQ(seen[5].final, 1);
    EXPECT_EQ(seen[5].index, 5);
    EXPECT_EQ(member_size(), 93);  // the final pass stands whatever its size
    EXPECT_EQ(best_size, 90);
}

TEST_F(DeflateMember, NoPredictedSavingRerunsTheFirstOfEqualBestPasses) {
    script = {{90, 10, 2}, {90, 10, 3}, {95, 0, 4}, {90, -5, 5}};
    run_script(1000);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(tags(), (std::vector<int32_t>{1, 2, 3, 1}));
    EXPECT_EQ(seen[3].final, 1);
    EXPECT_EQ(member_size(), 90);
    // Plain mode: a size line after each pass without a predicted saving, the final one too.
    EXPECT_EQ(console.text(), "       95/     1000 bytes (91%)       90/     1000 bytes (91%)");
}

TEST_F(DeflateMember, NoPredictedSavingKeepsABestOrEqualPass) {
    script = {{90, 10, 2}, {90, -1, 3}};
    run_script(1000);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(member_size(), 90);
    EXPECT_EQ(file_table[0].method, 8);
}

TEST_F(DeflateMember, StoredWhenNoPassReachesTheFileSize) {
    script = {{130, 10, 2}, {120, 0, 3}};
    run_script(100);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(file_table[0].method, 0);
    EXPECT_EQ(member_size(), 100);
    EXPECT_EQ(file_table[0].crc, zlib_crc32(std::string(100, 'a')));
    const std::string shown = "      120/      100 bytes (-20%)";
    EXPECT_EQ(console.text(), shown + std::string(shown.size() + 10, '\b') +
                                  "Stored :(       100/      100 bytes ( 0%)  ");
    // The stored member replaced the deflated passes: the archive reads back.
    const std::string zip = finish_archive();
    EXPECT_EQ(zip.size(), 30u + 10 + 100 + 46 + 10 + 22);
}

TEST_F(DeflateMember, StoredFallbackBoundaries) {
    struct Case {
        std::vector<ScriptStep> steps;
        int32_t never;
        int32_t passes;
        int method;
        int32_t size;
    };
    const Case cases[] = {
        {{{100, 0, 2}}, 0, 1, 8, 100},                 // exactly the file size: kept
        {{{101, 0, 2}}, 0, 1, 0, 100},                 // one byte over: stored
        {{{101, 0, 2}}, 1, 1, 8, 101},                 // -ns keeps it deflated
        {{{99, 5, 2}, {120, 0, 3}, {99, 3, 4}}, 0, 3, 8, 99},  // an earlier pass fits: rerun
        {{{140, 5, 2}, {150, 0, 3}, {140, 0, 9}}, 1, 3, 8, 140},  // -ns: rerun of the best, kept
        // A repeat or the final pass keeps a member larger than the file.
        {{{120, 5, 2}, {130, 5, 1}, {120, 5, 9}}, 0, 3, 8, 120},
        {{{120, 5, 2}, {130, 5, 3}, {125, 5, 2}, {130, 5, 9}, {140, 0, 9}}, 0, 5, 8, 140},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        never_store = c.never;
        script = c.steps;
        run_script(100);
        EXPECT_EQ(static_cast<int32_t>(seen.size()), c.passes) << "case ending in " << c.size;
        EXPECT_EQ(file_table[0].method, c.method) << "case ending in " << c.size;
        EXPECT_EQ(member_size(), c.size);
        // Only a member that ends stored was ever stored: no store comes before a final pass.
        EXPECT_EQ(console.text().find("Stored") != std::string::npos, c.method == 0)
            << console.text();
    }
}

TEST_F(DeflateMember, PassLimitEndsAfterPass1024) {
    // Sizes grow and lengths never repeat: the member keeps pass 1024's output, though pass 0
    // was smaller, and no final pass follows.
    for (int32_t k = 0; k < 1025; k++) script.push_back({200 + k, 8, 2 + (k + 1) % 200});
    run_script(100000);
    ASSERT_EQ(seen.size(), 1025u);
    EXPECT_EQ(seen.back().index, 1024);
    EXPECT_EQ(member_size(), 1224);
    EXPECT_EQ(file_table[0].method, 8);
}

TEST_F(DeflateMember, Pass1024WithoutSavingMayStillRerun) {
    for (int32_t k = 0; k < 1024; k++) script.push_back({200 + k, 8, 2 + (k + 1) % 200});
    script.push_back({500, 0, 7});
    script.push_back({201, 0, 7});
    run_script(100000);
    ASSERT_EQ(seen.size(), 1026u);
    EXPECT_EQ(seen.back().final, 1);
    EXPECT_EQ(seen.back().tag, 1);  // pass 0's lengths
    EXPECT_EQ(member_size(), 201);
}

TEST_F(DeflateMember, VerboseSizeReports) {
    verbose = 1;
    script = {{1000, 100, 2}, {990, 7, 3}, {1001, -3, 4}, {995, 9, 5}};
    run_script(5000);
    EXPECT_EQ(console.text(),
              "    Fileleng:    1000 bytes -     12.500 ->     987.500\n"
              "    Fileleng:     990 bytes -      0.875 ->     989.125\n"
              "    Fileleng:    1001 bytes"
              "    Fileleng:     995 bytes");  // the final pass shows no saving
}

TEST_F(DeflateMember, VerboseStoredLine) {
    verbose = 1;
    script = {{1200, 0, 2}};
    run_script(1000);
    EXPECT_EQ(console.text(), "    Fileleng:    1200 bytes\n    Stored :(    1000 bytes (0%) ");
    EXPECT_EQ(file_table[0].method, 0);
}

TEST_F(DeflateMember, PlainSizeLinePercentages) {
    struct Case {
        int32_t c, size;
        const char* line;
    };
    const Case cases[] = {
        {1, 3, "        1/        3 bytes (67%)"},
        {5, 1000, "        5/     1000 bytes (100%)"},
        {3, 0, "        3/        0 bytes ( 0%)"},
        {40, 20, "       40/       20 bytes (-100%)"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        never_store = 1;
        script = {{c.c, 0, 2}};
        run_script(c.size);
        EXPECT_EQ(console.text(), c.line);
        EXPECT_STREQ(status_text(), c.line);
    }
}

// The end of the highest byte written to the archive file, seen through the stream's calls.
int64_t written_end = 0;
int64_t write_position = 0;
// In a forked child, where a failed expectation is not seen: a write that makes the archive reach
// this many bytes ends the child with status 4 instead.
int64_t exit_at_written_end = 0;

off_t tracking_lseek(int fd, off_t offset, int whence) {
    const off_t at = ::lseek(fd, offset, whence);
    write_position = at;
    return at;
}

ssize_t tracking_write(int fd, const void* buf, size_t n) {
    const ssize_t written = ::write(fd, buf, n);
    if (written > 0) {
        write_position += written;
        written_end = std::max(written_end, write_position);
    }
    if (exit_at_written_end > 0 && written_end >= exit_at_written_end) {
        std::fprintf(stderr, "the archive was written up to %lld bytes\n",
                     static_cast<long long>(written_end));
        std::_Exit(4);
    }
    return written;
}

// The 2 GiB edge, lowered so that an archive of this member (40 bytes of local header, 78 of
// central entry and end record) with 1,000 bytes of data just fits: a pass of 1,079 bytes or more
// runs into the limit inside the pass, one of 1,001 to 1,078 fits but leaves no room for the
// central directory. A pass that ran into the limit is never kept; the run fails only when the
// member or the archive would have to keep what does not fit. A member may start so close to
// the limit that its local header is cut off, at the real limit too (the file is sparse up to
// there). Whatever happens, the archive file never reaches the limit.
TEST_F(DeflateMember, PassesPastTheSizeLimit) {
    const int32_t fits = 1000;
    const int32_t limit = 40 + fits + 78 + 1;
    const int32_t over = 3000;
    struct Case {
        const char* what;
        int32_t file_size;
        int32_t never;
        std::vector<ScriptStep> steps;
        int method;     // of the member kept, -1 when the member fails the run, -2 when the
                        // central directory does
        int32_t size;   // of the member kept
        int32_t header_at = 0;      // where the member's local header starts
        int32_t case_limit = limit;  // the archive's limit
    };
    std::vector<ScriptStep> pass_limit;
    for (int32_t k = 0; k < 1024; k++) pass_limit.push_back({200 + k, 8, 2 + (k + 1) % 200});
    pass_limit.push_back({over, 8, 7});
    const Case cases[] = {
        {"a later pass fits", 5000, 0, {{over, 50, 2}, {900, 0, 3}}, 8, 900},
        {"the whole archive just fits", 5000, 0, {{over, 50, 2}, {fits, 0, 3}}, 8, fits},
        {"repeat of a best pass that fits", 5000, 0,
         {{900, 50, 2}, {over, 50, 2}, {over, 50, 9}, {900, 0, 9}}, 8, 900},
        {"stored instead", 500, 0, {{over, 0, 2}}, 0, 500},
        {"repeat of passes that do not fit", 5000, 0, {{over, 50, 2}, {over, 50, 2}, {over, 50, 2}},
         -1, 0},
        {"-ns keeps a pass that does not fit", 500, 1, {{over, 0, 2}}, -1, 0},
        {"the stored member does not fit", 5000, 0, {{over, 0, 2}}, -1, 0},
        {"the final pass does not fit", 5000, 0, {{900, 50, 2}, {950, 0, 3}, {over, 0, 3}}, -1, 0},
        {"the pass limit ends on a pass that does not fit", 100000, 0, pass_limit, -1, 0},
        {"the central directory does not fit", 5000, 0, {{fits + 1, 0, 2}}, -2, 0},
        // 10 of the header's 40 bytes below the limit: its CRC and sizes are cut off.
        {"a header cut off by the limit", 500, 1, {{100, 0, 2}}, -1, 0, limit - 10},
        {"a header cut off by the limit, stored", 500, 0, {{100, 0, 2}}, -1, 0, limit - 10},
        // The last byte of the CRC and sizes would be the one that makes the archive reach the limit.
        {"a header cut off in its sizes", 500, 1, {{100, 0, 2}}, -1, 0, limit - 26},
        // The CRC and sizes just below the limit, the name cut off.
        {"a header cut off in its name", 500, 1, {{100, 0, 2}}, -1, 0, limit - 27},
        {"a header cut off by the 2 GiB limit", 500, 1, {{100, 0, 2}}, -1, 0, out_size_limit - 10,
         out_size_limit},
        {"a header cut off by the 2 GiB limit, stored", 500, 0, {{100, 0, 2}}, -1, 0, out_size_limit - 10,
         out_size_limit},
    };
    void (*const saved_handler)(const char*) = output_failure_handler;
    output_failure_handler = report_output_failure;
    output_lseek_call = tracking_lseek;
    output_write_call = tracking_write;
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        never_store = c.never;
        script = c.steps;
        ::unlink((dir / "out.zip").c_str());  // the archive of the case before
        open_member(std::string(static_cast<size_t>(c.file_size), 'a'));
        one_tagged_block(1);
        member_pass = scripted_pass;
        set_output_limit(c.case_limit);
        seek_output(c.header_at);
        written_end = 0;
        if (c.method < 0) {
            EXPECT_EXIT(
                {
                    msg_stream = stderr;
                    exit_at_written_end = c.case_limit;
                    deflate_member(0, input);
                    if (c.method == -1) std::exit(3);
                    finish_archive();
                },
                // after the size line of a pass without a predicted saving, if any
                ::testing::ExitedWithCode(1),
                "(^|%\\))Error: " + dir / "out.zip" + " would reach 2 GiB, the largest archive possible\n$")
                << c.what;
            EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"member.bin"}) << c.what;
            continue;
        }
        deflate_member(0, input);
        EXPECT_EQ(seen.size(), c.steps.size()) << c.what;
        EXPECT_EQ(file_table[0].method, c.method) << c.what;
        EXPECT_EQ(member_size(), c.size) << c.what;
        const std::string zip = finish_archive();
        EXPECT_EQ(zip.size(), 40u + static_cast<size_t>(c.size) + 78) << c.what;
        EXPECT_EQ(le32(zip, 18), static_cast<uint32_t>(c.size)) << c.what;
        EXPECT_LT(written_end, c.case_limit) << c.what;
    }
    output_failure_handler = saved_handler;
    output_lseek_call = ::lseek;
    output_write_call = ::write;
}

// The real engine from here on: blocks split as the program does, then the passes.
class RealMember : public DeflateMember {
protected:
    // Compresses entry 0 and finishes the archive; returns the member's data.
    std::string compress() {
        split_into_blocks(input, file_table[0].uncompressed_size);
        deflate_member(0, input);
        const FileEntry e = file_table[0];
        const std::string zip = finish_archive();
        return zip.substr(static_cast<size_t>(e.data_offset),
                          static_cast<size_t>(e.data_end - e.data_offset));
    }

    void expect_inflates_to(const std::string& data, const std::string& original) {
        EXPECT_EQ(file_table[0].method, 8);
        EXPECT_TRUE(inflates_to(data, original));
    }
};

// Reads the plain size line at text[*at] for a file of `size` bytes: "%9d/%9d bytes (%2d%)"
// with pct = 100 - 100c/size (0 for size 0). Returns false when none stands there.
bool take_size_line(const std::string& text, size_t* at, int32_t size) {
    const char* from = text.c_str() + *at;
    char* after = nullptr;
    const long long c = std::strtoll(from, &after, 10);
    if (after == from || *after != '/') return false;
    const long long pct = size == 0 ? 0 : 100 - c * 100 / size;
    char expected[64];
    std::snprintf(expected, sizeof expected, "%9lld/%9d bytes (%2lld%%)", c, size, pct);
    EXPECT_EQ(text.compare(*at, std::strlen(expected), expected), 0)
        << "expected \"" << expected << "\" in \"" << text << "\"";
    *at += std::strlen(expected);
    return true;
}

// The whole text is one size line.
void expect_size_line(const std::string& line, int32_t size) {
    size_t at = 0;
    ASSERT_TRUE(take_size_line(line, &at, size)) << line;
    EXPECT_EQ(at, line.size()) << line;
}

TEST_F(RealMember, IncompressibleDataIsStored) {
    const std::string data = random_bytes(5000, 11);
    open_member(data);
    const std::string member = compress();
    EXPECT_EQ(file_table[0].method, 0);
    EXPECT_TRUE(member == data);
    EXPECT_EQ(file_table[0].crc, zlib_crc32(data));
    // The size line of the pass without a predicted saving, erased with the progress word.
    const std::string text = console.text();
    const std::string stored = "Stored :(      5000/     5000 bytes ( 0%)  ";
    const size_t first_backspace = text.find('\b');
    ASSERT_NE(first_backspace, std::string::npos) << text;
    const std::string line = text.substr(0, first_backspace);
    expect_size_line(line, 5000);
    EXPECT_EQ(text.substr(first_backspace), std::string(line.size() + 10, '\b') + stored);
}

TEST_F(RealMember, NeverStoreKeepsIncompressibleDataDeflated) {
    never_store = 1;
    const std::string data = random_bytes(5000, 11);
    open_member(data);
    const std::string member = compress();
    expect_inflates_to(member, data);
    EXPECT_GT(member.size(), data.size());
    EXPECT_EQ(file_table[0].crc, zlib_crc32(data));
}

TEST_F(RealMember, EmptyFileIsStoredAfterTwoPasses) {
    open_member("");
    const std::string member = compress();
    EXPECT_EQ(pass_index, 1);  // the second pass predicts no saving
    EXPECT_EQ(file_table[0].method, 0);
    EXPECT_EQ(member, "");
    EXPECT_EQ(file_table[0].crc, 0u);
    const std::string text = console.text();
    const size_t first_backspace = text.find('\b');
    ASSERT_NE(first_backspace, std::string::npos) << text;
    expect_size_line(text.substr(0, first_backspace), 0);
    EXPECT_EQ(text.substr(first_backspace), std::string(first_backspace + 10, '\b') +
                                               "Stored :(         0/        0 bytes ( 0%)  ");
}

TEST_F(RealMember, EmptyFileWithNeverStoreStaysDeflated) {
    never_store = 1;
    open_member("");
    const std::string member = compress();
    expect_inflates_to(member, "");
    EXPECT_GE(member.size(), 1u);
}

TEST_F(RealMember, PlainSizeLinesOfACompressibleMember) {
    std::string data;
    for (int k = 0; k < 3000; k++) data += "line " + std::to_string(k * 7919 % 1000) + " of the text\n";
    open_member(data);
    const std::string member = compress();
    expect_inflates_to(member, data);
    // None, one or two size lines, each of them exact, and nothing else.
    const std::string text = console.text();
    size_t at = 0, lines = 0;
    while (take_size_line(text, &at, static_cast<int32_t>(data.size()))) lines++;
    EXPECT_EQ(at, text.size()) << text;
    EXPECT_LE(lines, 2u);
}

TEST_F(RealMember, VerboseReportsEveryPassWithItsPrediction) {
    verbose = 1;
    const std::string data = read_file("/bin/ls").substr(0, 30000) + std::string(20000, 'x');
    open_member(data);
    const std::string member = compress();
    expect_inflates_to(member, data);
    // The block report of the split comes first.
    std::string text = console.text();
    const size_t report_end = text.find(")\n\n\n");
    ASSERT_NE(report_end, std::string::npos) << text;
    text = text.substr(report_end + 4);
    int32_t passes = 0;
    size_t covered = 0;
    const char* const fileleng = "    Fileleng:";
    while (text.compare(covered, std::strlen(fileleng), fileleng) == 0) {
        passes++;
        const long long c = std::strtoll(text.c_str() + covered + std::strlen(fileleng), nullptr, 10);
        char line[96];
        std::snprintf(line, sizeof line, "    Fileleng: %7lld bytes", c);
        ASSERT_EQ(text.compare(covered, std::strlen(line), line), 0) << text.substr(covered);
        covered += std::strlen(line);
        if (text.compare(covered, 2, " -") != 0) continue;
        // Saving and next size, in bytes and eighths shown as thousandths: next = 8c - X.
        long long saved = 0, next = 0;
        int saved_frac = 0, next_frac = 0;
        ASSERT_EQ(std::sscanf(text.c_str() + covered, " -%lld.%d -> %lld.%d", &saved, &saved_frac,
                              &next, &next_frac),
                  4);
        const long long x = saved * 8 + saved_frac / 125;
        EXPECT_GT(x, 0);
        EXPECT_EQ(next * 8 + next_frac / 125, 8 * c - x);
        std::snprintf(line, sizeof line, " -%7lld.%03lld -> %7lld.%03lld\n", x >> 3, (x & 7) * 125,
                      (8 * c - x) >> 3, ((8 * c - x) & 7) * 125);
        ASSERT_EQ(text.compare(covered, std::strlen(line), line), 0) << text.substr(covered);
        covered += std::strlen(line);
    }
    EXPECT_EQ(covered, text.size()) << text;
    EXPECT_EQ(passes, pass_index + 1);
    EXPECT_GE(passes, 2);
}

TEST_F(RealMember, AFileThatCannotBeReadWholeEndsTheRun) {
    // Gathered at 10,000 bytes, 6,000 left when it is compressed, or a read that fails there:
    // in the split copy's read or, with one block, in the first pass.
    const std::string data = random_bytes(6000, 12) + std::string(4000, 'y');
    struct Case {
        double threshold;
        bool fails;
        const char* cause;
    };
    const Case cases[] = {
        {256, false, " changed while it was being compressed\n$"},
        {256, true, " could not be read: Input/output error\n$"},
        {0, false, " changed while it was being compressed\n$"},
        {0, true, " could not be read: Input/output error\n$"},
    };
    for (const Case& c : cases) {
        open_member(data);
        split_threshold = c.threshold;
        CookieFile file;
        file.bytes = data;
        file.available = 6000;
        file.fails = c.fails;
        FILE* f = open_cookie(&file);
        ASSERT_NE(f, nullptr);
        EXPECT_EXIT(
            {
                msg_stream = stderr;
                split_into_blocks(f, file_table[0].uncompressed_size);
                deflate_member(0, f);
            },
            ::testing::ExitedWithCode(1), "^Error: " + dir / "member.bin" + c.cause)
            << c.threshold << " " << c.fails;
        std::fclose(f);
        EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"member.bin"});
        remove_archive_file();
        std::fclose(input);
        input = nullptr;
    }
}

// The 2 GiB edge in small: with literals only, the first pass codes two byte values with 8 bits
// each, 8,000 bytes, and runs into the lowered limit; the next one, with the lengths the first
// built, needs under 2 bits a byte and is kept.
TEST_F(RealMember, FirstPassPastTheLimitGivesWayToASmallerOne) {
    std::string data;
    for (char c : random_bytes(8000, 41)) data.push_back((c & 1) ? 'x' : 'y');
    strategy = 3;
    block_count = 1;
    open_member(data);
    set_output_limit(40 + 4000 + 78 + 1);
    const std::string member = compress();
    expect_inflates_to(member, data);
    EXPECT_LT(member.size(), 2000u);
    EXPECT_GE(pass_index, 1);
}

TEST_F(RealMember, PiecesKeepEveryByteTheParserStillNeeds) {
    // Matches at the largest distance just after the ends of the 65,536-byte reads: a pass over
    // the file must give the stream that the engine writes for the same bytes fed in small
    // pieces, where the window always holds 32,768 bytes before the parse position.
    std::string data = random_bytes(140000, 21);
    for (int32_t at : {65000, 130000})
        for (int32_t k = 0; k < 1200; k++) data[at + k] = data[at + k - 32768];
    std::string expected;
    {
        OutputCapture cap;
        block_count = 1;
        set_initial_lengths();
        begin_pass();
        for (size_t at = 0; at < data.size(); at += 1000)
            parse_and_emit(reinterpret_cast<const uint8_t*>(data.data() + at),
                           static_cast<int32_t>(std::min<size_t>(1000, data.size() - at)));
        end_pass();
        expected = cap.bytes();
    }
    open_member(data);
    block_count = 1;
    set_initial_lengths();
    write_member_pass(0, input);
    const FileEntry e = file_table[0];
    const std::string zip = finish_archive();
    const std::string member = zip.substr(static_cast<size_t>(e.data_offset),
                                          static_cast<size_t>(e.data_end - e.data_offset));
    EXPECT_TRUE(member == expected) << member.size() << " bytes, expected " << expected.size();
    EXPECT_TRUE(inflates_to(member, data));
}

// How the member's file changes after its first pass.
enum class Change { noise, moved_text, zeros_cut, code_lost, grown };

Change pending_change;
std::string changing_path;

void overwrite_at(const std::string& path, long at, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, at, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The text of the member in the tests of changing files, 5,000 zero bytes at its end.
std::string changing_text() {
    std::string data;
    for (int k = 0; k < 4000; k++) data += "line " + std::to_string(k * 7919 % 1000) + " of the text\n";
    return data + std::string(5000, '\0');
}

// The real pass, and after the first one the change.
void pass_then_change(int32_t i, FILE* file) {
    write_member_pass(i, file);
    if (pass_index != 0) return;
    switch (pending_change) {
        case Change::noise:  // byte values the lengths have no codes for
            overwrite_at(changing_path, 20000, random_bytes(1000, 31));
            break;
        case Change::moved_text:  // other bytes, but every symbol still has a code
            overwrite_at(changing_path, 20000, changing_text().substr(3000, 1000));
            break;
        case Change::zeros_cut:  // the zero fill gives the same bytes, from fewer read
            ASSERT_EQ(::truncate(changing_path.c_str(), file_table[0].uncompressed_size - 5000), 0);
            break;
        case Change::code_lost:  // the file stays, a byte value loses its code
            block_records[0].lengths['e'] = 0;
            break;
        case Change::grown:
            overwrite_at(changing_path, file_table[0].uncompressed_size, "more at the end\n");
            break;
    }
}

TEST_F(RealMember, FileThatChangesBetweenPassesEndsTheRun) {
    const std::string data = changing_text();
    struct Case {
        int32_t strategy;
        Change change;
    };
    const Case cases[] = {
        {0, Change::noise},      {1, Change::noise},      {3, Change::noise},
        {0, Change::moved_text}, {1, Change::moved_text}, {3, Change::moved_text},
        {0, Change::zeros_cut},  {1, Change::zeros_cut},  {3, Change::zeros_cut},
        {0, Change::code_lost},  {1, Change::code_lost},  {3, Change::code_lost},
        // A file that grew still gives the bytes it had: the member is whole.
        {0, Change::grown},      {3, Change::grown},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        strategy = c.strategy;
        write_file(dir / "out.zip", "old");  // an old archive, which must survive the failure
        open_member(data);
        changing_path = dir / "member.bin";
        pending_change = c.change;
        member_pass = pass_then_change;
        // A member already in the new archive, which the failure must not leave behind.
        put_byte(1);
        flush_output();
        const std::string where = "strategy " + std::to_string(c.strategy) + ", change " +
                                  std::to_string(static_cast<int>(c.change));
        if (c.change == Change::grown) {
            const std::string member = compress();
            EXPECT_GE(pass_index, 1) << where;
            expect_inflates_to(member, data);
            continue;
        }
        EXPECT_EXIT(
            {
                msg_stream = stderr;
                split_into_blocks(input, file_table[0].uncompressed_size);
                deflate_member(0, input);
            },
            ::testing::ExitedWithCode(1),
            "^Error: " + changing_path + " changed while it was being compressed\n$")
            << where;
        EXPECT_EQ(read_file(dir / "out.zip"), "old") << where;
        EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{"member.bin", "out.zip"})) << where;
    }
}

TEST_F(DeflateMember, PassHashFingerprintsTheLengthsFromTheLastPairDown) {
    // The register is a CRC-32 left uncomplemented, so zlib's crc32 of the same bytes is its
    // complement.
    block_count = 1;
    std::memset(pass_lengths, 0, 320);
    pass_lengths[0] = 1;
    pass_lengths[1] = 2;
    std::string bytes(159, '\0');
    bytes.push_back('\x21');
    EXPECT_EQ(pass_hash(), ~zlib_crc32(bytes));

    block_count = 3;
    for (int32_t p = 0; p < 3 * 320; p++) pass_lengths[p] = static_cast<uint8_t>((p * 7 + p / 320) % 16);
    bytes.clear();
    for (int32_t p = 3 * 320 - 2; p >= 0; p -= 2) {
        bytes.push_back(static_cast<char>(pass_lengths[p + 1] * 16 + pass_lengths[p]));
    }
    EXPECT_EQ(pass_hash(), ~zlib_crc32(bytes));
}

}  // namespace
