// The option pass, the archive-name extension rule and the usage text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/console.h"
#include "archive/options.h"
#include "engine/settings.h"
#include "tests/support/console_capture.h"

namespace {

// Runs the option pass over the given arguments (argv[0] added) and returns the archive index.
int parse(std::vector<std::string> args) {
    // Clears every setting first, so each call starts from the same state and the expected values
    // in the case table only list what that one argument changes.
    reset_settings();
    std::vector<char*> argv;
    // argv must hold writable char pointers, so the program name lives in a static array; the
    // entries for args point into this function's own copy of the strings, which lives until
    // parse_options returns.
    static char program[] = "qarn";
    argv.push_back(program);
    for (auto& a : args) argv.push_back(a.data());
    return parse_options(static_cast<int>(argv.size()), argv.data());
}

// Snapshot of the globals the option pass writes; quiet is not a flag of its own but is read as
// msg_stream being null.
struct Settings {
    int strategy, recurse, random_tables, verbose, assume_yes, never_store, zl121, exact;
    double threshold;
    bool quiet;
};

Settings now() {
    return {strategy,  recurse,     random_tables,     verbose,         assume_yes,
            never_store, zl121_mode, exact_block_count, split_threshold, msg_stream == nullptr};
}

// The state reset_settings is expected to leave: every field zero except a split threshold of 256.
// A case that expects defaults is an argument the pass must ignore.
const Settings defaults{0, 0, 0, 0, 0, 0, 0, 0, 256.0, false};

TEST(Options, EachArgumentHasItsEffect) {
    struct Case {
        const char* arg;
        Settings expected;
    };
    // Copies the defaults and applies one change, so each case names only the field its argument
    // touches.
    auto with = [](auto change) {
        Settings s = defaults;
        change(s);
        return s;
    };
    // Shows that matching ignores case and stops at a prefix: "-rx" recurses and "-s2x" gives
    // strategy 2, but "-yes", "-ns1" and "-zL1210" do nothing. Strategy numbers above 4 become 4,
    // and negative ones leave 0. "-n4294967297" gives 1 because 4294967297 is 2^32 + 1 and only
    // the low 32 bits are kept. A bare "-b" sets the threshold to 0.
    const std::vector<Case> cases = {
        {"-y", with([](Settings& s) { s.assume_yes = 1; })},
        {"-Y", with([](Settings& s) { s.assume_yes = 1; })},
        {"-yes", defaults},
        {"-r", with([](Settings& s) { s.recurse = 1; })},
        {"-R", with([](Settings& s) { s.recurse = 1; })},
        {"-rx", with([](Settings& s) { s.recurse = 1; })},
        {"-recurse", with([](Settings& s) { s.recurse = 1; })},
        {"-rn", with([](Settings& s) { s.random_tables = 1; })},
        {"-RN", with([](Settings& s) { s.random_tables = 1; })},
        {"-rnd", with([](Settings& s) { s.random_tables = 1; })},
        {"-ns", with([](Settings& s) { s.never_store = 1; })},
        {"-NS", with([](Settings& s) { s.never_store = 1; })},
        {"-ns1", defaults},
        {"-n", defaults},
        {"-n17", with([](Settings& s) { s.exact = 17; })},
        {"-N-5", with([](Settings& s) { s.exact = -5; })},
        {"-n4294967297", with([](Settings& s) { s.exact = 1; })},  // low 32 bits
        {"-s9", with([](Settings& s) { s.strategy = 4; })},
        {"-s4", with([](Settings& s) { s.strategy = 4; })},
        {"-S3", with([](Settings& s) { s.strategy = 3; })},
        {"-s1", with([](Settings& s) { s.strategy = 1; })},
        {"-s-3", defaults},
        {"-s", defaults},
        {"-sx", defaults},
        {"-s2x", with([](Settings& s) { s.strategy = 2; })},
        {"-s99999999999", with([](Settings& s) { s.strategy = 4; })},
        {"-b", with([](Settings& s) { s.threshold = 0.0; })},
        {"-b128", with([](Settings& s) { s.threshold = 128.0; })},
        {"-B0.5", with([](Settings& s) { s.threshold = 0.5; })},
        {"-v", with([](Settings& s) { s.verbose = 1; })},
        {"-V", with([](Settings& s) { s.verbose = 1; })},
        {"-q", with([](Settings& s) { s.quiet = true; })},
        {"-Q", with([](Settings& s) { s.quiet = true; })},
        {"-zl121", with([](Settings& s) { s.zl121 = 1; })},
        {"-ZL121", with([](Settings& s) { s.zl121 = 1; })},
        {"-zL1210", defaults},
        {"-zL12", defaults},
        {"-x", defaults},
        {"-a", defaults},
        {"-1", defaults},
        {"--", defaults},
        {"-", defaults},
    };
    for (const Case& c : cases) {
        // Index 2 is "name". It shows that every argument here, including "-", "--" and unknown
        // options, is not taken as the archive name.
        EXPECT_EQ(parse({c.arg, "name"}), 2) << c.arg;
        const Settings s = now();
        const Settings& e = c.expected;
        EXPECT_EQ(s.strategy, e.strategy) << c.arg;
        EXPECT_EQ(s.recurse, e.recurse) << c.arg;
        EXPECT_EQ(s.random_tables, e.random_tables) << c.arg;
        EXPECT_EQ(s.verbose, e.verbose) << c.arg;
        EXPECT_EQ(s.assume_yes, e.assume_yes) << c.arg;
        EXPECT_EQ(s.never_store, e.never_store) << c.arg;
        EXPECT_EQ(s.zl121, e.zl121) << c.arg;
        EXPECT_EQ(s.exact, e.exact) << c.arg;
        // Exact comparison of doubles works here because 0.5, 128 and 256 are exactly
        // representable.
        EXPECT_EQ(s.threshold, e.threshold) << c.arg;
        EXPECT_EQ(s.quiet, e.quiet) << c.arg;
    }
    // Leaves the globals at their defaults for the tests that follow.
    reset_settings();
}

TEST(Options, LaterOptionsOverrideAndNamesAreFoundAnywhere) {
    // With no name, the archive index is 0. A later -b clears the exact block count, while a later
    // -n overrides the threshold.
    EXPECT_EQ(parse({"-n5", "-b100"}), 0);
    EXPECT_EQ(exact_block_count, 0);
    EXPECT_EQ(split_threshold, 100.0);
    EXPECT_EQ(parse({"-b100", "-n5"}), 0);
    EXPECT_EQ(exact_block_count, 5);
    EXPECT_EQ(parse({"-s2", "-s3", "-s0"}), 0);
    EXPECT_EQ(strategy, 0);
    // Options after the archive name still take effect; the first name is the archive.
    EXPECT_EQ(parse({"-v", "out", "file", "-r", "-s4"}), 2);
    EXPECT_EQ(recurse, 1);
    EXPECT_EQ(strategy, 4);
    // '/' never starts an option.
    EXPECT_EQ(parse({"/b128", "x"}), 1);
    EXPECT_EQ(split_threshold, 256.0);
    // The threshold text is read as a floating value, so "nan" is accepted and stored as NaN.
    EXPECT_EQ(parse({"-bnan"}), 0);
    EXPECT_TRUE(std::isnan(split_threshold));
    reset_settings();
}

TEST(Options, AFirstDoubleDashEndsTheOptions) {
    struct Case {
        std::vector<std::string> args;
        int archive, end;  // the indices parse_options gives
        int assume_yes;
    };
    // options_end is the index of the first "--", or 0 when there is none. Arguments after it are
    // names, even when they start with '-'.
    const Case cases[] = {
        {{"out", "-y"}, 1, 0, 1},
        {{"-y", "out", "--", "-s4"}, 2, 3, 1},
        {{"out", "--", "-y", "--"}, 1, 2, 0},  // a second "--" is a name
        {{"--", "-y", "x"}, 2, 1, 0},          // the archive's name may begin with '-'
        {{"--"}, 0, 1, 0},
    };
    for (const Case& c : cases) {
        // The argument count is logged only to tell the cases apart on failure.
        EXPECT_EQ(parse(c.args), c.archive) << c.args.size();
        EXPECT_EQ(options_end, c.end) << c.args.size();
        EXPECT_EQ(assume_yes, c.assume_yes) << c.args.size();
        EXPECT_EQ(strategy, 0) << c.args.size();
    }
    reset_settings();
}

TEST(Options, ArchiveNameGetsItsExtension) {
    // A final component with no dot gets ".zip" or ".ZIP", and a dot elsewhere in the path does
    // not count. Upper case is used when the last letter in the whole name is upper case, or when
    // there is no letter at all ("123", "").
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"save", "save.zip"},   {"SAVE", "SAVE.ZIP"},     {"Save", "Save.zip"},
        {"saVE", "saVE.ZIP"},   {"123", "123.ZIP"},       {"", ".ZIP"},
        {"backup.old", "backup.old"}, {"a.b/c", "a.b/c.zip"}, {"Out/", "Out/.zip"},
        {"DIR/x1", "DIR/x1.zip"}, {"d.x\\Name", "d.x\\Name.zip"}, {"low/UP", "low/UP.ZIP"},
        {"up/x.", "up/x."},     {"a\\", "a\\.zip"},
        // The case comes from the last letter anywhere in the name, directory part included.
        {"abc/123", "abc/123.zip"}, {"ABC/1-2", "ABC/1-2.ZIP"}, {"x.y/", "x.y/.zip"},
    };
    char out[path_buffer_size];
    for (const auto& [argument, expected] : cases) {
        ASSERT_TRUE(make_archive_name(argument.c_str(), out)) << argument;
        EXPECT_EQ(std::string(out), expected) << argument;
    }
}

TEST(Options, ArchiveNameThatWouldNotFitIsRefused) {
    char out[path_buffer_size];
    // 4091 + 4 = 4095 characters; with the terminator this exactly fills a 4096-byte buffer.
    const std::string fits(path_buffer_size - 5, 'a');  // 4091 + ".zip" = 4095
    ASSERT_TRUE(make_archive_name(fits.c_str(), out));
    EXPECT_EQ(std::string(out).size(), static_cast<size_t>(path_buffer_size - 1));
    // One more character needs 4097 bytes, so the name is refused rather than cut short.
    EXPECT_FALSE(make_archive_name((fits + "a").c_str(), out));
    const std::string dotted = std::string(path_buffer_size - 3, 'a') + ".z";  // 4095 already
    // The final component already has a dot, so no extension is added and 4095 characters still
    // fit; the next line adds one more character and no longer fits.
    EXPECT_TRUE(make_archive_name(dotted.c_str(), out));
    EXPECT_FALSE(make_archive_name((dotted + "z").c_str(), out));
}

TEST(Options, UsageTextIsExact) {
    ConsoleCapture capture;
    print_usage();
    const std::string text = capture.text();
    const std::string expected =
        "QARN [options] [.ZIP file] [@file or filespec...]              by Dov Eskelund\n"
        "   QARN creates .ZIP files that are roughly 1-3% smaller than \"tarmo -ex ...\"\n\n"
        "Available options:\n"
        "   -r   Recurse sub-directories\n"
        "   -v,q Verbose,Quiet mode\n"
        "   -y   Assume Yes at the 'overwrite file?' prompt\n"
        "   -s#  Select strategy. 0:Xtreme(default), 1:Intense, 2:Longest Match,\n"
        "        3:Huffman Only, 4:Uncompressed\n"
        "   -b#  Block split threshold (lower=more blocks, 0=1 block/file, default=256)\n"
        "        Good values to try (other than default) are: /b128, /b512, /b0, /b1024\n"
        "   -n#  Exact number of Huffman blocks (overrides /b#)\n"
        "   -rn  Randomized initial tables (good for many trials with same options)\n"
        "\nExample: \"qarn save *\" will compress the current directory into save.zip\n"
        "Dov's official web site: http://www.qarn-archiver.example            Compiled: " __DATE__ "\n";
    // The whole text is compared, including blank lines and spacing, so any change to the usage
    // output fails here.
    EXPECT_EQ(text, expected);
}

TEST(Options, QuietStreamPrintsNothing) {
    msg_stream = nullptr;
    // With a null stream, msg_printf writes nothing and reports 0 characters. stdout is restored
    // so later output is not silenced.
    EXPECT_EQ(msg_printf("%s", "anything"), 0);
    msg_stream = stdout;
}

}  // namespace
