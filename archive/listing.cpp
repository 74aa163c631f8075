// A specification names a directory and a pattern, and the shell's "*" or a list file can give
// thousands of specifications in one directory, one after another, or in a few directories in
// turn. Each of them listing its directory again and trying every name would make gathering
// quadratic, so a gathering call keeps the listings of the last few directories it used (by
// their directory strings), and once a listing has been searched for a few patterns without
// wildcards, the common case, the next ones are found by binary search in its names sorted as
// the wildcard compares them. The names a pattern matches come in listing order either way,
// exactly as a fresh listing gives them. The listing used least recently goes first, and those
// kept beside the one in use are bounded in number and bytes already before a new one is read,
// whose names grow in place without ever being copied; so many large directories named once
// each cost little more than one would.
#include "archive/listing.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "archive/console.h"

// Patterns without wildcards tried on every name of a listing before it is sorted for them: below
// this, trying is cheaper than sorting.
constexpr int32_t tries_before_sorting = 8;

// Listings kept at most, the one in use among them, and the bytes that those beside it may hold.
constexpr size_t max_kept_listings = 8;
constexpr size_t max_kept_bytes = 64u << 20;

struct KeptListing {
    std::string dir;
    Listing listing;
};
// Least recently used first; the one in use last.
static std::vector<KeptListing> kept;

// A mapping of up to this size that a listing lets go is kept for the next one to take: a -r run
// reads a listing for every directory, and unmapping written pages costs more than reading a
// small directory. Larger ones are unmapped, so no more than this is held idle; and no fewer
// than this many bytes past a listing's end are worth giving back.
constexpr size_t small_mapping = 1u << 20;
static char* spare_data = nullptr;
static size_t spare_capacity = 0;

NameBytes::NameBytes(NameBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

// The mapping this had goes with other.
NameBytes& NameBytes::operator=(NameBytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

NameBytes::~NameBytes() {
    if (data_ == nullptr) return;
    if (spare_data == nullptr && capacity_ <= small_mapping) {
        spare_data = data_;
        spare_capacity = capacity_;
    } else {
        ::munmap(data_, capacity_);
    }
}

void NameBytes::append(const char* s, size_t n) {
    if (data_ == nullptr && spare_data != nullptr) {
        std::swap(data_, spare_data);
        capacity_ = spare_capacity;
    }
    if (size_ + n > capacity_) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        size_t capacity = std::max(capacity_ * 2, page);
        while (capacity < size_ + n) capacity *= 2;
        void* at = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                    : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
        if (at == MAP_FAILED) fail_run("Error: malloc failed\n");
        data_ = static_cast<char*>(at);
        capacity_ = capacity;
    }
    std::memcpy(data_ + size_, s, n);
    size_ += n;
}

void NameBytes::trim() {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t pages = std::max((size_ + page - 1) / page * page, page);
    if (data_ != nullptr && capacity_ - pages >= small_mapping && ::mremap(data_, capacity_, pages, 0) != MAP_FAILED) {
        capacity_ = pages;
    }
}

[[noreturn]] static void fail_unlisted(const char* dir) {
    const char* reason = std::strerror(errno);
    fail_run("Error: %s could not be listed: %s\n", shown(dir).c_str(), reason);
}

void read_listing(const char* dir, Listing* listing) {
    NameBytes pages = std::move(listing->names);  // let go unless a listing is read into them
    *listing = Listing{};
    const char* path = dir[0] != '\0' ? dir : ".";
    DIR* stream = opendir(path);
    if (stream == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        fail_unlisted(path);
    }
    listing->exists = true;
    listing->names = std::move(pages);
    listing->names.clear();
    struct stat st;
    if (::fstat(dirfd(stream), &st) == 0) {
        listing->has_identity = true;
        listing->device = static_cast<uint64_t>(st.st_dev);
        listing->inode = static_cast<uint64_t>(st.st_ino);
    }
    for (;;) {
        errno = 0;  // readdir tells the listing's end from its failure only by errno
        const dirent* d = readdir(stream);
        if (d == nullptr) break;
        const char* name = d->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const size_t length = std::strlen(name) + 1;
        if (listing->names.size() + length > INT32_MAX) fail_run("Error: malloc failed\n");
        listing->names.append(name, length);
    }
    const int error = errno;
    closedir(stream);
    errno = error;
    if (error != 0) fail_unlisted(path);
    // Several listings may be kept: each holds what it needs, not what its growth left over.
    listing->names.trim();
}

// The memory a kept listing holds, about.
static size_t bytes_of(const KeptListing& k) {
    const Listing& l = k.listing;
    return k.dir.capacity() + l.names.capacity() + sizeof(int32_t) * l.by_fold.capacity();
}

// Lets the least recently used listings go until what is kept beside the listing in use fits the
// bounds: fewer than max_kept_listings, holding at most max_kept_bytes. The listing in use is the
// last one (spared 1) or one about to be read (spared 0). Returns the names' pages of the last
// listing let go, for the one about to be read.
static NameBytes drop_listings_beside(size_t spared) {
    const size_t beside = kept.size() - spared;
    size_t bytes = 0;
    for (size_t k = 0; k < beside; k++) bytes += bytes_of(kept[k]);
    size_t dropped = 0;
    while (dropped < beside && (beside - dropped > max_kept_listings - 1 || bytes > max_kept_bytes)) {
        bytes -= bytes_of(kept[dropped]);
        dropped++;
    }
    NameBytes pages;
    if (dropped > 0) pages = std::move(kept[dropped - 1].listing.names);
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(dropped));
    return pages;
}

Listing& remembered_listing(const char* dir) {
    if (!kept.empty() && kept.back().dir == dir) return kept.back().listing;
    auto at = std::find_if(kept.begin(), kept.end(), [&](const KeptListing& k) { return k.dir == dir; });
    if (at != kept.end()) {
        std::rotate(at, at + 1, kept.end());
        drop_listings_beside(1);
    } else {
        // Pages already touched cost less than new ones.
        NameBytes pages = drop_listings_beside(0);
        kept.push_back(KeptListing{dir, Listing{}});
        kept.back().listing.names = std::move(pages);
        read_listing(dir, &kept.back().listing);
    }
    return kept.back().listing;
}

void forget_listings() {
    std::vector<KeptListing>().swap(kept);
    if (spare_data != nullptr) ::munmap(spare_data, spare_capacity);
    spare_data = nullptr;
}

int64_t match_wildcard_steps = 0;

// The wildcard's case folding: ASCII letters only.
static char folded(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

static bool same_character(char a, char b) {
    a = folded(a);
    b = folded(b);
    if (a == '/') a = '\\';
    if (b == '/') b = '\\';
    return a == b;
}

// Greedy, with one point to come back to: the last '*' and the name position it has stretched
// to. An earlier '*' never needs trying again, since the last one can take up whatever it
// would, so the work stays within name length times pattern length.
int match_wildcard(const char* name, const char* pattern) {
    if (*pattern == '\0') return 1;
    const char* after_star = nullptr;  // pattern just after the last '*'
    const char* star_end = nullptr;    // name position where that '*' ends for now
    while (*name != '\0') {
        match_wildcard_steps++;
        if (*pattern == '*') {
            after_star = ++pattern;
            star_end = name;
        } else if (*pattern != '\0' && (*pattern == '?' || same_character(*pattern, *name))) {
            pattern++;
            name++;
        } else if (after_star != nullptr) {
            pattern = after_star;
            name = ++star_end;
        } else {
            return 0;
        }
    }
    while (*pattern == '*') pattern++;
    return *pattern == '\0' ? 1 : 0;
}

// a against b with letters folded, as strcmp compares: a pattern without wildcards or
// separators matches exactly the names that compare equal to it.
static int folded_compare(const char* a, const char* b) {
    for (;; a++, b++) {
        const auto x = static_cast<uint8_t>(folded(*a));
        const auto y = static_cast<uint8_t>(folded(*b));
        if (x != y || x == 0) return x - y;
    }
}

// The offset of the name after the one at offset at in names.
static int32_t next_name(const char* names, int32_t at) {
    return at + static_cast<int32_t>(std::strlen(names + at)) + 1;
}

void matching_names(Listing& listing, const char* pattern, std::vector<int32_t>* found) {
    found->clear();
    const char* names = listing.names.data();
    const auto end = static_cast<int32_t>(listing.names.size());
    // A pattern with wildcards or separators, or the empty one (which takes every name), is tried
    // on every name, and so is one without them until the listing has been sorted for them.
    const bool has_wildcards = pattern[0] == '\0' || std::strpbrk(pattern, "*?/\\") != nullptr;
    if (has_wildcards || listing.tries++ < tries_before_sorting) {
        for (int32_t at = 0; at < end; at = next_name(names, at)) {
            if (match_wildcard(names + at, pattern)) found->push_back(at);
        }
        return;
    }
    std::vector<int32_t>& order = listing.by_fold;
    if (order.empty() && end > 0) {
        order.reserve(static_cast<size_t>(std::count(names, names + end, '\0')));  // a NUL ends each name
        for (int32_t at = 0; at < end; at = next_name(names, at)) order.push_back(at);
        std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
            const int c = folded_compare(names + a, names + b);
            return c != 0 ? c < 0 : a < b;
        });
    }
    auto at = std::lower_bound(order.begin(), order.end(), pattern, [&](int32_t k, const char* p) {
        return folded_compare(names + k, p) < 0;
    });
    for (; at != order.end() && folded_compare(names + *at, pattern) == 0; ++at) found->push_back(*at);
}
