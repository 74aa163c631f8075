// The built program end to end, in temporary directories: console texts byte for byte, exit
// statuses, what is left on disk, and every archive read back by unzip -t and Python's zipfile.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_util.h"

namespace {

const char* const zip_checker = R"(import os, sys, time, zipfile
zf = zipfile.ZipFile(sys.argv[1])
print("bad", zf.testzip())
for info in zf.infolist():
    data = zf.read(info)
    path = os.path.join(sys.argv[2], info.filename)
    with open(path, "rb") as f:
        same = f.read() == data
    lt = time.localtime(os.stat(path).st_mtime)
    when = (lt.tm_year, lt.tm_mon, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec // 2 * 2)
    if lt.tm_year < 1980:
        when = (1980, 1, 1, 0, 0, 0)
    print(info.filename, info.file_size, info.compress_size, info.compress_type, info.flag_bits,
          int(same), int(info.date_time == when), sep="\t")
)";

struct Member {
    std::string name;
    long size, compressed;
    int method, flags;
    bool same, time_ok;
};

// Reads the archive with Python's zipfile (CRCs checked by testzip, bytes compared with the
// files under base) and returns its members in archive order.
std::vector<Member> read_zip(const TempDir& dir, const std::string& archive, const std::string& base) {
    write_file(dir / "check.py", zip_checker);
    RunResult r = run_command(dir.path(), "python3 check.py " + shell_quote(archive) + " " + shell_quote(base));
    EXPECT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "bad None");
    std::vector<Member> members;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        Member m;
        std::string field;
        std::getline(f, m.name, '\t');
        int same = 0, time_ok = 0;
        f >> m.size >> m.compressed >> m.method >> m.flags >> same >> time_ok;
        m.same = same;
        m.time_ok = time_ok;
        members.push_back(m);
    }
    return members;
}

void expect_unzip_ok(const TempDir& dir, const std::string& archive) {
    RunResult r = run_command(dir.path(), "unzip -t " + shell_quote(archive) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("No errors detected"), std::string::npos) << r.out;
}

std::vector<std::string> names_of(const std::vector<Member>& members) {
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(m.name);
    return names;
}

void set_mtime(const std::string& path, time_t when) {
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

std::string stored_line(long size) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "DEflating %s", std::string(10, '\b').c_str());
    std::string s = buf;
    std::snprintf(buf, sizeof buf, "Stored :( %9ld/%9ld bytes ( 0%%)  ", size, size);
    return s + buf;
}

std::string totals(long archive, long sum) {
    char buf[128];
    const long pct = sum == 0 ? 0 : 100 - archive * 100 / sum;
    std::snprintf(buf, sizeof buf, "      Total (including headers): %9ld/%9ld bytes (%2ld%%)\n", archive, sum, pct);
    return buf;
}

long file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Creates the file at path as a sparse file of size bytes; 0 on success.
int truncate_new(const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    const int r = ftruncate(fd, size);
    ::close(fd);
    return r;
}

// Runs qarn with args in dir and answers its overwrite question (so an archive must exist)
// only after the shell command `meanwhile` has run: the files have been gathered by then, so
// this changes them between gathering and their members.
RunResult run_qarn_changing_files(const TempDir& dir, const std::vector<std::string>& args,
                                  const std::string& meanwhile) {
    TempDir scratch;
    const std::string log = shell_quote(scratch / "log");
    std::string command = "{ n=0; until grep -q Overwrite " + log;
    command += " || [ $n -ge 3000 ]; do sleep 0.01; n=$((n+1)); done; " + meanwhile + "; printf y; } | ";
    command += shell_quote(QARN_BINARY);
    for (const auto& a : args) command.append(" ").append(shell_quote(a));
    command.append(" >").append(log).append("; status=$?; cat ").append(log).append("; exit $status");
    return run_command(dir.path(), command);
}

TEST(Cli, UsageAndMissingNames) {
    TempDir dir;
    RunResult r = run_qarn(dir.path(), {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("QARN [options] [.ZIP file] [@file or filespec...]              by Dov Eskelund\n", 0), 0u);
    // The date is the program's compile date, which this test's own may not be (a build that
    // passes midnight, or one that rebuilt only the test): its form is checked.
    const std::string example = "\nExample: \"qarn save *\" will compress the current directory into save.zip\n"
                                "Dov's official web site: http://www.qarn-archiver.example            Compiled: ";
    const size_t at = r.out.find(example);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string date = r.out.substr(at + example.size(), 12);  // "Mmm dd yyyy\n", day space-padded
    const std::vector<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto digits = [&](size_t from, size_t n) {
        return std::all_of(date.begin() + from, date.begin() + from + n, [](char c) { return c >= '0' && c <= '9'; });
    };
    EXPECT_TRUE(date.size() == 12 && std::count(months.begin(), months.end(), date.substr(0, 3)) == 1 && date[3] == ' ' &&
                (date[4] == ' ' || digits(4, 1)) && digits(5, 1) && date[6] == ' ' && digits(7, 4) && date[11] == '\n')
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 16);

    r = run_qarn(dir.path(), {"-v", "-s4", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Need a .ZIP filename!\n");

    write_file(dir / "out.zip", "old");
    for (const auto& args : std::vector<std::vector<std::string>>{{"out", "nomatch*"},
                                                                  {"-y", "out", "@nolist"},
                                                                  {"out", "-r"}}) {
        r = run_qarn(dir.path(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "No files found\n");
    }
    EXPECT_TRUE(read_file(dir / "out.zip") == "old");  // untouched
    RunResult listing = run_command(dir.path(), "ls -A");
    EXPECT_EQ(listing.out, "out.zip\n");
}

TEST(Cli, StoredArchiveIsReadBackExactly) {
    TempDir dir;
    const std::string text = "The quick brown fox jumps over the lazy dog\n";
    const std::string noise = random_bytes(200000, 17);
    write_file(dir / "a.txt", text);
    write_file(dir / "empty", "");
    write_file(dir / "noise.bin", noise);
    set_mtime(dir / "a.txt", 1426752943);  // odd second: stored in 2-second steps
    set_mtime(dir / "empty", 157766400);   // 1975: clamped to 1980-01-01

    RunResult r = run_qarn(dir.path(), {"-s4", "Out", "a.txt", "empty", "noise.bin"});
    EXPECT_EQ(r.status, 0);
    const long size = file_size(dir / "Out.zip");
    const long sum = static_cast<long>(text.size() + noise.size());
    EXPECT_EQ(size, 3 * (30 + 46) + 2 * 5 + 2 * 9 + 2 * 5 + sum + 22);
    EXPECT_EQ(r.out, "Creating ZIP: Out.zip\n"
                     "  Adding: a.txt        " + stored_line(44) + "\n"
                     "  Adding: empty        " + stored_line(0) + "\n"
                     "  Adding: noise.bin    " + stored_line(200000) + "\n" + totals(size, sum));
    expect_unzip_ok(dir, "Out.zip");
    const auto members = read_zip(dir, "Out.zip", dir.path());
    ASSERT_EQ(names_of(members), (std::vector<std::string>{"a.txt", "empty", "noise.bin"}));
    for (const Member& m : members) {
        EXPECT_TRUE(m.same) << m.name;
        EXPECT_TRUE(m.time_ok) << m.name;
        EXPECT_EQ(m.method, 0);
        EXPECT_EQ(m.flags, 0);
        EXPECT_EQ(m.size, m.compressed);
    }
}

TEST(Cli, OneMemberArchiveHasTheExactSize) {
    TempDir dir;
    for (const size_t s : {0u, 1u, 65536u, 65537u, 1048576u + 3}) {
        const std::string name = "member" + std::to_string(s);
        write_file(dir / name, random_bytes(s, static_cast<unsigned>(s)));
        RunResult r = run_qarn(dir.path(), {"-s4", "-y", "one", name});
        EXPECT_EQ(r.status, 0) << s;
        const long size = static_cast<long>(30 + name.size() + s + 46 + name.size() + 22);
        EXPECT_EQ(file_size(dir / "one.zip"), size);
        // An empty input gives 0%, never a division by zero.
        EXPECT_EQ(r.out.substr(r.out.rfind("      Total")), totals(size, static_cast<long>(s))) << s;
        const auto members = read_zip(dir, "one.zip", dir.path());
        ASSERT_EQ(members.size(), 1u);
        EXPECT_TRUE(members[0].same) << s;
        expect_unzip_ok(dir, "one.zip");
    }
}

// Every failure after gathering, and the errors that come before: the old archive is unchanged
// and nothing else is left in the directory.
TEST(Cli, AFailedRunLeavesTheOldArchive) {
    const std::string question = "out.zip already exists. Overwrite? (y/n)\n";
    const std::string begun = "Creating ZIP: out.zip\n  Adding: a            " + stored_line(5) + "\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string meanwhile;  // a shell command run after gathering (at the question)
        std::string limit;      // a shell command run before qarn
        std::string out;
    };
    const Case cases[] = {
        {"too large, at gathering", {"-s4", "-y", "out", "a", "big"}, "", "",
         "Error: big is too large (over 2147483389 bytes)\n"},
        {"too large, inside -r", {"-s4", "-y", "-r", "out", "a", "deep"}, "", "",
         begun + "Error: deep/big is too large (over 2147483389 bytes)\n"},
        {"gone", {"-s4", "out", "a", "b"}, "rm b", "",
         question + begun + "  Adding: b            DEflating Error: b not found\n"},
        {"gone, opened by its path", {"-s4", "out", "sub/x*"}, "rm sub/x", "",
         question + "Creating ZIP: out.zip\n  Adding: x            DEflating Error: sub/x not found\n"},
        {"a link loop in its place", {"-s4", "out", "a", "b"}, "rm b; ln -s b b", "",
         question + begun + "  Adding: b            DEflating Error: b could not be read: Too many levels of symbolic links\n"},
        {"shrank", {"-s4", "out", "a", "b"}, "printf 12 >b", "",
         question + begun + "  Adding: b            DEflating Error: b changed while it was being compressed\n"},
        {"shrank, deflated", {"out", "b"}, "printf 12 >b", "",
         question + "Creating ZIP: out.zip\n  Adding: b            DEflating Error: b changed while it was being compressed\n"},
        {"a directory in its place", {"-s4", "out", "a", "b"}, "rm b; mkdir b", "",
         question + begun + "  Adding: b            DEflating Error: b is not a regular file\n"},
        {"two files under one name", {"-s4", "-y", "out", "a", "sub/a"}, "", "",
         "Error: a and sub/a would both be stored as a\n"},
        {"a name too long for its directory", {"-s4", "-y", std::string(253, 'N'), "a"}, "", "",
         "Error: " + std::string(253, 'N') + ".ZIP could not be created: File name too long\n"},
        // 4 blocks of 512 bytes in sh: the write past 2,048 bytes fails as on a full disk.
        {"full", {"-s4", "-y", "out", "noise"}, "", "ulimit -f 4; ",
         "Creating ZIP: out.zip\n  Adding: noise        DEflating Error: out.zip could not be written: File too large\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "a", "first");
        write_file(dir / "b", "second");
        write_file(dir / "noise", random_bytes(100000, 3));
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        write_file(dir / "sub/x", "in sub");
        write_file(dir / "sub/a", "another a");
        ASSERT_EQ(mkdir((dir / "deep").c_str(), 0755), 0);
        ASSERT_EQ(truncate_new(dir / "big", 2147483390), 0);
        ASSERT_EQ(truncate_new(dir / "deep/big", 2147483390), 0);
        write_file(dir / "out.zip", "old");
        RunResult r;
        if (!c.meanwhile.empty()) {
            r = run_qarn_changing_files(dir, c.args, c.meanwhile);
        } else {
            std::string command = c.limit + shell_quote(QARN_BINARY);
            for (const auto& a : c.args) command.append(" ").append(shell_quote(a));
            r = run_command(dir.path(), command);
        }
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_TRUE(read_file(dir / "out.zip") == "old") << c.what;
        std::vector<std::string> left = list_directory(dir.path());
        std::erase(left, "b");  // removed on purpose in some cases
        EXPECT_EQ(left, (std::vector<std::string>{"a", "big", "deep", "noise", "out.zip", "sub"})) << c.what;
    }
}

TEST(Cli, QuietPrintsNothingAndReplacesWithoutAsking) {
    TempDir dir;
    write_file(dir / "a", "abc");
    write_file(dir / "out.zip", "old archive");
    RunResult r = run_qarn(dir.path(), {"-q", "-s4", "out", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(names_of(read_zip(dir, "out.zip", dir.path())), std::vector<std::string>{"a"});
    // A file too large, met after the archive was begun.
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(truncate_new(dir / "sub/big", 2147483390), 0);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-q", "-s4", "-r", "out", "a", "sub"}, {"-q", "x", "nothing*"}, {"-q"}, {"-q", "-s4"}}) {
        r = run_qarn(dir.path(), args);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(names_of(read_zip(dir, "out.zip", dir.path())), std::vector<std::string>{"a"});
    EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{"a", "check.py", "out.zip", "sub"}));
}

TEST(Cli, RecursionOrderNamesAndTotals) {
    TempDir dir;
    for (const char* d : {"tree", "tree/sub", "tree/sub/deeper", "tree/.hidden", "tree/empty"}) {
        ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
    }
    write_file(dir / "tree/top.txt", "top");
    write_file(dir / "tree/sub/s1", random_bytes(70000, 1));
    write_file(dir / "tree/sub/deeper/d1", "deep");
    write_file(dir / "tree/.hidden/h", "hidden");
    write_file(dir / "tree/big", random_bytes(2500000, 2));

    RunResult r = run_qarn(dir.path(), {"-s4", "-r", "out", "tree"});
    ASSERT_EQ(r.status, 0) << r.out;
    expect_unzip_ok(dir, "out.zip");
    const auto members = read_zip(dir, "out.zip", dir.path());
    std::vector<std::string> names = names_of(members);
    ASSERT_EQ(names.size(), 5u);
    for (const Member& m : members) EXPECT_TRUE(m.same && m.time_ok) << m.name;
    // Breadth-first: everything directly in tree before anything deeper.
    auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(pos("tree/top.txt"), pos("tree/sub/s1"));
    EXPECT_LT(pos("tree/big"), pos("tree/.hidden/h"));
    EXPECT_LT(pos("tree/sub/s1"), pos("tree/sub/deeper/d1"));
    EXPECT_EQ(pos("tree/sub/deeper/d1"), 4);
    // The totals count the directories' own sizes too.
    long sum = 3 + 70000 + 4 + 6 + 2500000;
    for (const char* d : {"tree", "tree/sub", "tree/sub/deeper", "tree/.hidden", "tree/empty"}) sum += file_size(dir / d);
    const std::string last = r.out.substr(r.out.rfind("      Total"));
    EXPECT_EQ(last, totals(file_size(dir / "out.zip"), sum));
    EXPECT_NE(r.out.find("  Adding: tree/top.txt DEflating "), std::string::npos);

    // Without -r the directory is passed over; with -r a directory alone gives an empty archive.
    r = run_qarn(dir.path(), {"-s4", "-y", "out", "tree/*"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_zip(dir, "out.zip", dir.path() + "/tree").size(), 2u);
    r = run_qarn(dir.path(), {"-s4", "-y", "-r", "out", "tree/empty"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file_size(dir / "out.zip"), 22);
    EXPECT_EQ(r.out, "Creating ZIP: out.zip\n" + totals(22, file_size(dir / "tree/empty")));
}

// Lists the archive's names, extracts it with Python's zipfile into a fresh directory and lists
// what came out there ("path: content"), in sorted order.
std::vector<std::string> names_and_extracted(const TempDir& dir, const std::string& archive) {
    write_file(dir / "extract.py", R"(import os, sys, tempfile, zipfile
zf = zipfile.ZipFile(sys.argv[1])
for info in zf.infolist():
    print(info.filename)
dest = tempfile.mkdtemp()
zf.extractall(dest)
found = []
for root, dirs, files in os.walk(dest):
    for f in files:
        path = os.path.join(root, f)
        with open(path, "rb") as data:
            found.append(os.path.relpath(path, dest) + ": " + data.read().decode())
print("\n".join(sorted(found)))
)");
    RunResult r = run_command(dir.path(), "python3 extract.py " + shell_quote(archive));
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each member's content is its file's path, so what extraction made shows which file each
// name was read from. A '\\' in a name on disk separates in the stored name, as readers take it.
TEST(Cli, StoredNamesNeverLeaveTheExtractionDirectory) {
    TempDir dir;
    for (const char* d : {"o", "w", "w/sub", "w/a\\b"}) ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
    for (const char* f : {"o/s.txt", "w/x", "w/...", "w/sub/y", "w/a\\b/f", "w/..\\up.txt",
                          "w/back\\..\\..\\evil.txt", "w/C:\\win.txt"}) {
        write_file(dir / f, f);
    }
    const std::string here = dir.path().substr(1);
    RunResult r = run_qarn(dir / "w", {"-s4", "-r", "out", "../o/s.txt", "./x", dir.path() + "/w/sub/y",
                                       "sub/../sub/./y", "...", "../w/sub", "*up.txt", "back*", "C*", "a?b"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  Adding: o/s.txt      DEflating "), std::string::npos) << r.out;
    const std::vector<std::string> expected = {
        // The names in the archive, in its order ...
        "o/s.txt", "x", here + "/w/sub/y", "sub/y", "...", "up.txt", "evil.txt", "win.txt", "w/sub/y", "a/b/f",
        // ... and what extraction made of them, sorted.
        "...: w/...", "a/b/f: w/a\\b/f", "evil.txt: w/back\\..\\..\\evil.txt", "o/s.txt: o/s.txt",
        "sub/y: w/sub/y", here + "/w/sub/y: w/sub/y", "up.txt: w/..\\up.txt", "w/sub/y: w/sub/y",
        "win.txt: w/C:\\win.txt", "x: w/x"};
    EXPECT_EQ(names_and_extracted(dir, "w/out.zip"), expected);
}

// The first entry of the root directory that satisfies wanted, or "" when there is none.
std::string root_entry(bool (*wanted)(const std::string& path)) {
    DIR* root = opendir("/");
    if (root == nullptr) return "";
    std::string found;
    for (const dirent* d = readdir(root); d != nullptr && found.empty(); d = readdir(root)) {
        const std::string name = d->d_name;
        if (name != "." && name != ".." && wanted("/" + name)) found = name;
    }
    closedir(root);
    return found;
}

bool readable_regular_file(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 1000000 &&
           ::access(path.c_str(), R_OK) == 0;
}

bool empty_directory(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return false;
    int names = 0;
    while (readdir(d) != nullptr) names++;
    closedir(d);
    return names == 2;
}

TEST(Cli, SlashAndOneNameIsLookedUpInTheRoot) {
    const std::string file = root_entry(readable_regular_file);
    const std::string empty = root_entry(empty_directory);
    if (file.empty() || empty.empty()) GTEST_SKIP() << "no small file or no empty directory in /";
    TempDir dir;
    write_file(dir / file, "the local file, not the root's");
    ASSERT_EQ(mkdir((dir / empty).c_str(), 0755), 0);
    write_file(dir / (empty + "/local"), "inside the local directory");

    RunResult r = run_qarn(dir.path(), {"-s4", "out", "/" + file});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto members = read_zip(dir, "out.zip", "/");
    ASSERT_EQ(names_of(members), std::vector<std::string>{file});
    EXPECT_TRUE(members[0].same);
    // With -r the root's directory is the one entered: empty, so the archive has no members.
    r = run_qarn(dir.path(), {"-s4", "-y", "-r", "out", "/" + empty});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(file_size(dir / "out.zip"), 22);
}

TEST(Cli, FifosSocketsAndDevicesArePassedOver) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
    write_file(dir / "t/file", "a regular file");
    ASSERT_TRUE(make_fifo_and_socket(dir / "t/fifo", dir / "t/socket"));
    ASSERT_TRUE(make_fifo_and_socket(dir / "fifo", dir / "socket"));
    // A hang would end at the time limit with status 124.
    const std::string qarn = "timeout 60 " + shell_quote(QARN_BINARY);
    RunResult r = run_command(dir.path(), qarn + " -s4 -r out t fifo socket /dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(names_of(read_zip(dir, "out.zip", dir.path())), std::vector<std::string>{"t/file"});
    r = run_command(dir.path(), qarn + " -s4 -y out t/* fifo");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(names_of(read_zip(dir, "out.zip", dir.path() + "/t")), std::vector<std::string>{"file"});
    r = run_command(dir.path(), qarn + " -s4 -y out /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "No files found\n");
}

TEST(Cli, UTF8NamesAreReadBackExactly) {
    TempDir dir;
    const std::vector<std::string> names = {"h\xc3\xa9llo.txt", "h\xe9llo.bin", "plain.txt"};
    std::string contents;
    for (int k = 0; k < 50; k++) contents += "contents, long enough to be deflated ";
    for (const auto& name : names) write_file(dir / name, contents + name);
    // The name as a reader gives it (UTF-8 under bit 11, else code page 437), back in bytes.
    write_file(dir / "names.py", R"(import sys, zipfile
zf = zipfile.ZipFile(sys.argv[1])
print(zf.testzip())
for info in zf.infolist():
    utf8 = info.flag_bits & 0x800
    name = info.filename.encode("utf-8" if utf8 else "cp437")
    with open(name, "rb") as f:
        same = f.read() == zf.read(info)
    print(name.hex(), info.flag_bits, int(same))
)");
    for (const char* strategy : {"-s4", "-s0"}) {
        RunResult r = run_qarn(dir.path(), {strategy, "-y", "out", names[0], names[1], names[2]});
        ASSERT_EQ(r.status, 0) << r.out;
        expect_unzip_ok(dir, "out.zip");
        r = run_command(dir.path(), "python3 names.py out.zip");
        ASSERT_EQ(r.status, 0) << r.out;
        std::string expected = "None\n";
        const int deflate = std::string(strategy) == "-s0" ? 2 : 0;
        for (size_t k = 0; k < names.size(); k++) {
            std::string hex;
            for (unsigned char c : names[k]) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", c);
                hex += two;
            }
            // Only the valid UTF-8 name beyond ASCII gets bit 11 (2048).
            expected += hex + " " + std::to_string((k == 0 ? 2048 : 0) + deflate) + " 1\n";
        }
        EXPECT_EQ(r.out, expected) << strategy;
        // Info-ZIP's unzip makes each name's own bytes, in the C locale too.
        const std::string out = dir / strategy;
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        r = run_command(out, "LC_ALL=C unzip -q ../out.zip 2>&1");
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(list_directory(out), sorted) << strategy;
        for (const auto& name : names) EXPECT_EQ(read_file(out + "/" + name), contents + name) << strategy;
    }
}

TEST(Cli, ListFilesAndOptionsAmongSpecifications) {
    TempDir dir;
    write_file(dir / "one", "1");
    write_file(dir / "two", "22");
    write_file(dir / "-v", "a file named like an option");
    write_file(dir / "list", "one\n\n  two\r\n");
    RunResult r = run_qarn(dir.path(), {"-s4", "out", "@list", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(names_of(read_zip(dir, "out.zip", dir.path())), (std::vector<std::string>{"one", "two", "-v"}));
    // -v after the name took effect too: verbose texts and the run's time.
    EXPECT_NE(r.out.find("  Adding: one          DEflating \n    Stored :(       1 bytes (0%) \n"), std::string::npos)
        << r.out;
    const size_t took = r.out.rfind("%)\nTook ");
    ASSERT_NE(took, std::string::npos) << r.out;
    const std::string tics = r.out.substr(took + 8);
    ASSERT_GT(tics.size(), 8u);
    EXPECT_EQ(tics.substr(tics.size() - 7), " tics\n\n");
    EXPECT_EQ(tics.substr(0, tics.size() - 7).find_first_not_of("0123456789"), std::string::npos) << tics;
}

TEST(Cli, ListFromAPipeIsReadToItsEnd) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    write_file(dir / "b.txt", "bb");
    write_file(dir / "b", "not this one");
    // Two writes, the second one later, with a name cut between them.
    const std::string qarn = shell_quote(QARN_BINARY);
    RunResult r = run_command(dir.path(), "(printf 'a.txt\\nb'; sleep 0.3; printf '.txt\\n') | " + qarn +
                                              " -s4 -y out @/dev/stdin");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(names_of(read_zip(dir, "out.zip", dir.path())), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(Cli, ArchiveIsNeverItsOwnInput) {
    TempDir dir;
    write_file(dir / "a", "aaa");
    write_file(dir / "out.zip", "old");
    RunResult r = run_qarn(dir.path(), {"-s4", "-y", "out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(names_of(read_zip(dir, "out.zip", dir.path())), std::vector<std::string>{"a"});
    // A new archive inside a directory that is expanded later.
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    write_file(dir / "d/f", "fff");
    r = run_qarn(dir.path(), {"-s4", "-r", "d/inner", "d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(names_of(read_zip(dir, "d/inner.zip", dir.path())), std::vector<std::string>{"d/f"});
}

TEST(Cli, ArchiveNameThatIsNotARegularFileIsRefusedAtOnce) {
    TempDir dir;
    write_file(dir / "a", "aaa");
    ASSERT_EQ(mkfifo((dir / "f.zip").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir / "dir.d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/null", (dir / "null.zip").c_str()), 0);
    // Without -y: no question is asked, and the FIFO's existence test cannot block (a hang
    // would end at the time limit with status 124).
    const std::string qarn = "timeout 60 " + shell_quote(QARN_BINARY);
    for (const char* name : {"f", "dir.d", "null"}) {
        RunResult r = run_command(dir.path(), qarn + " -s4 " + name + " a", "y");
        EXPECT_EQ(r.status, 1) << name;
        const std::string shown = std::string(name) + (std::strchr(name, '.') ? "" : ".zip");
        EXPECT_EQ(r.out, "Error: " + shown + " is not a regular file\n") << name;
    }
    EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{"a", "dir.d", "f.zip", "null.zip"}));
    struct stat st;
    ASSERT_EQ(lstat((dir / "f.zip").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // No file can be created where the archive is to be.
    RunResult r = run_qarn(dir.path(), {"-s4", "-y", "missing/out", "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: missing/out.zip could not be created: No such file or directory\n");
    // A name that has become a directory by the end: the rename fails, and the written file goes.
    // The totals (of the 103 bytes written) are out before the rename.
    write_file(dir / "late.zip", "old");
    r = run_qarn_changing_files(dir, {"-s4", "late", "a"}, "rm late.zip; mkdir late.zip");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "late.zip already exists. Overwrite? (y/n)\nCreating ZIP: late.zip\n"
                     "  Adding: a            " + stored_line(3) + "\n" + totals(103, 3) +
                     "Error: late.zip could not be replaced: Is a directory\n");
    EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{"a", "dir.d", "f.zip", "late.zip", "null.zip"}));
}

TEST(Cli, AReplacedArchiveKeepsItsModeAndItsLinks) {
    TempDir dir;
    write_file(dir / "a", "aaa");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    write_file(dir / "sub/target.zip", "old");
    ASSERT_EQ(chmod((dir / "sub/target.zip").c_str(), 0604), 0);
    ASSERT_EQ(symlink("sub/target.zip", (dir / "link.zip").c_str()), 0);
    ASSERT_EQ(symlink("link.zip", (dir / "chain.zip").c_str()), 0);
    ASSERT_EQ(symlink("sub/new.zip", (dir / "dangling.zip").c_str()), 0);
    write_file(dir / "plain.zip", "old");
    ASSERT_EQ(chmod((dir / "plain.zip").c_str(), 0640), 0);
    struct Case {
        const char* name;
        const char* written;  // the file that holds the new archive
        mode_t mode;
    };
    const Case cases[] = {
        {"plain", "plain.zip", 0640},
        {"link", "sub/target.zip", 0604},
        {"chain", "sub/target.zip", 0604},
        {"dangling", "sub/new.zip", 0640},  // a new file: 0666 less the umask
        {"fresh", "fresh.zip", 0640},
    };
    for (const Case& c : cases) {
        RunResult r = run_command(dir.path(), "umask 027; " + shell_quote(QARN_BINARY) + " -s4 -y " + c.name + " a");
        EXPECT_EQ(r.status, 0) << c.name << r.out;
        EXPECT_EQ(names_of(read_zip(dir, c.written, dir.path())), std::vector<std::string>{"a"}) << c.name;
        struct stat st;
        ASSERT_EQ(stat((dir / c.written).c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    }
    for (const auto& [link, points_to] : std::vector<std::pair<std::string, std::string>>{
             {"link.zip", "sub/target.zip"}, {"chain.zip", "link.zip"}, {"dangling.zip", "sub/new.zip"}}) {
        char target[64];
        const ssize_t n = readlink((dir / link).c_str(), target, sizeof target);
        ASSERT_GT(n, 0) << link;
        EXPECT_EQ(std::string(target, static_cast<size_t>(n)), points_to) << link;
    }
    EXPECT_EQ(list_directory(dir / "sub"), (std::vector<std::string>{"new.zip", "target.zip"}));
}

TEST(Cli, AReplacedArchiveKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    TempDir dir;
    write_file(dir / "a", "aaa");
    write_file(dir / "out.zip", "old");
    ASSERT_EQ(chown((dir / "out.zip").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir / "out.zip").c_str(), 0640), 0);
    RunResult r = run_qarn(dir.path(), {"-s4", "-y", "out", "a"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(names_of(read_zip(dir, "out.zip", dir.path())), std::vector<std::string>{"a"});
    struct stat st;
    ASSERT_EQ(stat((dir / "out.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The rename that replaces an archive asks only for the directory's permission. A file the user
// may not write, and another user's file in a sticky directory owned by someone else, are
// refused before any work, as an open for writing would refuse them. Root may replace anything,
// so these run as nobody (65534).
TEST(Cli, AFileTheUserMayNotReplaceIsRefusedAtOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "run as root, to give files to another user";
    if (run_command("/", "command -v setpriv").status != 0) GTEST_SKIP() << "no setpriv";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    write_file(dir / "a", "aaa");
    ASSERT_EQ(mkdir((dir / "own").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / "own").c_str(), 65534, 65534), 0);
    write_file(dir / "own/out.zip", "old");
    ASSERT_EQ(chown((dir / "own/out.zip").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir / "own/out.zip").c_str(), 0444), 0);
    ASSERT_EQ(mkdir((dir / "sticky").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
    write_file(dir / "sticky/out.zip", "old");
    ASSERT_EQ(chmod((dir / "sticky/out.zip").c_str(), 0666), 0);
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " + shell_quote(QARN_BINARY);
    for (const auto& [where, reason] : std::vector<std::pair<std::string, std::string>>{
             {"own", "Permission denied"}, {"sticky", "Operation not permitted"}}) {
        RunResult r = run_command(dir.path(), as_nobody + " -s4 -y " + where + "/out a");
        EXPECT_EQ(r.status, 1) << where;
        EXPECT_EQ(r.out, "Error: " + where + "/out.zip could not be created: " + reason + "\n");
        EXPECT_TRUE(read_file(dir / (where + "/out.zip")) == "old") << where;
        EXPECT_EQ(list_directory(dir / where), std::vector<std::string>{"out.zip"}) << where;
    }
}

// Runs each case "how when dir" given after the path of qarn: in dir, which holds an old
// out.zip, it makes the inputs, starts qarn -y out in/* and signals it as the temporary file
// appears ("created") or once qarn's first text has come ("running"); or it gives qarn a standard
// output whose reader is gone ("closed-pipe") or goes after one byte ("pipe-closed-early").
// dir.report gets qarn's status as Python gives it (-n: killed by n), or what kept the signal from
// being sent, then what qarn wrote.
// The standard output is a pipe that is not read until qarn has ended, and qarn has more text
// for it than the pipe and stdio's buffer can hold, so no run can end before its signal.
// qarn keeps a signal that it was started with ignored, so the signals it is sent start at
// their defaults whatever the test was started with.
const char* const signal_driver = R"(import ctypes, fcntl, os, random, resource, select, signal, struct, subprocess, sys
import tempfile
qarn, cases = sys.argv[1], sys.argv[2:]
root = os.getcwd()
everywhere = os.sched_getaffinity(0)
libc = ctypes.CDLL(None, use_errno=True)
env = dict(os.environ)
# A sanitizer would take the fault raised again for its own report: it leaves it alone here.
env["ASAN_OPTIONS"] = (env["ASAN_OPTIONS"] + ":" if env.get("ASAN_OPTIONS") else "") + "handle_segv=0"
name_length = 190  # each input's "  Adding: <name>" line is long, so few files fill the pipe
def defaults():
    for s in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM, signal.SIGPIPE, signal.SIGQUIT, signal.SIGUSR1,
              signal.SIGSEGV):
        signal.signal(s, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a fault raised again leaves no core file
def ready(fds):  # the bound is reached only by a broken run
    return select.select(fds, [], [], 300)[0]
def names_temporary_file(ino):
    data, found = os.read(ino, 65536), False
    while data:  # struct inotify_event: int wd; uint32_t mask, cookie, len; char name[len]
        length = struct.unpack_from("iIII", data)[3]
        found = found or data[16:16 + length].startswith(b".out.zip.qarn-")
        data = data[16 + length:]
    return found
def run(how, when):
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
    except OSError:
        pass  # a pipe of the default size only takes more files
    capacity = fcntl.fcntl(w, getattr(fcntl, "F_GETPIPE_SZ", 1032))
    os.mkdir("in")
    for k in range((capacity + 65536) // (len("  Adding: \n") + name_length) + 1):
        with open("in/%06d" % k + "x" * (name_length - 6), "wb") as f:
            f.write(b"x")
    ino = libc.inotify_init1(os.O_CLOEXEC)
    if ino < 0 or libc.inotify_add_watch(ino, b".", 0x100) < 0:  # IN_CREATE
        return "no inotify watch: " + os.strerror(ctypes.get_errno())
    if how == "closed-pipe":
        os.close(r)
        r = -1
    if when == "created":
        # On qarn's CPU the watcher's wake-up tends to stop qarn right as the file is created,
        # before it has noted that the file exists.
        os.sched_setaffinity(0, {random.choice(sorted(everywhere))})
    errors = tempfile.TemporaryFile()
    p = subprocess.Popen([qarn, "-y", "out", "in/*"], stdout=w, stderr=errors, preexec_fn=defaults, env=env)
    os.close(w)
    missed = None  # why no signal was sent
    if how == "pipe-closed-early":  # as "| head -c1": the first text is read, then the reader goes
        if not ready([r]) or not os.read(r, 1):
            missed = "no text"
        os.close(r)
        r = -1
    elif how != "closed-pipe":
        while when == "created" and missed is None:
            fds = ready([ino, r])
            if ino in fds and names_temporary_file(ino):
                break
            if r in fds:  # the file comes before any text, so r is at its end or holds an error
                missed = "no temporary file before qarn's text or end"
            elif not fds:
                missed = "no temporary file within 300 s"
        if when == "running" and (not ready([r]) or not os.read(r, 1)):
            missed = "no text"
        if missed is None:
            p.send_signal(getattr(signal, "SIG" + how))
    if missed is not None:
        p.kill()
    try:
        status = p.wait(timeout=300)
    except subprocess.TimeoutExpired:
        p.kill()
        status = "still running 300 s after the signal, then killed: %d" % p.wait()
    os.sched_setaffinity(0, everywhere)
    os.close(ino)
    report = [str(status) if missed is None else "%s, then killed: %d" % (missed, status)]
    errors.seek(0)
    report.append("standard error: " + errors.read().decode(errors="backslashreplace"))
    if r >= 0:
        text = b""
        while chunk := os.read(r, 65536):
            text += chunk
        os.close(r)
        report.append("standard output, %d bytes, ending: %s" % (len(text), ascii(text[-400:])))
    return "\n".join(report) + "\n"
for k in range(0, len(cases), 3):
    how, when, dir = cases[k:k + 3]
    os.chdir(os.path.join(root, dir))
    report = run(how, when)
    os.chdir(root)
    with open(dir + ".report", "w") as f:
        f.write(report)
)";

TEST(Cli, SignalsRemoveTheTemporaryFile) {
    struct Case {
        const char* how;
        int status;
        size_t left;  // temporary files left
    };
    const Case sent[] = {
        {"INT", 130, 0}, {"TERM", 143, 0}, {"HUP", 129, 0}, {"PIPE", 141, 0}, {"QUIT", 131, 0}, {"USR1", 138, 0},
        {"SEGV", -11, 0},  // a fault is raised again after the clean-up, so that it can dump core
        {"KILL", -9, 1},   // only the temporary file can be left, never a partial archive
    };
    const Case closed[] = {
        {"closed-pipe", 141, 0},
        // The totals are written before the rename: a failing status never comes with the archive
        // replaced.
        {"pipe-closed-early", 141, 0},
    };
    struct Run {
        Case c;
        const char* when;
    };
    std::vector<Run> runs;
    for (const Case& c : sent) {
        // A fault that lands between the file's creation and the program's note of it is the
        // one that nothing but the program's own hold keeps out; each run hits that window only
        // with some chance, so it is tried several times.
        const int tries = std::strcmp(c.how, "SEGV") == 0 ? 6 : 1;
        for (int k = 0; k < tries; k++) runs.push_back({c, "created"});
        runs.push_back({c, "running"});
    }
    for (const Case& c : closed) runs.push_back({c, "-"});
    TempDir root;
    write_file(root / "driver.py", signal_driver);  // not signal.py: that would hide the module
    std::string command = "python3 driver.py " + shell_quote(QARN_BINARY);
    for (size_t k = 0; k < runs.size(); k++) {
        ASSERT_EQ(mkdir((root / std::to_string(k)).c_str(), 0755), 0);
        write_file(root / (std::to_string(k) + "/out.zip"), "old");
        command += std::string(" ") + runs[k].c.how + " " + runs[k].when + " " + std::to_string(k);
    }
    RunResult r = run_command(root.path(), command + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> no_temporary_file = {"in", "out.zip"};
    for (size_t k = 0; k < runs.size(); k++) {
        const Run& run = runs[k];
        const std::string dir = std::to_string(k);
        const std::string report = read_file(root / (dir + ".report"));
        const std::string status = report.substr(0, report.find('\n'));
        const std::vector<std::string> names = list_directory(root / dir);
        std::string seen = std::string(run.c.how) + " " + run.when + ": " + report + "files left:";
        for (const std::string& name : names) seen += " " + name;
        if (std::strcmp(run.c.how, "pipe-closed-early") == 0 && status == "0") {
            // All of the text was in the pipe before its reader went: the run ended well, and
            // the archive is complete.
            EXPECT_EQ(names, no_temporary_file) << seen;
            expect_unzip_ok(root, dir + "/out.zip");
            const std::vector<Member> members = read_zip(root, dir + "/out.zip", root / (dir + "/in"));
            std::vector<std::string> stored = names_of(members);
            std::sort(stored.begin(), stored.end());
            EXPECT_EQ(stored, list_directory(root / (dir + "/in"))) << seen;
            for (const Member& m : members) EXPECT_TRUE(m.same) << m.name;
            continue;
        }
        EXPECT_EQ(status, std::to_string(run.c.status)) << seen;
        EXPECT_TRUE(read_file(root / (dir + "/out.zip")) == "old") << seen;
        if (run.c.left == 0) {
            EXPECT_EQ(names, no_temporary_file) << seen;
        } else {
            ASSERT_EQ(names.size(), 3u) << seen;
            EXPECT_EQ(names[0].rfind(".out.zip.qarn-", 0), 0u) << seen;
        }
    }
}

// Gathering passes over what has no status, reads directories found on disk under their own
// names, and expands every directory once.
TEST(Cli, OddEntriesAreGatheredSoundly) {
    struct Case {
        const char* what;
        std::string setup;  // shell commands in a fresh directory w
        std::vector<std::string> args;
        std::vector<std::string> members;  // sorted
    };
    // Ten directories c/0..c/9, each with a file f and links to the other nine.
    std::string clique = "mkdir c";
    std::vector<std::string> clique_files;
    for (int a = 0; a < 10; a++) {
        const std::string here = "c/" + std::to_string(a);
        clique += "; mkdir " + here + "; echo " + std::to_string(a) + " >" + here + "/f";
        for (int b = 0; b < 10; b++) {
            if (b != a) clique += "; ln -s ../" + std::to_string(b) + " " + here + "/" + std::to_string(b);
        }
        clique_files.push_back(here + "/f");
    }
    const Case cases[] = {
        {"dangling link under *", "echo x >f; ln -s nowhere dangling; ln -s loop loop", {"-s4", "out"}, {"f"}},
        {"dangling link under -r", "mkdir d; echo x >d/f; ln -s nowhere d/dangling; ln -s loop d/loop",
         {"-s4", "-r", "out", "d"}, {"d/f"}},
        {"ten directories linked to each other", clique, {"-s4", "-r", "out", "c"}, clique_files},
        // The directory a specification lists in full is expanded by it, not again by a link.
        {"a link up to the current directory", "echo x >a; mkdir sub; ln -s .. sub/up", {"-s4", "-r", "out"}, {"a"}},
        {"a link to d under d/*", "mkdir d; echo x >d/f; ln -s . d/self", {"-s4", "-r", "out", "d/*"}, {"d/f"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_EQ(mkdir((dir / "w").c_str(), 0755), 0);
        ASSERT_EQ(run_command(dir / "w", c.setup).status, 0) << c.what;
        std::string command = "timeout 60 " + shell_quote(QARN_BINARY);  // a run without end stops
        for (const auto& a : c.args) command.append(" ").append(shell_quote(a));
        RunResult r = run_command(dir / "w", command);
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out;
        expect_unzip_ok(dir, "w/out.zip");
        std::vector<std::string> names = names_of(read_zip(dir, "w/out.zip", dir / "w"));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.members) << c.what;
    }
}

TEST(Cli, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    TempDir dir;
    write_file(dir / "a", random_bytes(3000, 5));
    write_file(dir / "b", "bbb");
    const std::string qarn = shell_quote(QARN_BINARY);
    // Standard output closed: the archive would take descriptor 1 and the progress text, which
    // the default strategy flushes at every member, would be written into it.
    RunResult r = run_command(dir.path(), qarn + " -y out a b >&-");
    EXPECT_EQ(r.status, 0);
    expect_unzip_ok(dir, "out.zip");
    const auto members = read_zip(dir, "out.zip", dir.path());
    EXPECT_EQ(names_of(members), (std::vector<std::string>{"a", "b"}));
    for (const Member& m : members) EXPECT_TRUE(m.same) << m.name;
    // Standard input closed: no answer can come, so the question cancels and the old archive
    // stays.
    const std::string before = read_file(dir / "out.zip");
    r = run_command(dir.path(), qarn + " -s4 out a b <&-");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "out.zip already exists. Overwrite? (y/n)\nOperation cancelled.\n");
    EXPECT_TRUE(read_file(dir / "out.zip") == before);
}

TEST(Cli, WhatCannotBeReadOrCreatedSaysWhy) {
    if (geteuid() == 0) GTEST_SKIP() << "root may read and write anything";
    TempDir dir;
    write_file(dir / "a", "aaa");
    write_file(dir / "locked", "secret");
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    RunResult r = run_qarn(dir.path(), {"-s4", "out", "a", "locked"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.rfind("  Adding: locked")),
              "  Adding: locked       DEflating Error: locked could not be read: Permission denied\n");
    EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{"a", "locked"}));
    ASSERT_EQ(mkdir((dir / "shut").c_str(), 0555), 0);
    r = run_qarn(dir.path(), {"-s4", "shut/out", "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: shut/out.zip could not be created: Permission denied\n");
    // An archive the user may not write is not replaced, though its directory would allow it.
    write_file(dir / "out.zip", "old");
    ASSERT_EQ(chmod((dir / "out.zip").c_str(), 0444), 0);
    r = run_qarn(dir.path(), {"-s4", "-y", "out", "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: out.zip could not be created: Permission denied\n");
    EXPECT_TRUE(read_file(dir / "out.zip") == "old");
}

// A directory that is there but cannot be listed, a name whose status cannot be read, or a list
// file that cannot be read, ends the run (before anything is written, or at the expansion that
// meets it) instead of leaving out what it holds; an archive the user may write but not read still gets the question. Root may
// read anything, so as root these run as nobody (65534).
TEST(Cli, WhatIsThereButCannotBeReadIsNeverPassedOver) {
    const bool root = geteuid() == 0;
    if (root && run_command("/", "command -v setpriv").status != 0) GTEST_SKIP() << "no setpriv";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string w = dir / "w";
    ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((w + "/locked").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((w + "/rd").c_str(), 0755), 0);
    for (const char* f : {"a", "locked/f", "rd/s", "secret.lst", "out.zip"}) write_file(w + "/" + f, "old");
    if (root) {
        for (const char* f : {"", "/a", "/locked", "/locked/f", "/rd", "/rd/s", "/secret.lst", "/out.zip"}) {
            ASSERT_EQ(chown((w + f).c_str(), 65534, 65534), 0) << f;
        }
    }
    ASSERT_EQ(chmod((w + "/locked").c_str(), 0311), 0);  // may be searched, not listed
    ASSERT_EQ(chmod((w + "/rd").c_str(), 0444), 0);      // may be listed, not searched
    ASSERT_EQ(chmod((w + "/secret.lst").c_str(), 0200), 0);
    ASSERT_EQ(chmod((w + "/out.zip").c_str(), 0200), 0);
    const std::string as_user = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const std::string qarn = as_user + shell_quote(QARN_BINARY);
    struct Case {
        const char* args;
        const char* answer;
        std::string out;
    };
    const Case cases[] = {
        {"-s4 -y -r out a locked", "",
         "Creating ZIP: out.zip\n  Adding: a            " + stored_line(3) +
             "\nError: locked could not be listed: Permission denied\n"},
        {"-s4 -y out locked/*", "", "Error: locked could not be listed: Permission denied\n"},
        {"-s4 -y out @secret.lst", "", "Error: secret.lst could not be read: Permission denied\n"},
        {"-s4 -y out a rd/s", "", "Error: rd/s could not be read: Permission denied\n"},
        {"-s4 -y -r out rd", "", "Creating ZIP: out.zip\nError: rd/s could not be read: Permission denied\n"},
        // Without -r, "rd/." adds nothing, as "rd" would, and so is not looked into.
        {"-s4 -y out rd/. rd/s", "", "Error: rd/s could not be read: Permission denied\n"},
        {"-s4 -y -r out rd/.", "", "Error: rd/. could not be read: Permission denied\n"},
        {"-s4 out a", "n", "out.zip already exists. Overwrite? (y/n)\nOperation cancelled.\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run_command(w, qarn + " " + c.args, c.answer);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(file_size(w + "/out.zip"), 3) << c.args;
        const std::vector<std::string> left = {"a", "locked", "out.zip", "rd", "secret.lst"};
        EXPECT_EQ(list_directory(w), left) << c.args;
    }
    for (const char* d : {"/locked", "/rd"}) ASSERT_EQ(chmod((w + d).c_str(), 0755), 0);  // to be removed
}

// Files named like options, control characters in names, and a link planted for the archive.
TEST(Cli, HostileNamesStayNames) {
    TempDir dir;
    // "--" ends the options: a file named -y that the shell's * hands over is a name, and the
    // question is asked; without "--" it would answer it.
    write_file(dir / "-y", "dash");
    write_file(dir / "notes.txt", "notes");
    write_file(dir / "save.zip", "old");
    RunResult r = run_qarn(dir.path(), {"-s4", "save", "--", "-y", "notes.txt", "save.zip"}, "n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "save.zip already exists. Overwrite? (y/n)\nOperation cancelled.\n");
    r = run_qarn(dir.path(), {"-s4", "save", "--", "-y", "notes.txt", "save.zip"}, "y");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(names_of(read_zip(dir, "save.zip", dir.path())), (std::vector<std::string>{"-y", "notes.txt"}));
    r = run_qarn(dir.path(), {"-s4", "-y", "--", "-x", "-y"});  // the archive's name after "--"
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(names_of(read_zip(dir, "-x.zip", dir.path())), std::vector<std::string>{"-y"});
    // After "--" a name that begins with '@' is a file's, not a list's.
    write_file(dir / "@notes", "a file");
    write_file(dir / "notes", "notes.txt");
    r = run_qarn(dir.path(), {"-s4", "-y", "at", "@notes", "--", "@notes"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(names_of(read_zip(dir, "at.zip", dir.path())), (std::vector<std::string>{"notes.txt", "@notes"}));

    // Control bytes are shown as '?', in the same columns, and stored as they are.
    TempDir names;
    const std::string escape = "t\x1b]0;PWNED\x07", clear = "\x1b[2J\x7f";
    write_file(names / escape, "1");
    write_file(names / clear, "2");
    r = run_qarn(names.path(), {"-s4", "c\x01", "t*", "\x1b*"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Creating ZIP: c?.zip\n"
                     "  Adding: t?]0;PWNED?  " + stored_line(1) + "\n"
                     "  Adding: ?[2J?        " + stored_line(1) + "\n" + totals(file_size(names / "c\x01.zip"), 2));
    write_file(names / "names.py", "import sys, zipfile\n"
                                   "print(ascii([i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist()]))\n");
    r = run_command(names.path(), "python3 names.py " + shell_quote("c\x01.zip"));
    EXPECT_EQ(r.out, "['t\\x1b]0;PWNED\\x07', '\\x1b[2J\\x7f']\n");
    // So are C1 controls (U+009B is CSI), in UTF-8 or as a stray byte; other characters stay.
    const std::string csi = "u\xc2\x9b[2J", stray = "r\x9b", accents = "\xc3\xa9\xe2\x82\xac";  // é€
    for (const std::string& name : {csi, stray, accents}) write_file(names / name, "3");
    r = run_qarn(names.path(), {"-s4", "c1", "u*", "r*", "\xc3*"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Creating ZIP: c1.zip\n"
                     "  Adding: u??[2J       " + stored_line(1) + "\n"
                     "  Adding: r?           " + stored_line(1) + "\n"
                     "  Adding: " + accents + "        " + stored_line(1) + "\n" + totals(file_size(names / "c1.zip"), 3));
    r = run_command(names.path(), "python3 names.py c1.zip");
    EXPECT_EQ(r.out, "['u\\x9b[2J', 'r\\xa2', '\\xe9\\u20ac']\n");  // the stray byte read as code page 437
}

// A link that another user planted in a sticky directory others may write (like /tmp) is not
// followed, as the kernel would not follow it for the user: the file it points to stays as it
// was. A link of the directory's owner is followed.
TEST(Cli, ALinkPlantedInAStickyDirectoryIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "run as root, to give a link to another user";
    TempDir dir;
    write_file(dir / "a", "aaa");
    write_file(dir / "victim", "precious");
    ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "tmp").c_str(), 01777), 0);
    ASSERT_EQ(symlink("../victim", (dir / "tmp/x.zip").c_str()), 0);
    ASSERT_EQ(lchown((dir / "tmp/x.zip").c_str(), 65534, 65534), 0);
    RunResult r = run_qarn(dir.path(), {"-s4", "-y", "tmp/x", "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: tmp/x.zip could not be created: "
                     "tmp/x.zip is another user's link in a sticky directory\n");
    EXPECT_EQ(read_file(dir / "victim"), "precious");
    EXPECT_EQ(list_directory(dir / "tmp"), std::vector<std::string>{"x.zip"});
    // The same link, now the directory owner's (nobody's), is followed.
    ASSERT_EQ(chown((dir / "tmp").c_str(), 65534, 65534), 0);
    r = run_qarn(dir.path(), {"-s4", "-y", "tmp/x", "a"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(names_of(read_zip(dir, "victim", dir.path())), std::vector<std::string>{"a"});
}

// Makes base/d.../d... (17 levels of 250-byte names) with a file in every level; the deepest
// paths do not fit a 4,096-byte path buffer. Uses relative steps, as the full path is too long.
void make_deep_tree(const std::string& base) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string part(250, 'd');
    for (int k = 0; k < 17; k++) {
        ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
        const int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::write(file, "x", 1), 1);
        ::close(file);
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    ::close(fd);
}

TEST(Cli, LimitsEndTheRunInsteadOfWrapping) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
    make_deep_tree(dir / "tree");
    // Members are written before the expansion reaches a path too long: no archive is left.
    RunResult r = run_qarn(dir.path(), {"-s4", "-r", "out", "tree"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  Adding: tree/f       DEflating "), std::string::npos) << r.out;
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(last.rfind("Error: path too long (over 4095 bytes): tree/ddd", 0), 0u) << last;
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"tree"});
    // Without -r only the name is stored, and the deep file is stored.
    r = run_qarn(dir.path(), {"-s4", "-y", "out", "tree/" + std::string(250, 'd') + "/f"});
    EXPECT_EQ(r.status, 0);
    // An archive name of 4,085 bytes, new and then replaced: its temporary name is cut to fit a
    // path as well.
    std::string deep = "tree";
    for (int k = 0; k < 16; k++) deep += "/" + std::string(250, 'd');
    const std::string long_name = deep + "/" + std::string(60, 'o') + ".zip";
    ASSERT_EQ(long_name.size(), 4085u);
    for (int run = 0; run < 2; run++) {
        r = run_qarn(dir.path(), {"-s4", "-y", long_name, "tree/f"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(names_of(read_zip(dir, long_name, dir / "tree")), std::vector<std::string>{"f"});
    }

    // A file larger than a pass can feed (2^31 - 259 bytes, so that positions stay in 32 bits)
    // is refused before anything is written.
    ASSERT_EQ(truncate_new(dir / "big", 2147483390), 0);
    r = run_qarn(dir.path(), {"-s4", "big", "big"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: big is too large (over 2147483389 bytes)\n");
    EXPECT_FALSE(file_exists(dir / "big.zip"));
}

TEST(Cli, OverwritePromptFromAPipe) {
    TempDir dir;
    write_file(dir / "a", "aaa");
    const std::string question = "out.zip already exists. Overwrite? (y/n)\n";
    struct Case {
        std::string input;
        bool goes_on;
    };
    // After a byte 0 or 224 the next byte counts only as a yes: "\xe0n" is passed over.
    const Case cases[] = {
        {"y", true},          {"Yes", true},      {"x1 \r\n\x03y", true}, {std::string("\0n y", 4), true},
        {"\xe0Y", true},      {"\xe0ny", true},   {"n", false},           {"N", false},
        {"\x1b[A", false},    {"q\x03", false},   {std::string("\0", 1), false}, {"", false},
    };
    for (const Case& c : cases) {
        write_file(dir / "out.zip", "old");
        RunResult r = run_qarn(dir.path(), {"-s4", "out", "a"}, c.input);
        if (c.goes_on) {
            EXPECT_EQ(r.status, 0) << c.input;
            EXPECT_EQ(r.out.substr(0, question.size() + 22), question + "Creating ZIP: out.zip\n") << c.input;
            EXPECT_NE(read_file(dir / "out.zip"), "old");
        } else {
            EXPECT_EQ(r.status, 1) << c.input;
            EXPECT_EQ(r.out, question + "Operation cancelled.\n") << c.input;
            EXPECT_TRUE(read_file(dir / "out.zip") == "old");
        }
    }
    // -y (exactly) answers for the user; -yes is no option.
    write_file(dir / "out.zip", "old");
    RunResult r = run_qarn(dir.path(), {"-s4", "-y", "out", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Overwrite"), std::string::npos);
    r = run_qarn(dir.path(), {"-s4", "-yes", "out", "a"}, "n");
    EXPECT_EQ(r.out, question + "Operation cancelled.\n");
}

}  // namespace
