// Gathering: wildcards, the split of a specification, list files, expansion order, the table
// and name buffer growth, MS-DOS times, and the limits that end the run instead of overrunning.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "archive/console.h"
#include "archive/file_table.h"
#include "archive/listing.h"
#include "archive/options.h"
#include "engine/pass.h"
#include "tests/support/test_util.h"

namespace {

class Gathering : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(in_dir_.entered());
        reset_settings();
        init_file_table();
    }
    void TearDown() override { reset_settings(); }
    static void make(const std::string& path, const std::string& bytes = "x") { write_file(path, bytes); }
    static void make_dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

    // Stored names of entries from..entry_count-1, sorted (listing order is the file system's).
    static std::vector<std::string> stored(int32_t from = 0) {
        std::vector<std::string> names;
        char out[path_buffer_size];
        for (int32_t i = from; i < entry_count; i++) {
            entry_archive_path(out, i);
            names.push_back(out);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Stored names of the file entries (directories left out), sorted.
    static std::vector<std::string> stored_files() {
        std::vector<std::string> names;
        char out[path_buffer_size];
        for (int32_t i = 0; i < entry_count; i++) {
            entry_archive_path(out, i);
            if (!(file_table[i].attributes & 0x10)) names.push_back(out);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<std::string> gathered(const char* filespec) {
        const int32_t from = entry_count;
        gather_files(filespec);
        return stored(from);
    }
    // The entry loop's expansion, without members.
    static void expand_all() {
        for (int32_t i = 0; i < entry_count; i++) {
            if (file_table[i].attributes & 0x10) expand_directory(i);
        }
    }

    TempDir dir_;
    InDirectory in_dir_{dir_.path()};
};

using Names = std::vector<std::string>;

TEST(MatchWildcard, Table) {
    struct Case {
        const char* name;
        const char* pattern;
        int expected;
    };
    const Case cases[] = {
        {"A.C", "*.c", 1},   {"x.c", "*.c", 1},     {"x.cc", "*.c", 0},   {"a", "a*", 1},
        {"", "?", 0},        {"", "", 1},           {"abc", "", 1},       {"", "*", 1},
        {"abc", "*", 1},     {"abc", "a?c", 1},     {"abc", "a?", 0},     {"ab", "a??", 0},
        {"readme", "READ*", 1}, {"r\xe9", "R\xc9", 0}, {"a/b", "a\\b", 1}, {"a\\b", "A/B", 1},
        {"abcabc", "*bc", 1}, {"abcab", "*bc", 0},  {"abc", "**c", 1},    {"abc", "*?*", 1},
        {"x", "x*y", 0},     {"[a]", "[a]", 1},     {"a", "[a]", 0},      {".git", "*", 1},
        {"a.tar.gz", "*.*.gz", 1}, {"ab", "a*b*", 1}, {"b", "a*", 0},      {"abc", "abc", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(match_wildcard(c.name, c.pattern), c.expected) << c.name << " ~ " << c.pattern;
    }
}

// The matcher as first written, by recursion: the results to keep, at any cost in time.
int reference_match(const char* name, const char* pattern) {
    if (*pattern == '\0') return 1;
    for (; *pattern != '\0'; pattern++) {
        if (*pattern == '*') {
            if (*name == '\0') continue;
            for (const char* from = name; *from != '\0'; from++) {
                if (reference_match(from, pattern + 1)) return 1;
            }
            continue;
        }
        if (*name == '\0') return 0;
        if (*pattern != '?') {
            auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c == '/' ? '\\' : c; };
            if (fold(*pattern) != fold(*name)) return 0;
        }
        name++;
    }
    return *name == '\0' ? 1 : 0;
}

// Every string of up to max_length characters from alphabet.
std::vector<std::string> all_strings(const std::string& alphabet, size_t max_length) {
    std::vector<std::string> out{""};
    for (size_t from = 0; out.back().size() < max_length;) {
        const size_t to = out.size();
        for (size_t k = from; k < to; k++) {
            for (char c : alphabet) out.push_back(out[k] + c);
        }
        from = to;
    }
    return out;
}

TEST(MatchWildcard, SameResultsAsTheRecursiveMatcher) {
    const auto names = all_strings("aAb/\\", 5);
    const auto patterns = all_strings("a*?B\\", 4);
    for (const auto& pattern : patterns) {
        for (const auto& name : names) {
            ASSERT_EQ(match_wildcard(name.c_str(), pattern.c_str()),
                      reference_match(name.c_str(), pattern.c_str()))
                << name << " ~ " << pattern;
        }
    }
}

TEST(MatchWildcard, WorkStaysWithinNameTimesPattern) {
    // Back-tracking into every '*' took time exponential in the number of stars here.
    const std::string name(250, 'a');
    for (const std::string pattern : {"*a*a*a*a*b", "*a*a*a*a*a*a*a*a*a*a*a*a*b", "*?*?*?*?*?*?b", "*a*a*a*a*a"}) {
        match_wildcard_steps = 0;
        EXPECT_EQ(match_wildcard(name.c_str(), pattern.c_str()), pattern.back() == 'a' ? 1 : 0) << pattern;
        EXPECT_LE(match_wildcard_steps, static_cast<int64_t>((name.size() + 1) * (pattern.size() + 1))) << pattern;
    }
}

TEST(DosTime, FieldsAndClamps) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        time_t t;
        uint16_t time, date;
    };
    const Case cases[] = {
        {315532800, 0x0000, 0x0021},                                  // 1980-01-01 00:00:00
        {315532799, 0x0000, 0x0021},                                  // 1979: clamped up
        {0, 0x0000, 0x0021},                                          // a name without status
        {-86400 * 400, 0x0000, 0x0021},
        {1426752942, (8 << 11) | (15 << 5) | 21, (35 << 9) | (3 << 5) | 19},  // 2015-03-19 08:15:42
        {4354819199, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},  // 2107-12-31 23:59:59
        {4354819200, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},  // 2108: clamped down
        {253402300799, (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
    };
    for (const Case& c : cases) {
        uint16_t t = 1, d = 1;
        dos_time_date(c.t, &t, &d);
        EXPECT_EQ(t, c.time) << c.t;
        EXPECT_EQ(d, c.date) << c.t;
    }
    unsetenv("TZ");
    tzset();
}

TEST_F(Gathering, NameBufferGrowsByTheRule) {
    EXPECT_EQ(name_capacity, 65536);
    const std::string big(65535, 'n');
    EXPECT_EQ(append_name(big.c_str(), 65535), 0);
    EXPECT_EQ(name_capacity, 65536);  // 0 + 65535 < 65536: it fits with its NUL
    EXPECT_EQ(name_used, 65536);
    EXPECT_EQ(append_name("", 0), 65536);  // 65536 + 0 >= 65536: doubled
    EXPECT_EQ(name_capacity, 131072);
    const std::string huge(300000, 'h');
    EXPECT_EQ(append_name(huge.c_str(), 300000), 65537);
    EXPECT_EQ(name_capacity, 65537 + 300000 + 1);  // more than twice: exactly what is needed
    EXPECT_EQ(std::string(name_buffer), big);
    EXPECT_EQ(std::string(name_buffer + 65537), huge);
}

TEST_F(Gathering, TableDoublesAndKeepsItsEntries) {
    for (int k = 0; k < 961; k++) make(std::string("f").append(std::to_string(k)));
    gather_files("*");
    EXPECT_EQ(entry_count, 961);
    EXPECT_EQ(entry_capacity, 1920);
    Names names = stored();
    EXPECT_EQ(names.size(), 961u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "f0"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "f960"), 1);
    // Offsets, not pointers: every entry still names a file of its own directory string.
    for (int32_t i = 0; i < entry_count; i++) {
        EXPECT_EQ(std::string(name_buffer + file_table[i].dir_offset), "");
        EXPECT_EQ(file_table[i].attributes, 0x20);
        EXPECT_EQ(file_table[i].uncompressed_size, 1);
    }
}

TEST_F(Gathering, SpecificationSplitsIntoDirectoryAndPattern) {
    make_dir("src");
    make_dir("src/sub");
    make("src/a.c", "abc");
    make("src/B.C");
    make("src/x.cc");
    make("src/sub/s.c");
    make(".hidden");
    make("xtop");
    make("top");

    EXPECT_EQ(gathered("src/*.c"), (Names{"B.C", "a.c"}));
    char path[path_buffer_size];
    entry_file_path(path, 0);
    EXPECT_EQ(std::string(path).substr(0, 4), "src/");
    EXPECT_EQ(file_table[0].uncompressed_size + file_table[1].uncompressed_size, 4);
    EXPECT_EQ(gathered("src\\sub/*.c"), (Names{"s.c"}));
    EXPECT_EQ(std::string(name_buffer + file_table[entry_count - 1].dir_offset), "src/sub");
    init_file_table();
    EXPECT_EQ(gathered("src/"), (Names{"B.C", "a.c", "x.cc"}));  // empty pattern; no directories
    EXPECT_EQ(gathered(""), (Names{".hidden", "top", "xtop"}));
    EXPECT_EQ(gathered("/xtop"), (Names{}));  // looked up in the root, not here
    EXPECT_EQ(gathered("nothere/*"), (Names{}));
    EXPECT_EQ(gathered("src/a.c"), (Names{}));  // the same file under the same name: passed over
    EXPECT_EQ(entry_count, 6);
}

TEST_F(Gathering, RecursionStoresDirectoryPartsAndSkipsDotEntries) {
    make_dir("src");
    make_dir("src/sub");
    make_dir("src/.git");
    make("src/a.c");
    make("src/sub/f");
    make("src/.git/h");
    recurse = 1;
    EXPECT_EQ(gathered("./src/*"), (Names{"src/.git", "src/a.c", "src/sub"}));
    expand_all();
    EXPECT_EQ(stored(), (Names{"src/.git", "src/.git/h", "src/a.c", "src/sub", "src/sub/f"}));
    for (int32_t i = 0; i < entry_count; i++) {
        char path[path_buffer_size];
        entry_file_path(path, i);
        const std::string opened = path;
        EXPECT_EQ(opened.substr(0, 6), "./src/");  // the directory is entered as it was named
        const bool is_dir = opened == "./src/sub" || opened == "./src/.git";
        EXPECT_EQ(file_table[i].attributes, is_dir ? 0x30 : 0x20) << path;
    }
    init_file_table();
    EXPECT_EQ(gathered("src/.*"), (Names{"src/.git"}));  // '.' and '..' match, and are skipped
}

// "." and ".." as the last part name that directory as its own name does: with -r one entry,
// expanded in its turn into what the same directory named with a trailing '/' gives; without -r
// nothing, as for any directory. So also in a list.
TEST_F(Gathering, DotAndDotDotNameTheirDirectory) {
    make("top.txt");
    make_dir("w");
    make("w/a.txt");
    make_dir("w/sub");
    make("w/sub/s.txt");
    make_dir("w/sub/deep");
    make("w/sub/deep/d.txt");
    InDirectory in_w("w");
    ASSERT_TRUE(in_w.entered());
    const Names here = {"a.txt", "sub/deep/d.txt", "sub/s.txt"};
    struct Case {
        const char* argument;
        const char* like;  // what gives the same stored names
        Names files;
    };
    const Case cases[] = {
        {".", "./", here},
        {"sub/.", "sub", {"sub/deep/d.txt", "sub/s.txt"}},
        {"sub\\deep\\.", "sub/deep", {"sub/deep/d.txt"}},
        {"..", "../", {"top.txt", "w/a.txt", "w/sub/deep/d.txt", "w/sub/s.txt"}},
        {"sub/..", "sub/../", here},
        {"a.txt/.", "a.txt/", {}},
        {"missing/..", "missing/", {}},
    };
    for (const Case& c : cases) {
        for (const char* argument : {c.argument, c.like}) {
            recurse = 1;
            init_file_table();
            gather_files(argument);
            expand_all();
            EXPECT_EQ(stored_files(), c.files) << argument;
            recurse = 0;
            init_file_table();
            gather_files(argument);
            if (argument == c.argument) {
                EXPECT_EQ(entry_count, 0) << argument << " without -r";
            }
        }
        // With -r, one directory entry until the entry loop expands it.
        recurse = 1;
        init_file_table();
        gather_files(c.argument);
        if (!c.files.empty()) {
            ASSERT_EQ(entry_count, 1) << c.argument;
            EXPECT_EQ(file_table[0].attributes, 0x30) << c.argument;
        }
    }
    // In a list: the directory's files come when the entry loop reaches it, after "other", and
    // it is expanded once, by its first path.
    write_file("list", ".\nother\nsub/..\n");
    make("other");
    init_file_table();
    gather_list_file("list");
    expand_all();
    EXPECT_EQ(stored_files(), (Names{"a.txt", "list", "other", "sub/deep/d.txt", "sub/s.txt"}));
    EXPECT_EQ(std::string(name_buffer + file_table[1].name_offset), "other");
}

TEST_F(Gathering, APatternBeginningWithSlashIsLookedUpInTheRoot) {
    make("tmp", "a local file named like the root's directory");
    struct stat root_tmp;
    ASSERT_EQ(stat("/tmp", &root_tmp), 0);
    EXPECT_EQ(gathered("/tmp"), (Names{}));  // a directory, passed over without -r
    recurse = 1;
    for (const char* arg : {"/tmp", "\\tmp", "/tm?"}) {
        init_file_table();
        EXPECT_EQ(gathered(arg), (Names{"tmp"})) << arg;
        ASSERT_EQ(entry_count, 1);
        EXPECT_EQ(file_table[0].attributes, 0x30) << arg;
        EXPECT_EQ(file_table[0].inode, static_cast<uint64_t>(root_tmp.st_ino)) << arg;
        char path[path_buffer_size];
        entry_file_path(path, 0);
        EXPECT_EQ(std::string(path), "/tmp") << arg;
    }
}

TEST_F(Gathering, StoredNamesStayInsideTheExtractionDirectory) {
    make_dir("o");
    make("o/s.txt");
    make_dir("w");
    make_dir("w/sub");
    make_dir("w/sub/inner");
    for (const char* f : {"w/x", "w/...", "w/..x", "w/.hidden", "w/sub/y", "w/sub/a", "w/sub/inner/a",
                          "w/..\\up.txt", "w/back\\..\\..\\evil.txt", "w/C:\\win.txt", "w/C:evil", "w/c:..\\x",
                          "w/ab:c", "w/1:x", "w/C:D:x"}) {
        make(f);
    }
    InDirectory in_w(dir_.path() + "/w");
    ASSERT_TRUE(in_w.entered());
    const std::string here = dir_.path().substr(1);  // the absolute path without its '/'
    struct Case {
        std::string arg, stored, opened;
    };
    const Case cases[] = {
        {"../o/s.txt", "o/s.txt", "../o/s.txt"},
        {"./../o/./s.txt", "o/s.txt", "./../o/./s.txt"},
        {"../w/../o/s.txt", "o/s.txt", "../w/../o/s.txt"},
        {"sub/inner/../a", "sub/a", "sub/inner/../a"},
        {dir_.path() + "/o/s.txt", here + "/o/s.txt", dir_.path() + "/o/s.txt"},
        {"/" + dir_.path() + "/./w/x", here + "/w/x", "/" + dir_.path() + "/./w/x"},
        {"./x", "x", "./x"},
        {".//x", "x", ".//x"},
        {"sub/./y", "sub/y", "sub/./y"},
        {"sub\\..\\sub/y", "sub/y", "sub/../sub/y"},
        // A '\\' in a name on disk separates in the stored name too, and a drive goes.
        {"*up.txt", "up.txt", "..\\up.txt"},
        {"back*", "evil.txt", "back\\..\\..\\evil.txt"},
        {"C:?w*", "win.txt", "C:\\win.txt"},
        // A drive joined to a name goes too; a ':' after anything else stays.
        {"C:e*", "evil", "C:evil"},
        {"c:..?x", "x", "c:..\\x"},
        {"C:D*", "x", "C:D:x"},  // what is left begins with a drive again
        {"ab:c", "ab:c", "ab:c"},
        {"1:x", "1:x", "1:x"},
        // Names without such parts are stored as they are.
        {"sub/y", "sub/y", "sub/y"},
        {"...", "...", "..."},
        {"..x", "..x", "..x"},
        {".hidden", ".hidden", ".hidden"},
    };
    for (bool with_r : {true, false}) {
        recurse = with_r;
        for (const Case& c : cases) {
            init_file_table();
            gather_files(c.arg.c_str());
            ASSERT_EQ(entry_count, 1) << c.arg;
            char out[path_buffer_size];
            entry_archive_path(out, 0);
            const std::string name = c.stored.substr(c.stored.rfind('/') + 1);
            EXPECT_EQ(std::string(out), with_r ? c.stored : name) << c.arg;
            entry_file_path(out, 0);
            EXPECT_EQ(std::string(out), c.opened) << c.arg;
        }
    }
    // An expanded directory keeps the path it was found under for its contents.
    recurse = 1;
    init_file_table();
    gather_files("../o");
    expand_all();
    EXPECT_EQ(stored(), (Names{"o", "o/s.txt"}));
    char out[path_buffer_size];
    entry_file_path(out, 1);
    EXPECT_EQ(std::string(out), "../o/s.txt");
}

// One member per stored name: the same file met again under it is passed over, another file
// under it ends the run, and so does a name of which nothing is left, or one that would be a
// file where another needs a directory.
TEST_F(Gathering, OneMemberPerStoredName) {
    for (const char* d : {"d1", "d2", "d3", "odd", "d", "q", "w", "w/s", "m", "m/n"}) make_dir(d);
    for (const char* f : {"a.txt", "A.TXT", "d1/a.txt", "d1\\a.txt", "d2/a.txt", "C:", "odd/\\", "a", "a\\b",
                          "ab", "d/x", "w/d", "q/x", "q.txt", "m/n/o", "m/n/p", "m/n.txt", "m\\n", "w/m"}) {
        make(f, f);
    }
    ASSERT_EQ(link("d1/a.txt", "d3/a.txt"), 0);
    // s/../d is the file w/d, stored as "d" beside the directory d (and s/../m as "m").
    ASSERT_EQ(symlink("w/s", "s"), 0);
    struct Case {
        bool with_r;
        std::vector<const char*> arguments;
        Names files;        // the stored names of the files, sorted
        const char* error;  // or the message that ends the run
    };
    const Case cases[] = {
        {false, {"d1/a.txt", "d1/a.txt"}, {"a.txt"}, nullptr},
        {false, {"a.txt", "a.txt"}, {"A.TXT", "a.txt"}, nullptr},  // matched without case, stored with it
        {false, {"d1/a.txt", "d3/a.txt"}, {"a.txt"}, nullptr},     // one file, two links
        {true, {"d1", "d1/a.txt"}, {"d1/a.txt"}, nullptr},
        {true, {"d1/a.txt", "d2/../d1/a.txt", "d1/./a.txt"}, {"d1/a.txt"}, nullptr},
        {true, {"d1/a.txt", "d2/a.txt"}, {"d1/a.txt", "d2/a.txt"}, nullptr},
        {false, {"d1/a.txt", "d2/a.txt"}, {}, "^Error: d1/a.txt and d2/a.txt would both be stored as a.txt\n$"},
        {false, {"a.txt", "d2/a.txt"}, {}, "^Error: a.txt and d2/a.txt would both be stored as a.txt\n$"},
        {true, {"d1/a.txt", "d1?a.txt"}, {}, "^Error: d1/a.txt and d1\\\\a.txt would both be stored as d1/a.txt\n$"},
        {false, {"C:"}, {}, "^Error: C: resolves to an empty name\n$"},
        {false, {"odd/?"}, {}, "^Error: odd/\\\\ resolves to an empty name\n$"},
        {true, {"d/x", "s/../d"}, {}, "^Error: d/x and s/../d cannot both be stored: d would be a file and a directory\n$"},
        {true, {"s/../d", "d/x"}, {}, "^Error: s/../d and d/x cannot both be stored: d would be a file and a directory\n$"},
        {true, {"d", "s/../d"}, {}, "^Error: s/../d and d/x cannot both be stored: d would be a file and a directory\n$"},
        {false, {"a", "a?b"}, {}, "^Error: a and a\\\\b cannot both be stored: a would be a file and a directory\n$"},
        {false, {"ab", "a?b"}, {"a/b", "ab"}, nullptr},  // whole parts are compared
        {true, {"q.txt", "q"}, {"q.txt", "q/x"}, nullptr},
        // A file met after the names it would be a directory of: the message names the first
        // of them met, not the first in byte order.
        {true, {"m/n/p", "m/n/o", "m?n"}, {}, "^Error: m/n/p and m\\\\n cannot both be stored: m/n would be a file and a directory\n$"},
        {true, {"m/n/p", "m/n/o", "s/../m"}, {}, "^Error: m/n/p and s/../m cannot both be stored: m would be a file and a directory\n$"},
        // A file met first, as the deepest part of a later name or as one higher up.
        {true, {"m?n", "m/n/o"}, {}, "^Error: m\\\\n and m/n/o cannot both be stored: m/n would be a file and a directory\n$"},
        {true, {"s/../m", "m/n/o"}, {}, "^Error: s/../m and m/n/o cannot both be stored: m would be a file and a directory\n$"},
        {true, {"m/n.txt", "m?n"}, {"m/n", "m/n.txt"}, nullptr},  // a prefix, but not a directory
    };
    for (const Case& c : cases) {
        recurse = c.with_r;
        init_file_table();
        const auto gather = [&] {
            for (const char* a : c.arguments) gather_files(a);
            expand_all();
        };
        if (c.error != nullptr) {
            EXPECT_EXIT(
                {
                    msg_stream = stderr;
                    gather();
                },
                ::testing::ExitedWithCode(1), c.error)
                << c.arguments[0];
            continue;
        }
        gather();
        EXPECT_EQ(stored_files(), c.files) << c.arguments[0] << " " << c.with_r;
    }
}

TEST_F(Gathering, TemporaryArchivesAreNeverGathered) {
    // Another run's unfinished archive, or this run's own: '.', anything, ".qarn-", six characters.
    for (const char* f : {".out.zip.qarn-AbC123", "..qarn-123456", ".x.qarn-12345", ".x.qarn-1234567",
                          "x.qarn-123456", ".qarn-123456"}) {
        make(f);
    }
    EXPECT_EQ(gathered("*"), (Names{".qarn-123456", ".x.qarn-12345", ".x.qarn-1234567", "x.qarn-123456"}));
    // Only files: a directory of that form is gathered with -r like any other.
    make_dir(".d.qarn-123456");
    recurse = 1;
    init_file_table();
    EXPECT_EQ(gathered(".d*"), (Names{".d.qarn-123456"}));
}

TEST_F(Gathering, DirectoriesAreExpandedBreadthFirst) {
    make_dir("d1");
    make_dir("d1/e1");
    make_dir("d2");
    make("d1/f1");
    make("d1/e1/g");
    make("d2/f2");
    recurse = 1;
    gather_files("d1");
    gather_files("d2");
    expand_all();
    std::vector<std::string> order;
    char path[path_buffer_size];
    for (int32_t i = 0; i < entry_count; i++) {
        entry_archive_path(path, i);
        order.push_back(path);
    }
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order[0], "d1");
    EXPECT_EQ(order[1], "d2");
    EXPECT_EQ((Names{order[2], order[3]} == Names{"d1/f1", "d1/e1"} ||
               Names{order[2], order[3]} == Names{"d1/e1", "d1/f1"}), true);
    EXPECT_EQ(order[4], "d2/f2");  // d2's contents come before those of d1's subdirectory
    EXPECT_EQ(order[5], "d1/e1/g");
}

TEST_F(Gathering, ListFilesGiveSpecifications) {
    make("one");
    make("two");
    make("@three");
    make("f\xe9");
    make("\xe9x");
    // Bytes from 0x80 up belong to tokens, also at a token's start.
    write_file("list", std::string("one\ttwo\r\n @three\x01 f\xe9\x00missing \xe9x", 32));
    gather_list_file("list");
    EXPECT_EQ(stored(), (Names{"@three", "f\xe9", "one", "two", "\xe9x"}));
    init_file_table();
    gather_list_file("no such list");
    EXPECT_EQ(entry_count, 0);

    // A list's names are looked up in listings read after it: its writer makes gen.txt once
    // the list is opened (opening a FIFO waits for the reader), after "one" listed the directory.
    init_file_table();
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    std::thread writer([] {
        const int fd = ::open("fifo", O_WRONLY);
        if (fd < 0) return;
        write_file("gen.txt", "made while the list was read");
        const char name[] = "gen.txt\n";
        EXPECT_EQ(::write(fd, name, sizeof name - 1), static_cast<ssize_t>(sizeof name - 1));
        ::close(fd);
    });
    std::vector<std::string> args = {"one", "@fifo"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    gather_specifications(2, argv.data(), 2);
    writer.join();
    ASSERT_EQ(entry_count, 2);
    EXPECT_EQ(std::string(name_buffer + file_table[0].name_offset), "one");
    EXPECT_EQ(std::string(name_buffer + file_table[1].name_offset), "gen.txt");
}

TEST_F(Gathering, ListFilesAreReadToTheirEnd) {
    // A name across the 65,536th byte is taken whole, not as the part before that point.
    make("abcdef");
    make("abcdefghij");
    make("two");
    std::string big(65536 - 6, ' ');
    big += "abcdefghij two";
    write_file("big", big);
    gather_list_file("big");
    EXPECT_EQ(stored(), (Names{"abcdefghij", "two"}));

    // Some thousand names, far more than one read holds, in 60 directories.
    init_file_table();
    for (int d = 10; d < 70; d++) {
        char name[8];
        std::snprintf(name, sizeof name, "d%d", d);
        make_dir(name);
    }
    std::string list;
    Names expected;
    for (int k = 0; k < 3000; k++) {
        char name[32];
        std::snprintf(name, sizeof name, "d%d/name-%020d\n", 10 + k % 60, k);  // 30 bytes a line
        list += name;
        make(std::string(name, 29));
        expected.push_back(std::string(name + 4, 25));
    }
    ASSERT_EQ(list.size(), 90000u);
    write_file("list", list);
    gather_list_file("list");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored(), expected);
}

TEST_F(Gathering, SpecificationsAndTheEmptyTable) {
    make("a");
    make("-r");
    std::vector<std::string> args = {"@nolist", "-r", "a"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    gather_specifications(3, argv.data(), 3);
    EXPECT_EQ(stored(), (Names{"-r", "a"}));
    init_file_table();
    gather_specifications(0, nullptr, 0);
    EXPECT_EQ(stored(), (Names{"-r", "a"}));  // no specification: "*"
    std::vector<std::string> none = {"nomatch*", "@missing"};
    std::vector<char*> v;
    for (auto& s : none) v.push_back(s.data());
    EXPECT_EXIT(
        {
            msg_stream = stderr;
            init_file_table();
            gather_specifications(2, v.data(), 2);
        },
        ::testing::ExitedWithCode(1), "^No files found\n$");
}

// However many arguments name one directory, or a few in turn, the table is what one listing
// for each of them gives: arguments in their order, and the names each one matches in listing
// order. Past the first eight names without wildcards, a directory's names are looked up in its
// sorted listing; of the listings kept, the one used least recently goes first.
TEST_F(Gathering, ArgumentsComeInTheirOrderAndNamesInListingOrder) {
    make_dir("sub");
    for (const char* f : {"A", "a", "b", "B", "c", "ab", "Ab", "d", "e", "f", "g", "h", "sub/x", "sub/X"}) make(f, f);
    std::vector<std::string> in_turn;  // two directories in turn, each past the index threshold
    for (const std::string f : {"a", "b", "c", "d", "e", "f", "g", "h", "A", "x", "B", "x", "c"}) {
        const bool x = f == "x";
        in_turn.insert(in_turn.end(), {f, x ? "sub/X" : "sub/x", x ? "sub/x" : "sub/missing"});
    }
    std::vector<std::string> round;  // more directories than are kept, there and back
    for (int k = 0; k < 20; k++) {
        const std::string d = std::string("r").append(std::to_string(k < 10 ? k : 19 - k));
        if (k < 10) make_dir(d);
        make(d + "/n" + std::to_string(k), d);
        round.push_back(d + "/n" + std::to_string(k));
    }
    const std::pair<std::vector<std::string>, size_t> cases[] = {  // arguments, entries they give
        // a missing name, repeated ones, letter-case variants, a wildcard, another directory between
        {{"c", "d", "missing", "e", "f", "c", "g", "h", "A", "a?", "b", "sub/x", "sub/X", "ab", "H"}, 14},
        {in_turn, 12},
        {round, 20},
    };
    for (const auto& [arguments, entries] : cases) {
        std::vector<std::string> expected;  // directory string and name of each entry
        std::vector<std::pair<dev_t, ino_t>> files;
        for (const std::string& argument : arguments) {
            const size_t slash = argument.rfind('/');
            const std::string dir = slash == std::string::npos ? "" : argument.substr(0, slash);
            const std::string pattern = argument.substr(slash + 1);
            DIR* listing = opendir(dir.empty() ? "." : dir.c_str());
            ASSERT_NE(listing, nullptr) << argument;
            for (const dirent* d; (d = readdir(listing)) != nullptr;) {
                const std::string name = d->d_name;
                struct stat st;
                if (name == "." || name == ".." || !match_wildcard(name.c_str(), pattern.c_str())) continue;
                ASSERT_EQ(stat((dir.empty() ? name : dir + "/" + name).c_str(), &st), 0);
                if (!S_ISREG(st.st_mode) || std::count(files.begin(), files.end(), std::pair{st.st_dev, st.st_ino})) {
                    continue;
                }
                files.emplace_back(st.st_dev, st.st_ino);  // met again: passed over
                expected.push_back(dir + ":" + name);
            }
            closedir(listing);
        }
        ASSERT_EQ(expected.size(), entries) << arguments[0];
        const auto table = [] {
            std::vector<std::string> entries;
            for (int32_t i = 0; i < entry_count; i++) {
                entries.push_back(std::string(name_buffer + file_table[i].dir_offset) + ":" +
                                  (name_buffer + file_table[i].name_offset));
            }
            return entries;
        };
        std::vector<char*> argv;
        std::string list;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
            list += argument + "\n";
        }
        init_file_table();
        gather_specifications(static_cast<int>(argv.size()), argv.data(), 0);
        EXPECT_EQ(table(), expected) << arguments[0];
        init_file_table();
        write_file("list", list);
        gather_list_file("list");
        EXPECT_EQ(table(), expected) << arguments[0];
    }
}

TEST_F(Gathering, OnlyRegularFilesAndDirectoriesAreGathered) {
    make_dir("t");
    make("t/file");
    ASSERT_TRUE(make_fifo_and_socket("t/fifo", "t/socket"));
    ASSERT_TRUE(make_fifo_and_socket("fifo", "socket"));
    ASSERT_EQ(symlink("fifo", "t/link"), 0);
    for (bool with_r : {false, true}) {
        recurse = with_r;
        init_file_table();
        for (const char* arg : {"fifo", "socket", "/dev/null", "/dev/zero", "t/link"}) {
            EXPECT_EQ(gathered(arg), (Names{})) << arg;
        }
        EXPECT_EQ(gathered("t/*"), (Names{with_r ? "t/file" : "file"}));
    }
    init_file_table();
    gather_files("t");
    expand_all();
    EXPECT_EQ(stored(), (Names{"t", "t/file"}));
}

TEST_F(Gathering, OnlyARegularFileIsOpened) {
    make("file", "data");
    make_dir("dir");
    gather_files("file");
    ASSERT_EQ(entry_count, 1);
    bool not_regular = true;
    FILE* f = open_regular_file("file", &not_regular);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(not_regular);
    char buffer[8] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 4u);  // an ordinary, blocking read
    EXPECT_EQ(std::string(buffer), "data");
    std::fclose(f);
    // Replaced by a FIFO after gathering: refused at once instead of waiting for a writer.
    ASSERT_EQ(unlink("file"), 0);
    ASSERT_TRUE(make_fifo_and_socket("file", "socket"));
    for (const char* path : {"file", "socket", "dir", "/dev/null", "missing"}) {
        errno = 0;
        EXPECT_EQ(open_regular_file(path, &not_regular), nullptr) << path;
        // Only what is there is "not a regular file"; a name that is gone is not found.
        EXPECT_EQ(not_regular, std::string(path) != "missing") << path;
        if (!not_regular) {
            EXPECT_EQ(errno, ENOENT);
        }
    }
}

TEST_F(Gathering, EntriesWithoutStatusArePassedOver) {
    make("file");
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    ASSERT_EQ(symlink("loop", "loop"), 0);
    make_dir("d");
    make("d/inner");
    ASSERT_EQ(symlink("nowhere", "d/dangling"), 0);
    ASSERT_EQ(symlink("loop", "d/loop"), 0);
    for (bool with_r : {false, true}) {
        recurse = with_r;
        init_file_table();
        EXPECT_EQ(gathered("*"), with_r ? (Names{"d", "file"}) : (Names{"file"})) << with_r;
        EXPECT_EQ(gathered("dangling"), (Names{})) << with_r;
        EXPECT_EQ(gathered("d/*"), (Names{with_r ? "d/inner" : "inner"})) << with_r;
    }
    init_file_table();
    gather_files("d");
    expand_all();
    EXPECT_EQ(stored(), (Names{"d", "d/inner"}));
    recurse = 1;
    init_file_table();
    EXPECT_EQ(gathered("d/.*"), (Names{}));  // "." and ".." are never gathered
}

TEST_F(Gathering, ADirectoryThatCannotBeSearchedEndsTheRun) {
    if (geteuid() == 0) GTEST_SKIP() << "root searches every directory";
    make_dir("d");
    make("d/f");
    ASSERT_EQ(chmod("d", 0600), 0);  // listed, but no status of what is in it, "." and ".." too
    recurse = 1;
    EXPECT_EXIT(
        {
            msg_stream = stderr;
            gather_files("d/*");
        },
        ::testing::ExitedWithCode(1), "^Error: d/f could not be read: Permission denied\n$");
    EXPECT_EQ(gathered("d/.*"), (Names{}));  // "." and ".." are left out before any status
    ASSERT_EQ(chmod("d", 0755), 0);
}

TEST_F(Gathering, TheArchiveItselfIsNeverGathered) {
    make("out.zip");
    make("keep");
    make_dir("d");
    make("d/inner.zip");
    make("d/other");
    struct stat st;
    ASSERT_EQ(stat("out.zip", &st), 0);
    exclude_file_identity(st.st_dev, st.st_ino);
    EXPECT_EQ(gathered("*"), (Names{"keep"}));
    ASSERT_EQ(stat("d/inner.zip", &st), 0);
    exclude_file_identity(st.st_dev, st.st_ino);
    recurse = 1;
    init_file_table();
    exclude_file_identity(st.st_dev, st.st_ino);
    gather_files("d");
    expand_all();
    EXPECT_EQ(stored(), (Names{"d", "d/other"}));
}

TEST_F(Gathering, EachDirectoryIsExpandedOnceByItsFirstPath) {
    make_dir("top");
    make("top/g");
    make_dir("top/d");
    make("top/d/f");
    ASSERT_EQ(symlink(".", "top/d/self"), 0);
    ASSERT_EQ(symlink("..", "top/d/up"), 0);
    // Ten directories, each with a file and links to the other nine.
    make_dir("clique");
    for (int a = 0; a < 10; a++) {
        const std::string here = "clique/" + std::to_string(a);
        make_dir(here);
        make(here + "/f");
        for (int b = 0; b < 10; b++) {
            const std::string link = here + "/to" + std::to_string(b);
            if (b == a) continue;
            ASSERT_EQ(symlink(("../" + std::to_string(b)).c_str(), link.c_str()), 0);
        }
    }
    recurse = 1;
    struct Case {
        const char* from;  // the directory gathered in
        std::vector<const char*> arguments;
        size_t entries;  // all gathered, directories passed over included
        Names files;     // the stored names of the files
    };
    Names clique_files;
    for (int a = 0; a < 10; a++) clique_files.push_back("clique/" + std::to_string(a) + "/f");
    const Case cases[] = {
        {".", {"top"}, 6, {"top/d/f", "top/g"}},
        {".", {"top", "top/d"}, 7, {"top/d/f", "top/g"}},  // top/d given again: its second path
        {".", {"clique"}, 1 + 10 + 10 + 90, clique_files},
        // A specification that takes every name of a directory expands it, so a link back to it
        // is passed over: top/d/self under "top/d/*", top/d/up under "*" in top.
        {".", {"top/d/*"}, 5, {"top/d/f", "top/d/up/g"}},
        {"top", {"*"}, 5, {"d/f", "g"}},
        // One that takes only some names does not: top is still expanded by its entry.
        {".", {"top/d", "top"}, 7, {"top/d/f", "top/g"}},
    };
    for (const Case& c : cases) {
        InDirectory in_from(dir_.path() + "/" + c.from);
        ASSERT_TRUE(in_from.entered());
        init_file_table();
        for (const char* a : c.arguments) gather_files(a);
        expand_all();
        EXPECT_EQ(static_cast<size_t>(entry_count), c.entries) << c.arguments[0];
        EXPECT_EQ(stored_files(), c.files) << c.arguments[0];
    }
}

TEST_F(Gathering, ADirectoryFoundOnDiskIsReadUnderItsOwnName) {
    // Only a specification reads '\\' as '/' for opening: on disk, "a\\b" is a name, not a/b. The
    // stored name takes it for a separator all the same, as every reader does.
    make_dir("d");
    make_dir("d/a\\b");
    make("d/a\\b/f");
    make_dir("d/a");
    make_dir("d/a/b");
    make("d/a/b/g");
    recurse = 1;
    gather_files("d");
    expand_all();
    EXPECT_EQ(stored(), (Names{"d", "d/a", "d/a/b", "d/a/b", "d/a/b/f", "d/a/b/g"}));
    Names opened;
    char path[path_buffer_size];
    for (int32_t i = 0; i < entry_count; i++) {
        entry_file_path(path, i);
        opened.push_back(path);
    }
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (Names{"d", "d/a", "d/a/b", "d/a/b/g", "d/a\\b", "d/a\\b/f"}));
    init_file_table();
    gather_files("d\\a\\b");
    expand_all();
    EXPECT_EQ(stored(), (Names{"d/a/b", "d/a/b/g"}));
}

// Builds nested directories of 250-byte names below the current directory, whose path has
// exactly 16 * 251 - 1 = 4015 bytes; returns that path.
std::string make_deep_directory() {
    const std::string part(250, 'd');
    std::string path;
    for (int k = 0; k < 16; k++) {
        path += (k ? "/" : "") + part;
        if (mkdir(path.c_str(), 0755) != 0) ADD_FAILURE() << "deep";
    }
    return path;
}

// Creates a file in the deep directory from inside it (its path may be too long to open).
void make_deep(const std::string& deep, const std::string& name) {
    InDirectory in_deep(deep);
    ASSERT_TRUE(in_deep.entered());
    write_file(name, "x");
}

TEST_F(Gathering, PathsThatWouldNotFitEndTheRun) {
    const std::string deep = make_deep_directory();
    make_deep(deep, std::string(79, 'p'));  // path of 4095 bytes: fits
    gather_files((deep + "/p*").c_str());
    EXPECT_EQ(entry_count, 1);
    make_deep(deep, std::string(80, 'q'));  // path of 4096 bytes: does not
    EXPECT_EXIT(
        {
            msg_stream = stderr;
            gather_files((deep + "/q*").c_str());
        },
        ::testing::ExitedWithCode(1), "^Error: path too long \\(over 4095 bytes\\): [d/]+/q+\n$");
    // With -r the stored name is the path, which must leave room in a central directory entry.
    recurse = 1;
    EXPECT_EXIT(
        {
            msg_stream = stderr;
            gather_files((deep + "/p*").c_str());
        },
        ::testing::ExitedWithCode(1), "^Error: name too long to store \\(over 4082 bytes\\): [d/]+/p+\n$");
    make_deep(deep, std::string(66, 's'));  // 4082 bytes: stored
    EXPECT_EQ(gathered((deep + "/s*").c_str()).size(), 1u);
}

TEST_F(Gathering, FilesOf2GiBAndTooManyFilesEndTheRun) {
    // The largest file a pass can feed is gathered; one byte more is refused.
    const int fd = ::open("big", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, max_pass_bytes), 0);
    gather_files("big");
    ASSERT_EQ(entry_count, 1);
    EXPECT_EQ(file_table[0].uncompressed_size, 2147483389);
    for (off_t size : {static_cast<off_t>(max_pass_bytes) + 1, static_cast<off_t>(INT32_MAX) + 1}) {
        ASSERT_EQ(ftruncate(fd, size), 0);
        EXPECT_EXIT(
            {
                msg_stream = stderr;
                init_file_table();  // a new table: in the old one it is the same file again
                gather_files("big");
            },
            ::testing::ExitedWithCode(1), "^Error: big is too large \\(over 2147483389 bytes\\)\n$");
    }
    ::close(fd);
    ASSERT_EQ(unlink("big"), 0);

    // 65,535 files under as many stored names: 256 files, reached with -r through 256 links to
    // their directory.
    make_dir("many");
    for (int k = 0; k < 256; k++) {
        make("many/" + std::to_string(k));
        ASSERT_EQ(symlink("many", ("link" + std::to_string(k)).c_str()), 0);
    }
    recurse = 1;
    init_file_table();
    for (int k = 0; k < 255; k++) gather_files(("link" + std::to_string(k) + "/*").c_str());
    for (int k = 0; k < 255; k++) gather_files(("link255/" + std::to_string(k)).c_str());
    EXPECT_EQ(entry_count, 65535);
    EXPECT_EXIT(
        {
            msg_stream = stderr;
            gather_files("link255/255");
        },
        ::testing::ExitedWithCode(1), "^Error: too many files \\(an archive holds at most 65535\\)\n$");
}

}  // namespace
