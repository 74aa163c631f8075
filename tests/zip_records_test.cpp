// ZIP records and stored members, written in-process and checked field by field; the console
// texts of store_entry; a failed write, which leaves an old archive as it was; a signal once the
// archive is in place, which leaves the run succeeded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/console.h"
#include "archive/file_table.h"
#include "archive/options.h"
#include "archive/zip_records.h"
#include "engine/crc32.h"
#include "engine/output_stream.h"
#include "tests/support/console_capture.h"
#include "tests/support/cookie_file.h"
#include "tests/support/test_util.h"

namespace {

// Stores entry i at out_pos from its file.
void store_member(int32_t i) {
    FILE* f = std::fopen(name_buffer + file_table[i].name_offset, "rb");
    ASSERT_NE(f, nullptr);
    file_table[i].header_offset = out_pos;
    status_text()[0] = '\0';
    store_entry(i, f);
    std::fclose(f);
}

class Records : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(in_dir_.entered());
        reset_settings();
        init_file_table();
        build_crc_table();
        console_.attach();
        std::snprintf(archive_name, sizeof archive_name, "out.zip");
        const int fd = ::open("out.zip", O_RDWR | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0);
        open_output(fd);
    }
    void TearDown() override {
        if (archive_fd >= 0) close_archive();
        reset_settings();
    }
    int32_t add(const std::string& name, const std::string& bytes) {
        write_file(name, bytes);
        gather_files(name.c_str());
        return entry_count - 1;
    }
    std::string finish() {
        write_central_directory();
        close_archive();
        return read_file("out.zip");
    }

    TempDir dir_;
    InDirectory in_dir_{dir_.path()};
    ConsoleCapture console_;
};

TEST_F(Records, StoredMembersAndDirectoryFieldByField) {
    const std::string hello = "hello world\n";
    const int32_t a = add("hello.txt", hello);
    const int32_t b = add("empty", "");
    store_member(a);
    store_member(b);
    const std::string zip = finish();
    const size_t la = 30 + 9, lb = 30 + 5;
    ASSERT_EQ(zip.size(), la + hello.size() + lb + 46 + 9 + 46 + 5 + 22);

    const FileEntry& ea = file_table[a];
    // Local header of the first member.
    EXPECT_EQ(le32(zip, 0), 0x04034B50u);
    EXPECT_EQ(le16(zip, 4), 20u);
    EXPECT_EQ(le16(zip, 6), 0u);
    EXPECT_EQ(le16(zip, 8), 0u);
    EXPECT_EQ(le16(zip, 10), ea.dos_time);
    EXPECT_EQ(le16(zip, 12), ea.dos_date);
    EXPECT_EQ(le32(zip, 14), zlib_crc32(hello));
    EXPECT_EQ(le32(zip, 18), hello.size());
    EXPECT_EQ(le32(zip, 22), hello.size());
    EXPECT_EQ(le16(zip, 26), 9u);
    EXPECT_EQ(le16(zip, 28), 0u);
    EXPECT_EQ(zip.substr(30, 9), "hello.txt");
    EXPECT_EQ(zip.substr(la, hello.size()), hello);
    // The empty member follows directly: CRC 0, sizes 0.
    const size_t hb = la + hello.size();
    EXPECT_EQ(le32(zip, hb), 0x04034B50u);
    EXPECT_EQ(le32(zip, hb + 14), 0u);
    EXPECT_EQ(le32(zip, hb + 18), 0u);
    EXPECT_EQ(le32(zip, hb + 22), 0u);
    EXPECT_EQ(zip.substr(hb + 30, 5), "empty");
    EXPECT_EQ(file_table[b].header_offset, static_cast<int32_t>(hb));
    EXPECT_EQ(file_table[b].data_offset, file_table[b].data_end);

    // Central directory.
    const size_t cd = hb + lb;
    EXPECT_EQ(le32(zip, cd), 0x02014B50u);
    EXPECT_EQ(le16(zip, cd + 4), 20u);
    EXPECT_EQ(le16(zip, cd + 6), 20u);
    EXPECT_EQ(le16(zip, cd + 8), 0u);
    EXPECT_EQ(le16(zip, cd + 10), 0u);
    EXPECT_EQ(le16(zip, cd + 12), ea.dos_time);
    EXPECT_EQ(le16(zip, cd + 14), ea.dos_date);
    EXPECT_EQ(le32(zip, cd + 16), zlib_crc32(hello));
    EXPECT_EQ(le32(zip, cd + 20), hello.size());
    EXPECT_EQ(le32(zip, cd + 24), hello.size());
    EXPECT_EQ(le16(zip, cd + 28), 9u);
    for (size_t at = 30; at < 38; at += 2) EXPECT_EQ(le16(zip, cd + at), 0u) << at;
    EXPECT_EQ(le32(zip, cd + 38), 0x20u);
    EXPECT_EQ(le32(zip, cd + 42), 0u);
    EXPECT_EQ(zip.substr(cd + 46, 9), "hello.txt");
    const size_t cd2 = cd + 46 + 9;
    EXPECT_EQ(le32(zip, cd2 + 42), hb);
    EXPECT_EQ(zip.substr(cd2 + 46, 5), "empty");
    // End record.
    const size_t end = cd2 + 46 + 5;
    EXPECT_EQ(le32(zip, end), 0x06054B50u);
    EXPECT_EQ(le32(zip, end + 4), 0u);
    EXPECT_EQ(le16(zip, end + 8), 2u);
    EXPECT_EQ(le16(zip, end + 10), 2u);
    EXPECT_EQ(le32(zip, end + 12), end - cd);
    EXPECT_EQ(le32(zip, end + 16), cd);
    EXPECT_EQ(le16(zip, end + 20), 0u);
}

TEST_F(Records, OnlyDirectoriesGiveAnEmptyDirectory) {
    ASSERT_EQ(mkdir("d", 0755), 0);
    recurse = 1;
    gather_files("d");
    ASSERT_EQ(entry_count, 1);
    const std::string zip = finish();
    ASSERT_EQ(zip.size(), 22u);
    EXPECT_EQ(le32(zip, 0), 0x06054B50u);
    EXPECT_EQ(le16(zip, 8), 0u);
    EXPECT_EQ(le16(zip, 10), 0u);
    EXPECT_EQ(le32(zip, 12), 0u);
    EXPECT_EQ(le32(zip, 16), 0u);
}

TEST_F(Records, DeflatedHeaderIsPatchedThenReplacedByTheStoredForm) {
    const std::string data = random_bytes(5000, 5);
    const int32_t i = add("m", data);
    const int32_t j = add("n", "next");
    // A "pass" longer than the file, as a deflated member that does not pay.
    write_local_header(i, 8);
    EXPECT_EQ(file_table[i].data_offset, 31);
    crc_state = 0x12345678u;
    for (int k = 0; k < 6000; k++) put_byte(k);
    patch_local_header(i);
    EXPECT_EQ(out_pos, 31 + 6000);
    EXPECT_EQ(file_table[i].crc, ~0x12345678u);
    flush_output();
    const std::string pass = read_file("out.zip");
    EXPECT_EQ(le16(pass, 6), 2u);
    EXPECT_EQ(le16(pass, 8), 8u);
    EXPECT_EQ(le32(pass, 14), ~0x12345678u);
    EXPECT_EQ(le32(pass, 18), 6000u);
    EXPECT_EQ(le32(pass, 22), 5000u);
    EXPECT_EQ(pass.size(), 31u + 6000);

    FILE* f = std::fopen("m", "rb");
    std::fseek(f, 1234, SEEK_SET);  // store_entry rewinds
    store_entry(i, f);
    std::fclose(f);
    EXPECT_EQ(out_pos, 31 + 5000);
    store_member(j);
    const std::string zip = finish();
    EXPECT_EQ(le16(zip, 6), 0u);
    EXPECT_EQ(le16(zip, 8), 0u);
    EXPECT_EQ(le32(zip, 14), zlib_crc32(data));
    EXPECT_EQ(le32(zip, 18), 5000u);
    EXPECT_EQ(zip.substr(31, 5000), data);
    EXPECT_EQ(le32(zip, 31 + 5000), 0x04034B50u);  // the next member follows at once
    const size_t cd = 31 + 5000 + 31 + 4;
    EXPECT_EQ(le16(zip, cd + 8), 0u);
    EXPECT_EQ(le16(zip, cd + 10), 0u);
    EXPECT_EQ(zip.size(), cd + 46 + 1 + 46 + 1 + 22);
}

// Raw deflate data made by zlib stands in for a member of the passes.
std::string zlib_raw_deflate(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST_F(Records, DeflatedMemberIsMethod8WithFlags2InBothHeaders) {
    const std::string data = std::string(3000, 'a') + "tail";
    const int32_t i = add("d.txt", data);
    const std::string stream = zlib_raw_deflate(data);
    write_local_header(i, 8);
    crc_state = 0xFFFFFFFFu;
    crc_update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    for (char c : stream) put_byte(static_cast<uint8_t>(c));
    patch_local_header(i);
    const std::string zip = finish();
    const size_t cd = 30 + 5 + stream.size();
    ASSERT_EQ(zip.size(), cd + 46 + 5 + 22);
    for (const size_t at : {size_t{6}, cd + 8}) EXPECT_EQ(le16(zip, at), 2u) << at;
    for (const size_t at : {size_t{8}, cd + 10}) EXPECT_EQ(le16(zip, at), 8u) << at;
    for (const size_t at : {size_t{14}, cd + 16}) EXPECT_EQ(le32(zip, at), zlib_crc32(data)) << at;
    for (const size_t at : {size_t{18}, cd + 20}) EXPECT_EQ(le32(zip, at), stream.size()) << at;
    for (const size_t at : {size_t{22}, cd + 24}) EXPECT_EQ(le32(zip, at), data.size()) << at;
    EXPECT_TRUE(inflates_to(zip.substr(35, stream.size()), data));
}

// A name beyond ASCII gets bit 11 when it is valid UTF-8, and its central entry says it was made
// on Unix, where unzip keeps a name's bytes (it converts those made on MS-DOS from the DOS code
// page); an ASCII name's records stay as they always were.
TEST_F(Records, NamesBeyondASCIIGetFlagBit11WhenUTF8AndAUnixHost) {
    struct Case {
        const char* name;
        bool utf8;
    };
    const Case cases[] = {
        {"plain.txt", false},
        {"h\xc3\xa9llo.txt", true},            // é
        {"\xe2\x82\xac\xf0\x9f\x98\x80", true},  // € and an emoji: 3 and 4 bytes
        {"\xed\x9f\xbf\xf4\x8f\xbf\xbf", true},  // U+D7FF and U+10FFFF, the edges
        {"h\xe9llo", false},                   // Latin-1
        {"\xc0\xae", false},                    // a '.' in a longer form than it needs
        {"\xe0\x9f\xbf", false},                // the same for U+07FF
        {"\xed\xa0\x80", false},                // a surrogate
        {"\xf4\x90\x80\x80", false},            // above U+10FFFF
        {"x\xe2\x82", false},                   // cut short at the end
        {"\xc3(", false},                       // continuation byte missing
        {"\x80", false},                        // continuation byte alone
    };
    struct Written {
        std::string name;
        size_t local_header;
        uint32_t flags;
    };
    std::vector<Written> written;
    for (const Case& c : cases) {
        const int32_t i = add(c.name, "data");
        written.push_back({c.name, static_cast<size_t>(out_pos), c.utf8 ? 0x800u : 0u});
        store_member(i);
    }
    // A deflated member keeps bit 1 beside bit 11.
    const int32_t d = add("d\xc3\xa9", "data");
    written.push_back({"d\xc3\xa9", static_cast<size_t>(out_pos), 0x802u});
    const std::string stream = zlib_raw_deflate("data");
    write_local_header(d, 8);
    crc_state = 0xFFFFFFFFu;
    crc_update(reinterpret_cast<const uint8_t*>("data"), 4);
    for (char c : stream) put_byte(static_cast<uint8_t>(c));
    patch_local_header(d);
    const std::string zip = finish();
    size_t central = le32(zip, zip.size() - 22 + 16);
    for (const Written& w : written) {
        const bool ascii = w.name == "plain.txt";
        EXPECT_EQ(le16(zip, w.local_header + 4), 20u) << w.name;
        EXPECT_EQ(le16(zip, w.local_header + 6), w.flags) << w.name;
        EXPECT_EQ(le16(zip, central + 4), ascii ? 20u : 0x0314u) << w.name;  // version made by
        EXPECT_EQ(le16(zip, central + 6), 20u) << w.name;
        EXPECT_EQ(le16(zip, central + 8), w.flags) << w.name;
        EXPECT_EQ(le32(zip, central + 38), ascii ? 0x20u : 0x81A40020u) << w.name;  // external
        EXPECT_EQ(zip.substr(w.local_header + 30, w.name.size()), w.name);  // the bytes as they are
        EXPECT_EQ(zip.substr(central + 46, w.name.size()), w.name);
        central += 46 + w.name.size();
    }
}

TEST_F(Records, StoredResultTexts) {
    const int32_t i = add("k", std::string(1000, 'k'));
    store_member(i);
    EXPECT_EQ(console_.take(), std::string(10, '\b') + "Stored :(      1000/     1000 bytes ( 0%)  ");
    EXPECT_EQ(std::string(status_text()), "Stored :(      1000/     1000 bytes ( 0%)  ");
    EXPECT_EQ(std::string(status_text()).size(), 43u);
    // A size line shown before is erased with the progress word.
    FILE* f = std::fopen("k", "rb");
    std::snprintf(status_text(), header_scratch_size, "%s", "  123/ 1000 bytes");
    store_entry(i, f);
    EXPECT_EQ(console_.take(), std::string(27, '\b') + "Stored :(      1000/     1000 bytes ( 0%)  ");
    verbose = 1;
    store_entry(i, f);
    EXPECT_EQ(console_.take(), "\n    Stored :(    1000 bytes (0%) ");
    verbose = 0;
    msg_stream = nullptr;
    status_text()[0] = '\0';
    store_entry(i, f);
    EXPECT_EQ(console_.take(), "");
    EXPECT_EQ(std::string(status_text()), "Stored :(      1000/     1000 bytes ( 0%)  ");
    std::fclose(f);
}

TEST_F(Records, LargeStoredMemberCrossesTheRing) {
    const std::string data = random_bytes(3 * 1048576 + 77, 9);
    const int32_t i = add("big", data);
    store_member(i);
    const std::string zip = finish();
    ASSERT_EQ(zip.size(), 30 + 3 + data.size() + 46 + 3 + 22);
    EXPECT_TRUE(zip.substr(33, data.size()) == data);
    EXPECT_EQ(le32(zip, 14), zlib_crc32(data));
}

TEST_F(Records, StoredMemberHoldsExactlyTheGatheredBytes) {
    const std::string data = random_bytes(100000, 4);
    const int32_t i = add("f", data);
    struct Case {
        const char* what;
        size_t available;  // bytes the file has now
        bool fails;        // and a read there fails
        const char* message;  // "" when the member is written
    };
    const Case cases[] = {
        {"shrank", 70000, false, "^Error: f changed while it was being compressed\n$"},
        {"read error", 70000, true, "^Error: f could not be read: Input/output error\n$"},
        {"read error in the first piece", 0, true, "^Error: f could not be read: Input/output error\n$"},
        {"grew", 100001, false, ""},
    };
    for (const Case& c : cases) {
        CookieFile file;
        file.bytes = data + "+";
        file.available = c.available;
        file.fails = c.fails;
        FILE* f = open_cookie(&file);
        ASSERT_NE(f, nullptr);
        file_table[i].header_offset = 0;
        status_text()[0] = '\0';
        if (c.message[0] != '\0') {
            EXPECT_EXIT(
                {
                    msg_stream = stderr;
                    store_entry(i, f);
                },
                ::testing::ExitedWithCode(1), c.message)
                << c.what;
        } else {
            store_entry(i, f);
            EXPECT_EQ(out_pos, 30 + 1 + 100000) << c.what;
            EXPECT_EQ(file_table[i].crc, zlib_crc32(data)) << c.what;
        }
        std::fclose(f);
    }
}

ssize_t failing_write(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}

TEST_F(Records, FailuresLeaveTheOldArchiveAndNoOtherFile) {
    close_archive();
    write_file("out.zip", "old");
    const int32_t i = add("a", random_bytes(2 * 1048576, 1));
    check_archive_name();
    output_failure_handler = report_output_failure;
    struct Case {
        void (*fail)(int32_t i);
        const char* message;
    };
    const Case cases[] = {
        {[](int32_t i) {
             output_write_call = failing_write;
             store_member(i);
         },
         "^Error: out.zip could not be written: No space left on device\n$"},
        {[](int32_t) {
             seek_output(INT32_MAX - 1);
             put_byte(0);
         },
         "^Error: out.zip would reach 2 GiB, the largest archive possible\n$"},
        {[](int32_t) { fail_run("Error: %s not found\n", "x"); }, "^Error: x not found\n$"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                msg_stream = stderr;
                create_archive_file();
                put_byte(1);
                flush_output();  // something already reached the file
                c.fail(i);
            },
            ::testing::ExitedWithCode(1), c.message);
        EXPECT_EQ(read_file("out.zip"), "old");
        EXPECT_EQ(list_directory("."), (std::vector<std::string>{"a", "out.zip"}));
    }
    // Finished, the archive takes the name, and nothing else is left.
    create_archive_file();
    store_member(i);
    write_central_directory();
    finish_archive_file();
    EXPECT_EQ(le32(read_file("out.zip"), 0), 0x04034B50u);
    EXPECT_EQ(list_directory("."), (std::vector<std::string>{"a", "out.zip"}));
}

// How a signal comes to a run whose archive is finished.
enum class Sent { across_the_rename, after_it, by_its_own_fault };

// Writes entry i's archive as qarn does, with its signals caught, and sends signal_number to
// itself after the rename, or before it while that signal is blocked until after it; or makes a
// real fault of the code after it. Exits 0 if it is still running then.
[[noreturn]] void finish_with_a_signal(int32_t i, int signal_number, Sent how) {
    check_archive_name();
    catch_ending_signals();
    create_archive_file();
    store_member(i);
    write_central_directory();
    sigset_t one;
    sigset_t saved;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    if (how == Sent::across_the_rename) {
        sigprocmask(SIG_BLOCK, &one, &saved);
        kill(getpid(), signal_number);  // a fault too, as another process would send it
    }
    finish_archive_file();
    if (how == Sent::across_the_rename) {
        sigprocmask(SIG_SETMASK, &saved, nullptr);
    } else if (how == Sent::after_it) {
        kill(getpid(), signal_number);
    } else {
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        volatile uintptr_t unmapped = 16;  // not null, which UBSan would take first
        *reinterpret_cast<volatile int*>(unmapped) = 1;
    }
    std::exit(0);
}

// A caught signal that comes once the archive has taken its name changes nothing: the run ends
// with 0 and the new archive. A fault of the code itself still ends it as a fault.
TEST_F(Records, ASignalOnceTheArchiveIsInPlaceLeavesTheRunSucceeded) {
    close_archive();
    const int32_t i = add("a", random_bytes(100000, 2));
    check_archive_name();
    create_archive_file();
    store_member(i);
    write_central_directory();
    finish_archive_file();
    const std::string complete = read_file("out.zip");
    struct Case {
        int signal_number;
        Sent how;
    };
    const Case cases[] = {{SIGTERM, Sent::across_the_rename}, {SIGSEGV, Sent::across_the_rename},
                          {SIGBUS, Sent::across_the_rename},  {SIGTERM, Sent::after_it},
                          {SIGSEGV, Sent::after_it},          {SIGSEGV, Sent::by_its_own_fault}};
    for (const Case& c : cases) {
        write_file("out.zip", "old");
        const char* how = c.how == Sent::across_the_rename ? " held across the rename"
                          : c.how == Sent::after_it        ? " sent after it"
                                                           : " of the code's own fault after it";
        if (c.how == Sent::by_its_own_fault) {
            EXPECT_EXIT(finish_with_a_signal(i, c.signal_number, c.how), ::testing::KilledBySignal(c.signal_number),
                        "")
                << strsignal(c.signal_number) << how;
        } else {
            EXPECT_EXIT(finish_with_a_signal(i, c.signal_number, c.how), ::testing::ExitedWithCode(0), "")
                << strsignal(c.signal_number) << how;
        }
        EXPECT_EQ(read_file("out.zip"), complete) << strsignal(c.signal_number) << how;
        EXPECT_EQ(list_directory("."), (std::vector<std::string>{"a", "out.zip"}));
    }
}

}  // namespace
