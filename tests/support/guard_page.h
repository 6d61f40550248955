// Test support for pure parsers: pieces of input placed so that their last
// byte is the last readable one before a page that cannot be read, so that
// a read past the bytes handed over crashes the test; and the ways a table
// row is cut into pieces (whole, in two at every offset, byte by byte).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace ts {

class guard_page {
  public:
    // Room for pieces of up to `pages` pages.
    explicit guard_page(size_t pages = 16) {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        pages_ = pages;
        base_ =
            (uint8_t *)mmap(nullptr, (pages + 1) * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(base_ + pages * page_, page_, PROT_NONE);
    }
    ~guard_page() { munmap(base_, (pages_ + 1) * page_); }
    guard_page(const guard_page &) = delete;
    guard_page &operator=(const guard_page &) = delete;

    // The bytes, copied to end where the unreadable page begins; valid
    // until the next call.
    const uint8_t *place(const std::string &bytes) {
        if (bytes.size() > pages_ * page_) abort();
        uint8_t *at = base_ + pages_ * page_ - bytes.size();
        if (!bytes.empty()) memcpy(at, bytes.data(), bytes.size());
        return at;
    }
    // `size` writable bytes that end where the unreadable page begins,
    // filled with `fill`; valid until the next call.
    uint8_t *room(size_t size, uint8_t fill = 0x55) {
        if (size > pages_ * page_) abort();
        uint8_t *at = base_ + pages_ * page_ - size;
        memset(at, fill, size);
        return at;
    }
    // The end of the readable bytes: a piece lies in [end - size, end).
    const uint8_t *end() const { return base_ + pages_ * page_; }

  private:
    size_t page_, pages_;
    uint8_t *base_;
};

// Every way a row of `size` bytes is cut in the tables: the ends of its
// pieces, as receives would hand them over.  First the whole input, then
// two pieces split at each offset, then one piece per byte.
inline std::vector<std::vector<size_t>> cuttings(size_t size) {
    std::vector<std::vector<size_t>> all;
    all.push_back({size});
    for (size_t at = 1; at < size; at++) all.push_back({at, size});
    std::vector<size_t> bytes;
    for (size_t i = 1; i <= size; i++) bytes.push_back(i);
    if (size > 1) all.push_back(bytes);
    return all;
}

// How a cutting is named in a failure message.
inline std::string cutting_name(const std::vector<size_t> &ends) {
    if (ends.size() == 1) return "whole";
    if (ends.size() == 2) return "split at " + std::to_string(ends[0]);
    return "byte by byte";
}

} // namespace ts
