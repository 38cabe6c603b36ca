// Records made from Python and the module globals they may designate.
#include "record_registry.h"

#include <cstdlib>
#include <unordered_set>

#include "xidex_records.h"

namespace {
std::unordered_set<const void *> &made() {
    static std::unordered_set<const void *> records;
    return records;
}
}  // namespace

extern "C" void *xidex_record_new(size_t bytes) {
    void *p = std::calloc(1, bytes);
    if (p == nullptr) return nullptr;
    try {
        made().insert(p);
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
