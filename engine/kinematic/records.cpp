/*
 * Builds the screen records of a kinematic pattern and keeps three global result lists (Kikuchi
 * lines, HOLZ lines and disks), each paired with a count of records in use. A private ListRef
 * binds one list to its count so that allocation, release, bounds tests and trimming always change
 * both together. Allocation sets the count to the full capacity; a producer then calls the trim
 * function to lower it to the records it actually wrote. Fetches take 1-based indices, check them
 * against the count and report through ierr. The print functions write diagnostic lines through
 * FreeLine.
 */
#include "kinematic/records.h"

#include <cstring>

#include "crystal/util.h"

namespace kyros::dif {

line_rec make_line(float x1, float y1, float x2, float y2, int32_t level) {
    return {x1, y1, x2, y2, level};
}
disk_rec make_disk(float x, float y, float r, int32_t h, int32_t k, int32_t l) {
    return {x, y, r, h, k, l};
}
hkl_rec make_hkl(int32_t h, int32_t k, int32_t l) { return {h, k, l}; }
ampphase_rec make_ampphase(float a, float b) { return {a, b}; }

FArray<line_rec> kline_list;
FArray<line_rec> hline_list;
FArray<disk_rec> disk_list;
int32_t nkline = 0, nhline = 0, ndisk = 0;

namespace {

// A list and its count seen together; the count never exceeds the allocated length.
template <class R>
struct ListRef {
    FArray<R>& list;
    int32_t& count;

    void alloc(int32_t n) {
        // A negative or zero n gives an empty allocation and a count of 0, so alloc(-3) leaves a
        // list that holds nothing.
        list.allocate(n > 0 ? n : 0);
        count = n > 0 ? n : 0;
    }
    void release() {
        list.release();
        count = 0;
    }
    // The test is against the count, not the capacity, so records beyond a trimmed count are
    // refused even though they are still allocated.
    bool holds(int32_t ith) const { return list.allocated() && ith >= 1 && ith <= count; }
    int32_t counted() {
        // An unallocated list reports 0 whatever the count variable holds, and the count is reset
        // to match.
        if (!list.allocated()) count = 0;
        return count;
    }
    void trim(int32_t n, const char* message) {
        // Trimming can only lower the count. With a count of 50, trim(30) gives 30, while trim(60)
        // or trim(-1) prints the message and sets the count to 0; the list stays allocated in both
        // cases.
        if (list.allocated() && n >= 0 && count >= n) {
            count = n;
        } else {
            FreeLine() << message;
            count = 0;
        }
    }
};

ListRef<line_rec> klines() { return {kline_list, nkline}; }
ListRef<line_rec> hlines() { return {hline_list, nhline}; }
ListRef<disk_rec> disks() { return {disk_list, ndisk}; }

void deliver(const line_rec& r, float* x1, float* y1, float* x2, float* y2, int32_t* inten) {
    *x1 = r.x1;
    *y1 = r.y1;
    *x2 = r.x2;
    *y2 = r.y2;
    *inten = r.level;
}

}  // namespace

void alloc_klines(int32_t n) { klines().alloc(n); }
void alloc_hlines(int32_t n) { hlines().alloc(n); }
void alloc_disks(int32_t n) { disks().alloc(n); }
void free_klines() { klines().release(); }
void free_hlines() { hlines().release(); }
void free_disks() { disks().release(); }

void free_output_lists() {
    free_klines();
    free_hlines();
    free_disks();
}

void fetch_kline(int32_t ith, float* x1, float* y1, float* x2, float* y2, int32_t* inten,
                 int32_t* ierr) {
    // Unlike the HOLZ and disk fetches, a refused Kikuchi fetch prints nothing; only ierr tells
    // the caller.
    if (!klines().holds(ith)) {
        *ierr = 1;
        return;
    }
    deliver(kline_list(ith), x1, y1, x2, y2, inten);
    *ierr = 0;
}

void fetch_hline(int32_t ith, float* x1, float* y1, float* x2, float* y2, int32_t* inten,
                 int32_t* ierr) {
    if (!hlines().holds(ith)) {
        FreeLine() << "ERROR: RETRIEVING HOLZ LINE#:" << ith;
        *ierr = 1;
        return;
    }
    deliver(hline_list(ith), x1, y1, x2, y2, inten);
    *ierr = 0;
}

void fetch_disk(int32_t ith, float* x1, float* y1, float* r, int32_t* i1, int32_t* i2,
                int32_t* i3, int32_t* ierr) {
    if (!disks().holds(ith)) {
        FreeLine() << "ERROR: RETRIEVING DISKS, INDEX OUT OF BOUNDS";
        *ierr = 1;
        return;
    }
    const disk_rec& d = disk_list(ith);
    *x1 = d.x;
    *y1 = d.y;
    *r = d.r;
    *i1 = d.h;
    *i2 = d.k;
    *i3 = d.l;
    *ierr = 0;
}

int32_t count_klines() { return klines().counted(); }
int32_t count_hlines() { return hlines().counted(); }
// Unlike the two line counts, this one prints an error when no disk list is allocated.
int32_t count_disks() {
    if (!disk_list.allocated()) {
        FreeLine() << "ERROR: NO DISKS CREATED";
        ndisk = 0;
        return 0;
    }
    return ndisk;
}

void trim_klines(int32_t n) { klines().trim(n, "ERROR: NO KIKUCHI LINE EXISTS OR IN WRONG SIZE"); }
void trim_hlines(int32_t n) { hlines().trim(n, "ERROR: NO HOLZ LINE EXISTS OR IN WRONG SIZE"); }
void trim_disks(int32_t n) { disks().trim(n, "ERROR: NO DISKS CREATED OR IN WRONG SIZE"); }

void print_line(int32_t kind, const char* letter, int32_t n, const line_rec& rec) {
    // A null letter or any letter other than 'H' selects the Kikuchi label, and kind 2 selects the
    // ":e" form. For example, kind 2 with "H" gives "hline:e", and kind 1 with null gives
    // "kline:d".
    const bool holz = letter != nullptr && letter[0] == 'H';
    const char* label = holz ? (kind == 2 ? "hline:e" : "hline:d")
                             : (kind == 2 ? "kline:e" : "kline:d");
    // Ten characters of left-justified label plus the terminator, so each label prints in a
    // fixed-width column.
    char field[11];
    std::snprintf(field, sizeof field, "%-10s", label);
    FreeLine() << field << n << ": (" << rec.x1 << rec.y1 << ")" << ",(" << rec.x2 << rec.y2
               << ") " << rec.level;
}

void print_disk(int32_t n, const disk_rec& rec) {
    FreeLine() << "Disk#" << n << "C:" << rec.x << rec.y << "R:" << rec.r << "I: " << rec.h
               << rec.k << rec.l;
}

}  // namespace kyros::dif
