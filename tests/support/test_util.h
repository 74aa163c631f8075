// Shared helpers of the tests: temporary directories, files, running commands and the built
// qarn, zlib as the independent decoder and CRC, and reading little-endian fields.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct RunResult {
    int status;       // exit status, or -1 when the process did not exit normally
    std::string out;  // standard output (and standard error when merged)
};

// A fresh directory under /tmp, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Makes dir the working directory for the life of the object; the previous one comes back at
// destruction. Check entered() before relying on it.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir);
    ~InDirectory();
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    bool entered() const { return entered_; }

private:
    std::string previous_;
    bool entered_ = false;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_directory(const std::string& path);

// Makes a FIFO and a bound Unix socket at the given paths (false when either fails).
bool make_fifo_and_socket(const std::string& fifo, const std::string& socket);

// Runs a shell command in dir; stdin_data is given on standard input (empty: /dev/null).
RunResult run_command(const std::string& dir, const std::string& command,
                      const std::string& stdin_data = "");

// Runs the built qarn with args in dir; its standard error is kept apart and must be empty.
RunResult run_qarn(const std::string& dir, const std::vector<std::string>& args,
                   const std::string& stdin_data = "");

// Inflates a raw deflate stream with zlib; ok is true only on a clean end that used every byte.
std::string inflate_raw(const std::string& stream, bool* ok);

// Success when stream is a complete raw deflate stream (every byte used) that zlib inflates to
// expected; the failure says which of the two went wrong.
::testing::AssertionResult inflates_to(const std::string& stream, const std::string& expected);

// zlib's CRC-32 of s.
uint32_t zlib_crc32(const std::string& s);

// The little-endian 16- and 32-bit fields at s[at].
uint32_t le16(const std::string& s, size_t at);
uint32_t le32(const std::string& s, size_t at);

// Deterministic pseudo-random bytes.
std::string random_bytes(size_t n, unsigned seed);

// Quotes s for the shell.
std::string shell_quote(const std::string& s);
