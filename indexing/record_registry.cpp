// Records made from Python and the module globals they may designate.
#include "record_registry.h"

#include <cstdint>
#include <cstdlib>
#include <map>

#include "xidex_records.h"

static_assert(sizeof(HEADER) == 8 && sizeof(edc_t) == 20 && sizeof(IMAGE) == 24 && sizeof(KDIFDISK) == 32,
              "records are told apart by their sizes");

namespace {
std::map<const void *, size_t> &made() {  // record -> its size in bytes
    static std::map<const void *, size_t> records;
    return records;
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
