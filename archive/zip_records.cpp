// A member is its local header and its data; the CRC-32 and the sizes are known only after the
// data, so they are patched into the header by seeking back (no data descriptors). A deflated
// member is rewritten from its header for every pass, and store_entry rewrites it stored at the
// same offset. After the last member come the central directory (one entry per file, in table
// order) and the end record. Every field is little-endian and 32 bits at most: the archive stays
// below 2 GiB and holds at most 65,535 members, both enforced before they could wrap.
#include "archive/zip_records.h"

#include <cerrno>
#include <cstring>

#include "archive/console.h"
#include "archive/file_table.h"
#include "archive/options.h"
#include "archive/utf8.h"
#include "engine/crc32.h"
#include "engine/output_stream.h"

constexpr uint32_t unix_version_made_by = (3 << 8) | 20;  // host 3 (Unix), format 2.0
constexpr uint32_t unix_regular_file_0644 = 0100644;      // S_IFREG | 0644 as the ZIP format has it

uint8_t header_scratch[header_scratch_size];
uint8_t io_buffer[io_buffer_size];

static void put16(int at, uint32_t v) {
    header_scratch[at] = static_cast<uint8_t>(v);
    header_scratch[at + 1] = static_cast<uint8_t>(v >> 8);
}

static void put32(int at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
}

// Copies entry i's stored name into header_scratch at offset at; returns its length.
static int put_name(int at, int32_t i) {
    char name[path_buffer_size];
    entry_archive_path(name, i);
    const size_t n = std::strlen(name);
    if (n > static_cast<size_t>(max_stored_name)) {
        fail_run("Error: name too long to store (over %d bytes): %s\n", max_stored_name, shown(name).c_str());
    }
    std::memcpy(header_scratch + at, name, n);
    return static_cast<int>(n);
}

// True when the name of n bytes at name has a byte above 0x7F.
static bool is_beyond_ascii(const uint8_t* name, int n) {
    for (int k = 0; k < n; k++) {
        if (name[k] >= 0x80) return true;
    }
    return false;
}

// True when the name has a byte above 0x7F and is valid UTF-8, which is what readers accept
// under the UTF-8 flag.
static bool is_utf8_beyond_ascii(const uint8_t* name, int n) {
    if (!is_beyond_ascii(name, n)) return false;
    uint32_t code = 0;
    for (int k = 0; k < n;) {
        if (name[k] < 0x80) {
            k++;
            continue;
        }
        const int length = utf8_sequence_length(name + k, static_cast<size_t>(n - k), &code);
        if (length == 0) return false;
        k += length;
    }
    return true;
}

// The general purpose flags of a record whose name of n bytes is at header_scratch[at]: bit 1
// for deflate's maximum compression, bit 11 for a name in UTF-8 (without it, readers take
// the name as code page 437). Bit 11 is never set for an ASCII name, so such records stay as
// they always were.
static uint32_t general_flags(int method, int at, int n) {
    return (method == 8 ? 2u : 0u) | (is_utf8_beyond_ascii(header_scratch + at, n) ? 0x800u : 0u);
}

void write_header_bytes(int n) {
    for (int k = 0; k < n; k++) put_byte(header_scratch[k]);
}

void write_local_header(int32_t i, int method) {
    FileEntry& e = file_table[i];
    e.header_offset = out_pos;
    e.method = static_cast<uint8_t>(method);
    put32(0, 0x04034B50);
    put16(4, 20);
    put16(8, static_cast<uint32_t>(method));
    put16(10, e.dos_time);
    put16(12, e.dos_date);
    std::memset(header_scratch + 14, 0, 12);  // CRC and sizes: written by the patch
    const int n = put_name(30, i);
    put16(6, general_flags(method, 30, n));
    put16(26, static_cast<uint32_t>(n));
    put16(28, 0);
    write_header_bytes(30 + n);
    e.data_offset = out_pos;
}

void patch_local_header(int32_t i) {
    FileEntry& e = file_table[i];
    e.data_end = out_pos;
    e.crc = ~crc_state;
    put32(0, e.crc);
    put32(4, static_cast<uint32_t>(e.data_end - e.data_offset));
    put32(8, static_cast<uint32_t>(e.uncompressed_size));
    // A patch not wholly below the limit is of a header the limit cut off, in a pass that overflowed
    // and is not kept; seeking there would skip the limit's check (and wrap near 2 GiB).
    if (static_cast<int64_t>(e.header_offset) + 14 + 12 < out_limit) {
        seek_output(e.header_offset + 14);
        write_header_bytes(12);
    }
    seek_output(e.data_end);
}

void fail_member_changed(int32_t i) {
    char path[path_buffer_size];
    entry_file_path(path, i);
    fail_run("Error: %s changed while it was being compressed\n", shown(path).c_str());
}

// A member holds exactly the bytes its file had when it was gathered: a file that has fewer now
// changed, and one that grew gives only that many.
void read_member_bytes(FILE* file, uint8_t* to, int32_t n, int32_t i) {
    const size_t got = std::fread(to, 1, static_cast<size_t>(n), file);
    if (got == static_cast<size_t>(n) && !std::ferror(file)) return;
    const int error = errno;
    if (!std::ferror(file)) fail_member_changed(i);
    char path[path_buffer_size];
    entry_file_path(path, i);
    fail_run("Error: %s could not be read: %s\n", shown(path).c_str(), std::strerror(error));
}

void store_entry(int32_t i, FILE* file) {
    std::fseek(file, 0, SEEK_SET);
    seek_output(file_table[i].header_offset);
    // The status text shown after the progress word, to be erased by backspaces.
    const size_t shown_length = strnlen(status_text(), header_scratch_size - 1);
    write_local_header(i, 0);
    crc_state = 0xFFFFFFFFu;
    const int32_t size = file_table[i].uncompressed_size;
    for (int64_t off = 0; off < size; off += io_buffer_size) {
        const int32_t m = static_cast<int32_t>(size - off < io_buffer_size ? size - off : io_buffer_size);
        read_member_bytes(file, io_buffer, m, i);
        crc_update(io_buffer, static_cast<size_t>(m));
        for (int32_t k = 0; k < m; k++) put_byte(io_buffer[k]);
    }
    patch_local_header(i);
    std::snprintf(status_text(), header_scratch_size, "Stored :( %9d/%9d bytes ( 0%c)  ", size, size,
                  '%');
    if (verbose) {
        msg_printf("\n    Stored :(%8d bytes (0%c) ", size, '%');
    } else {
        for (size_t k = 0; k < shown_length + 10; k++) msg_printf("\b");
        msg_printf("%s", status_text());
    }
}

void write_central_directory() {
    const int32_t cd_start = out_pos;
    uint32_t count = 0;
    for (int32_t i = 0; i < entry_count; i++) {
        const FileEntry& e = file_table[i];
        if (e.attributes & 0x10) continue;
        put32(0, 0x02014B50);
        put16(6, 20);
        put16(10, e.method);
        put16(12, e.dos_time);
        put16(14, e.dos_date);
        put32(16, e.crc);
        put32(20, static_cast<uint32_t>(e.data_end - e.data_offset));
        put32(24, static_cast<uint32_t>(e.uncompressed_size));
        const int n = put_name(46, i);
        put16(8, general_flags(e.method, 46, n));
        // Info-ZIP's unzip converts the name of an entry made on MS-DOS from the DOS code page,
        // even under the UTF-8 flag, and keeps the bytes of one made on Unix. So an entry whose
        // name is beyond ASCII says Unix, with a regular file's mode 0644 above the archive bit
        // (unzip applies it on that host); one of an ASCII name stays as it always was.
        const bool unix_host = is_beyond_ascii(header_scratch + 46, n);
        put16(4, unix_host ? unix_version_made_by : 20);
        put16(28, static_cast<uint32_t>(n));
        put16(30, 0);
        put16(32, 0);
        put16(34, 0);
        put16(36, 0);
        put32(38, (unix_host ? unix_regular_file_0644 << 16 : 0) | e.attributes);
        put32(42, static_cast<uint32_t>(e.header_offset));
        write_header_bytes(46 + n);
        count++;
    }
    put32(0, 0x06054B50);
    put16(4, 0);
    put16(6, 0);
    put16(8, count & 0xFFFF);
    put16(10, count & 0xFFFF);
    put32(12, static_cast<uint32_t>(out_pos - cd_start));
    put32(16, static_cast<uint32_t>(cd_start));
    put16(20, 0);
    write_header_bytes(22);
}
