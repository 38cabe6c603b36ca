// Records made from Python and the module globals they may designate.
#include "record_registry.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>

#include "xidex_records.h"

static_assert(sizeof(HEADER) == 8 && sizeof(edc_t) == 20 && sizeof(IMAGE) == 24 && sizeof(KDIFDISK) == 32,
              "records are told apart by their sizes");

namespace {
std::map<const void *, size_t> &made() {  // record -> its size in bytes
    static std::map<const void *, size_t> records;
    return records;
}

// Address ranges [start, end) handed to Python and freed since: disjoint and not adjacent.
std::map<uintptr_t, uintptr_t> &gone() {
    static std::map<uintptr_t, uintptr_t> ranges;
    return ranges;
}

int64_t extent_in(const void *p, const void *block, size_t bytes) {
    const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(block);
    return a >= b && a < b + bytes ? static_cast<int64_t>(b + bytes - a) : -1;
}
}  // namespace

extern "C" void *xidex_record_new(size_t bytes) {
    void *p = std::calloc(1, bytes);
    if (p == nullptr) return nullptr;
    try {
        made().emplace(p, bytes);
    } catch (...) {
        std::free(p);
        return nullptr;
    }
    return p;
}

extern "C" void xidex_record_delete(void *record, size_t bytes) {
    auto it = made().find(record);
    if (it == made().end() || it->second != bytes) return;
    // Every record made was handed to Python: it is freed only when it can be remembered as gone.
    if (!xidex_memory_gone(record, bytes)) return;
    made().erase(it);
    std::free(record);
}

extern "C" int xidex_record_alive(const void *record, size_t bytes) {
    // The header of an IMAGE is its first field: a view of it has the image's address.
    const bool header = bytes == sizeof(HEADER);
    if (record == &ximg) return bytes == sizeof(IMAGE) || header;
    if (record == &edc) return bytes == sizeof(edc_t);
    auto it = made().find(record);
    return it != made().end() && (it->second == bytes || (header && it->second == sizeof(IMAGE)));
}

extern "C" int64_t xidex_record_extent(const void *p) {
    if (int64_t e = extent_in(p, &ximg, sizeof ximg); e >= 0) return e;
    if (int64_t e = extent_in(p, &edc, sizeof edc); e >= 0) return e;
    auto it = made().upper_bound(p);
    if (it == made().begin()) return -1;
    --it;
    return extent_in(p, it->first, it->second);
}

extern "C" int xidex_memory_gone(const void *p, size_t bytes) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p), b = a + bytes;
    auto &g = gone();
    // the ranges that overlap or touch [a, b) merge with it
    auto first = g.upper_bound(a);
    if (first != g.begin() && std::prev(first)->second >= a) --first;
    auto last = first;
    while (last != g.end() && last->first <= b) {
        a = std::min(a, last->first);
        b = std::max(b, last->second);
        ++last;
    }
    if (first != last && first->first == a) {  // grows in place: nothing to allocate
        first->second = b;
        g.erase(std::next(first), last);
        return 1;
    }
    try {
        g.emplace_hint(first, a, b);
    } catch (...) {
        return 0;
    }
    g.erase(first, last);
    return 1;
}

extern "C" int xidex_memory_is_gone(const void *p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    const auto &g = gone();
    auto it = g.upper_bound(a);
    return it != g.begin() && std::prev(it)->second > a;
}
