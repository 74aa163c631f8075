/*
 * Implements the shared test helpers over POSIX calls, the shell and zlib. Each command runs
 * through std::system in a scratch TempDir that holds its redirected input and output, and those
 * files go when the call returns. Failures are recorded with ADD_FAILURE or EXPECT and do not stop
 * the test, so callers get an empty or partial result and go on.
 */
#include "tests/support/test_util.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>

#ifndef QARN_BINARY
#define QARN_BINARY "qarn"
#endif

TempDir::TempDir() {
    char pattern[] = "/tmp/qarn_test_XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place and returns it; a failure aborts the whole
    // run.
    char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    path_ = made;
}

TempDir::~TempDir() {
    // chmod first, so directories a test made unreadable or unwritable can still be emptied; its
    // errors are dropped, and only rm's status is checked.
    std::string command = "chmod -R u+rwx " + shell_quote(path_) + " 2>/dev/null; rm -rf " +
                          shell_quote(path_);
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

InDirectory::InDirectory(const std::string& dir) {
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) {
        ADD_FAILURE() << "no current directory to come back to";
        return;
    }
    previous_ = here;
    // entered_ stays false on any failure, so the destructor never changes directory.
    entered_ = ::chdir(dir.c_str()) == 0;
    if (!entered_) ADD_FAILURE() << "could not enter " << dir;
}

InDirectory::~InDirectory() {
    if (entered_ && ::chdir(previous_.c_str()) != 0) ADD_FAILURE() << "could not go back to " << previous_;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "could not write " << path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_directory(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) {
        ADD_FAILURE() << "could not list " << path;
        return names;
    }
    for (const dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool make_fifo_and_socket(const std::string& fifo, const std::string& socket_path) {
    if (mkfifo(fifo.c_str(), 0644) != 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating null, so a path exactly its size is refused; the
    // memcpy copies that null too.
    if (socket_path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);  // the socket's name stays in the directory
    return bound;
}

std::string shell_quote(const std::string& s) {
    std::ostringstream q;
    q << '\'';
    for (char c : s) {
        // A quote ends the quoted run, is added escaped, and quoting starts again: it's becomes
        // 'it'\''s'.
        if (c == '\'') q << "'\\''";
        else q << c;
    }
    q << '\'';
    return q.str();
}

RunResult run_command(const std::string& dir, const std::string& command,
                      const std::string& stdin_data) {
    TempDir scratch;
    std::string input = "/dev/null";
    if (!stdin_data.empty()) {
        input = scratch / "stdin";
        write_file(input, stdin_data);
    }
    std::string out_path = scratch / "stdout";
    // The redirections apply to the whole parenthesised command; if cd fails, nothing else runs,
    // the status is cd's and the output file is never made, so out is empty.
    std::string full = "cd " + shell_quote(dir) + " && (" + command + ") <" + shell_quote(input) +
                       " >" + shell_quote(out_path);
    int raw = std::system(full.c_str());
    RunResult r;
    // -1 only when the shell itself did not exit normally.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(out_path);
    return r;
}

RunResult run_qarn(const std::string& dir, const std::vector<std::string>& args,
                   const std::string& stdin_data) {
    TempDir scratch;
    std::string command = shell_quote(QARN_BINARY);
    for (const auto& a : args) {
        command.append(" ");
        command.append(shell_quote(a));
    }
    std::string err_path = scratch / "stderr";
    // The 2> sits inside the parentheses with qarn, so only its error output goes to err_path
    // while standard output still reaches run_command's file.
    RunResult r = run_command(dir, command + " 2>" + shell_quote(err_path), stdin_data);
    std::string err = read_file(err_path);
    EXPECT_EQ(err, "") << "qarn wrote to standard error";
    return r;
}

std::string inflate_raw(const std::string& stream, bool* ok) {
    z_stream z{};
    *ok = false;
    // A window of -15 means raw deflate data with a 32 KiB window and no zlib header or trailer.
    if (inflateInit2(&z, -15) != Z_OK) return {};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    char buf[1 << 16];
    int rc;
    // Each round appends what inflate produced, and the first result other than Z_OK ends the
    // loop, so truncated or corrupt input stops it too. ok then needs Z_STREAM_END with no input
    // left, so bytes after the final block count as failure.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    *ok = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return out;
}

::testing::AssertionResult inflates_to(const std::string& stream, const std::string& expected) {
    bool ok = false;
    const std::string got = inflate_raw(stream, &ok);
    if (!ok) return ::testing::AssertionFailure() << "zlib found no clean end using every byte of the stream";
    if (got == expected) return ::testing::AssertionSuccess();
    // at becomes the first index where the two differ, or the shorter length when one is a prefix:
    // "abc" against "abd" gives 2.
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) at++;
    return ::testing::AssertionFailure() << "inflated to " << got.size() << " bytes, expected "
                                         << expected.size() << "; first difference at byte " << at;
}

uint32_t zlib_crc32(const std::string& s) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Each byte goes through uint8_t so a value above 0x7F is not sign-extended; s must hold at+2
// bytes, and bytes 0x34 0x12 give 0x1234.
uint32_t le16(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8;
}

uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }

std::string random_bytes(size_t n, unsigned seed) {
    // The same n and seed always give the same bytes, since mt19937's sequence is fixed by the
    // standard; each byte is the low 8 bits of one output.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}
