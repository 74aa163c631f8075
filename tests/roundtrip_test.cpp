// End to end: the built qarn archives a set of files with every deflating strategy and every
// way of cutting blocks, and three independent readers get the files back: unzip -t, Python's
// zipfile, and zlib's raw inflate on each member's data found by walking the local headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "tests/support/test_util.h"

namespace {

struct InputFile {
    std::string name;
    std::string bytes;
};

// Words in a skewed mix: text with repeats at all distances.
std::string text_bytes(size_t n, unsigned seed) {
    static const char* const words[] = {
        "the ", "archive ", "of ", "blocks ", "and ", "passes ", "deflate ", "a ", "size ",
        "Huffman ", "code ", "lengths, ", "shortest ", "path; ", "member ", "to ", "is ",
        "every ", "\n", "file ", "small ", "in ", "with ", "estimate. ", "QARN ", "1951 "};
    std::string s;
    uint32_t x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        const uint32_t r = (x >> 16) % 1000;
        s += words[(r * r / 1000) * 26 / 1000];  // low indices far more often
    }
    s.resize(n);
    return s;
}

std::vector<InputFile> standard_inputs() {
    std::vector<InputFile> f = {
        {"empty.bin", ""},
        {"one.bin", "Q"},
        {"two.bin", "ab"},
        {"exact64k.txt", text_bytes(65536, 1)},
        {"over64k.txt", text_bytes(65537, 2)},
        {"zeros.bin", std::string(40000, '\0')},  // -n3000 cuts one byte off it per block
        {"random.bin", random_bytes(40000, 3)},
        {"text.txt", text_bytes(60000, 4)},
    };
    const std::string ls = read_file("/bin/ls");
    if (!ls.empty()) f.push_back({"ls.bin", ls});
    return f;
}

// The members as the local headers give them, checked against the inputs in order; their
// methods are appended to methods.
void check_members_with_zlib(const std::string& zip, const std::vector<InputFile>& inputs,
                             std::vector<uint32_t>* methods) {
    size_t at = 0;
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.name);
        ASSERT_LE(at + 30, zip.size());
        ASSERT_EQ(le32(zip, at), 0x04034B50u);
        const uint32_t method = le16(zip, at + 8);
        const uint32_t crc = le32(zip, at + 14);
        const uint32_t packed = le32(zip, at + 18);
        const uint32_t size = le32(zip, at + 22);
        const uint32_t name_length = le16(zip, at + 26);
        const uint32_t extra_length = le16(zip, at + 28);
        EXPECT_EQ(zip.substr(at + 30, name_length), in.name);
        EXPECT_EQ(le16(zip, at + 6), method == 8 ? 2u : 0u);  // general-purpose flags
        EXPECT_EQ(size, in.bytes.size());
        EXPECT_EQ(crc, zlib_crc32(in.bytes));
        const size_t data = at + 30 + name_length + extra_length;
        ASSERT_LE(data + packed, zip.size());
        const std::string member = zip.substr(data, packed);
        if (method == 8) {
            EXPECT_TRUE(inflates_to(member, in.bytes));
        } else {
            EXPECT_EQ(method, 0u);
            EXPECT_TRUE(member == in.bytes) << "stored data differs";
        }
        methods->push_back(method);
        at = data + packed;
    }
    ASSERT_LE(at + 4, zip.size());
    EXPECT_EQ(le32(zip, at), 0x02014B50u) << "central directory right after the last member";
}

// Archives the inputs with these options, checks the archive with all three readers and
// returns the members' methods.
std::vector<uint32_t> archive_and_check(const std::vector<InputFile>& inputs,
                                        const std::vector<std::string>& options) {
    std::vector<uint32_t> methods;
    TempDir dir;
    std::vector<std::string> args = options;
    args.push_back("-y");
    args.push_back("-q");
    args.push_back("out.zip");
    for (const auto& in : inputs) {
        write_file(dir / in.name, in.bytes);
        args.push_back(in.name);
    }
    const RunResult run = run_qarn(dir.path(), args);
    EXPECT_EQ(run.status, 0) << run.out;
    if (run.status != 0) return methods;
    EXPECT_EQ(run.out, "");  // -q

    const RunResult unzip = run_command(dir.path(), "unzip -t out.zip 2>&1");
    EXPECT_EQ(unzip.status, 0) << unzip.out;

    const RunResult python = run_command(
        dir.path(),
        "python3 -c \"import sys, zipfile\n"
        "z = zipfile.ZipFile('out.zip')\n"
        "assert z.testzip() is None\n"
        "names = sys.argv[1:]\n"
        "assert z.namelist() == names, z.namelist()\n"
        "for n in names:\n"
        "    assert z.read(n) == open(n, 'rb').read(), n\n"
        "print('ok', len(names))\" " +
            [&] {
                std::string names;
                for (const auto& in : inputs) names += shell_quote(in.name) + " ";
                return names;
            }());
    EXPECT_EQ(python.status, 0) << python.out;
    EXPECT_EQ(python.out, "ok " + std::to_string(inputs.size()) + "\n");

    check_members_with_zlib(read_file(dir / "out.zip"), inputs, &methods);
    return methods;
}

struct Mode {
    const char* strategy;
    const char* split;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.strategy << " " << m.split; }

class RoundTrip : public ::testing::TestWithParam<Mode> {};

TEST_P(RoundTrip, EveryReaderGetsTheFilesBack) {
    const Mode m = GetParam();
    const std::vector<InputFile> inputs = standard_inputs();
    const std::vector<uint32_t> methods = archive_and_check(inputs, {m.strategy, m.split});
    ASSERT_EQ(methods.size(), inputs.size());
    for (size_t k = 0; k < inputs.size(); k++) {
        // No deflated form of these comes out at or below the file's size, so they are stored;
        // the zeros always deflate, even in 2048 blocks. The rest depends on the mode.
        const std::string& name = inputs[k].name;
        if (inputs[k].bytes.size() < 3 || name == "random.bin") {
            EXPECT_EQ(methods[k], 0u) << name;
        } else if (name == "zeros.bin") {
            EXPECT_EQ(methods[k], 8u) << name;
        }
    }
}

std::vector<Mode> all_modes() {
    std::vector<Mode> modes;
    for (const char* s : {"-s0", "-s1", "-s2", "-s3"}) {
        for (const char* b : {"-b0", "-b256", "-b128", "-n5", "-n3000"}) modes.push_back({s, b});
    }
    return modes;
}

std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
    std::string name = std::string(info.param.strategy + 1) + "_" + (info.param.split + 1);
    return name;
}

INSTANTIATE_TEST_SUITE_P(StrategiesAndSplits, RoundTrip, ::testing::ValuesIn(all_modes()), mode_name);

TEST(RoundTripLarge, FilesAboveOneMebibyte) {
    // Text and binary halves, so that splitting has a boundary to find.
    std::string mixed = text_bytes(700000, 7);
    std::string binary = read_file("/bin/ls");
    while (mixed.size() < 1200000) mixed += binary.empty() ? random_bytes(100000, 8) : binary;
    archive_and_check({{"large.bin", mixed}}, {"-s3"});
    archive_and_check({{"large.bin", mixed}}, {"-s2", "-n7"});
}

TEST(RoundTripLarge, NeverStoreKeepsIncompressibleMembersDeflated) {
    // Every member stays method 8 and still inflates to its file.
    std::vector<InputFile> inputs = {{"empty.bin", ""}, {"random.bin", random_bytes(70000, 9)}};
    for (const auto& options : {std::vector<std::string>{"-ns"}, {"-ns", "-s3", "-n3000"}}) {
        EXPECT_EQ(archive_and_check(inputs, options), (std::vector<uint32_t>{8, 8}));
    }
}

// Records of an XML-like listing: markup repeating at short and long distances.
std::string xml_bytes(size_t n) {
    std::string s = "<?xml version=\"1.0\"?>\n<entries>\n";
    for (uint32_t i = 0; s.size() < n; i++) {
        s += "  <entry id=\"" + std::to_string(i) + "\" kind=\"" + (i % 3 ? "file" : "dir") +
             "\">\n    <name>" + text_bytes(8 + i % 23, i) + "</name>\n    <size>" +
             std::to_string(i * 7919 % 100003) + "</size>\n  </entry>\n";
    }
    s.resize(n);
    return s;
}

// Data that is already compressed: zlib's best effort over text.
std::string compressed_bytes(size_t n) {
    const std::string plain = text_bytes(n * 4, 11);
    uLongf packed = compressBound(static_cast<uLong>(plain.size()));
    std::string z(packed, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &packed,
              reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()), 9);
    z.resize(packed);
    return z;
}

// The kinds of data that are hard on the match finder: source text, markup, compressed data,
// long runs of one byte, periods around the longest match, repeats at the window's edge.
std::vector<InputFile> hard_inputs(size_t run_length) {
    std::string source;
    for (const char* f : {"/engine/parser.cpp", "/engine/match_finder.cpp", "/archive/file_table.cpp"})
        source += read_file(std::string(QARN_SOURCE_DIR) + f);
    std::string periodic;
    for (size_t period : {1, 2, 3, 7, 64, 255, 258, 259, 300})
        for (size_t i = 0; i < 6000; i++) periodic += static_cast<char>('a' + (i % period) * 7 % 26);
    const std::string chunk = text_bytes(32768, 12);
    return {
        {"source.txt", source},
        {"listing.xml", xml_bytes(150000)},
        {"packed.z", compressed_bytes(40000)},
        {"run.bin", std::string(run_length, 'r')},
        {"periodic.bin", periodic},
        {"window.txt", chunk + chunk + "!" + chunk + chunk.substr(0, 9000)},
    };
}

TEST(RoundTripHard, MatchingStrategiesGetEveryFileBack) {
    for (const char* strategy : {"-s0", "-s1", "-s2"}) {
        SCOPED_TRACE(strategy);
        const size_t run = std::string(strategy) == "-s2" ? 3u << 20 : 1u << 20;
        for (const char* split : {"-b256", "-b0"}) archive_and_check(hard_inputs(run), {strategy, split});
    }
}

// The same files and options give the same archive, byte for byte.
TEST(RoundTripHard, SameInputsGiveTheSameArchive) {
    TempDir dir;
    std::vector<std::string> names;
    for (const auto& in : hard_inputs(100000)) {
        write_file(dir / in.name, in.bytes);
        names.push_back(in.name);
    }
    for (const char* strategy : {"-s0", "-s1", "-s2", "-s3"}) {
        std::string archives[2];
        for (int k = 0; k < 2; k++) {
            std::vector<std::string> args = {strategy, "-q", "-y", "out.zip"};
            args.insert(args.end(), names.begin(), names.end());
            ASSERT_EQ(run_qarn(dir.path(), args).status, 0);
            archives[k] = read_file(dir / "out.zip");
        }
        EXPECT_TRUE(archives[0] == archives[1]) << strategy;
    }
}

}  // namespace
