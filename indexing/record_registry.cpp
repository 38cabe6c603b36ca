// Records made from Python and the module globals they may designate.
#include "record_registry.h"

#include <cstdint>
#include <cstdlib>
#include <map>

#include "xidex_records.h"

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

extern "C" void xidex_record_delete(void *record) {
    if (record != nullptr && made().erase(record) == 1) std::free(record);
}

extern "C" int xidex_record_alive(const void *record) {
    // The header of an IMAGE is its first field: a view of it has the image's address.
    return record == &ximg || record == &edc || made().count(record) != 0;
}

extern "C" int64_t xidex_record_extent(const void *p) {
    if (int64_t e = extent_in(p, &ximg, sizeof ximg); e >= 0) return e;
    if (int64_t e = extent_in(p, &edc, sizeof edc); e >= 0) return e;
    auto it = made().upper_bound(p);
    if (it == made().begin()) return -1;
    --it;
    return extent_in(p, it->first, it->second);
}
