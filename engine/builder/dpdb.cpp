// The writer of the diffraction-pattern database file.
#include "builder/dpdb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "crystal/report.h"

namespace kyros::dpdb {

// The file header, filled piece by piece by the setters below and written byte for byte by
// write_dpdb_file. It starts zeroed, so the reserved field stays 0.
DPDBHEADER dpdb_hdr{};

namespace {

// The pattern list, owned by this unit: created by init_dp_list, deleted by free_dp_list, and null
// in between.
std::vector<DPENTRY>* dpdb_list = nullptr;

// Number of corner slots a setter may fill.
int32_t corner_count(int32_t ns) { return std::clamp(ns, 0, 4); }

// True only if fwrite reports all n bytes written.
bool put(std::FILE* f, const void* p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

}  // namespace

bool has_dp_list() { return dpdb_list != nullptr; }

// Records the header sizes, then replaces any previous list with n default entries; a negative n
// gives an empty list. The header fields are set even when allocation fails, in which case the
// list stays null and 1 is returned.
int32_t init_dp_list(int32_t ns, int32_t n, float dx) {
    dpdb_hdr.dx = dx;
    dpdb_hdr.ns = ns;
    dpdb_hdr.nsp = n;
    free_dp_list();
    try {
        dpdb_list = new std::vector<DPENTRY>(static_cast<size_t>(std::max(n, 0)));
    } catch (const std::bad_alloc&) {
        dpdb_list = nullptr;
        put_textf("Error allocating memory for dp list.\n");
        return 1;
    }
    return 0;
}

// Copies up to four x, y, z triples. For example, ns 6 copies 12 floats and ns -1 copies none.
void set_dpdb_spoints(const float* spoints, int32_t ns) {
    std::copy(spoints, spoints + 3 * corner_count(ns), dpdb_hdr.spoints);
}

// Takes the x and y of each triple of xy (stride 3) into pairs (stride 2). For example, corner 1
// reads xy[3] and xy[4] into spxy[2] and spxy[3].
void set_dpdb_stereo_points(const float* xy, int32_t ns) {
    for (int32_t e = 0; e < corner_count(ns); ++e) {
        dpdb_hdr.spxy[2 * e] = xy[3 * e];
        dpdb_hdr.spxy[2 * e + 1] = xy[3 * e + 1];
    }
}

void set_dpdb_ad(const double* ad) { std::copy(ad, ad + 9, dpdb_hdr.ad); }

void set_dpdb_metric(const double* gmx, const double* gmxr) {
    std::copy(gmx, gmx + 9, dpdb_hdr.gmx);
    std::copy(gmxr, gmxr + 9, dpdb_hdr.gmxr);
}

void set_dpdb_grid_bounds(int32_t b0, int32_t b1, int32_t b2, int32_t b3) {
    dpdb_hdr.bound[0] = b0;
    dpdb_hdr.bound[1] = b1;
    dpdb_hdr.bound[2] = b2;
    dpdb_hdr.bound[3] = b3;
}

// Sets pattern i's header and gives it n zeroed lines, dropping any lines it had. It returns 2 for
// no list or an i outside nsp or the list, 3 for a negative n, and 5 when the lines cannot be
// allocated.
int32_t set_dp_header(int32_t i, int32_t n, int32_t ix, int32_t iy, float x, float y,
                      const float* dir) {
    if (dpdb_list == nullptr || i < 0 || i >= dpdb_hdr.nsp ||
        static_cast<size_t>(i) >= dpdb_list->size()) {
        put_textf("Error setting diffraction pattern header: %d\n", i);
        return 2;
    }
    if (n < 0) {
        put_textf("Error setting diffraction pattern header: line count %d\n", n);
        return 3;
    }
    DPENTRY& e = (*dpdb_list)[static_cast<size_t>(i)];
    e.head.nlines = n;
    // Keeps the low 16 bits, so ix 70000 is stored as 4464.
    e.head.ix = static_cast<int16_t>(static_cast<uint16_t>(ix));
    e.head.iy = static_cast<int16_t>(static_cast<uint16_t>(iy));
    e.head.sx = x;
    e.head.sy = y;
    std::copy(dir, dir + 3, e.head.beamdir);
    // Swapping with an empty vector releases the old storage, so a failed assign leaves has_lines
    // false and no stale lines.
    std::vector<DPLINE>().swap(e.lines);
    e.has_lines = false;
    try {
        e.lines.assign(static_cast<size_t>(n), DPLINE{});
        e.has_lines = true;
    } catch (const std::bad_alloc&) {
        put_textf("Error allocating memory for diffraction pattern lines: %d\n", i);
        return 5;
    }
    return 0;
}

// Fills line j of pattern i from hkl and the five values in v (gdist, px, py, inten, pz). It
// returns 2 for a bad pattern, 3 for a j outside 0 to nlines-1, and 4 when the lines were never
// allocated.
int32_t set_dp_line(int32_t i, int32_t j, const int32_t* hkl, const float* v) {
    if (dpdb_list == nullptr || i < 0 || i >= dpdb_hdr.nsp ||
        static_cast<size_t>(i) >= dpdb_list->size()) {
        put_textf("Error setting diffraction pattern line: %d\n", i);
        return 2;
    }
    DPENTRY& e = (*dpdb_list)[static_cast<size_t>(i)];
    if (j < 0 || j >= e.head.nlines) {
        put_textf("Error setting diffraction pattern line j: %d, %d\n", j, e.head.nlines);
        return 3;
    }
    if (!e.has_lines) {
        put_textf("Error setting diffraction pattern list: dpr null\n");
        return 4;
    }
    DPLINE& d = e.lines[static_cast<size_t>(j)];
    // h, k and l keep only their low 16 bits, as ix and iy do.
    d.h = static_cast<int16_t>(static_cast<uint16_t>(hkl[0]));
    d.k = static_cast<int16_t>(static_cast<uint16_t>(hkl[1]));
    d.l = static_cast<int16_t>(static_cast<uint16_t>(hkl[2]));
    d.ktype = 0;
    d.gdist = v[0];
    d.px = v[1];
    d.py = v[2];
    d.inten = v[3];
    d.pz = v[4];
    return 0;
}

// Returns 0 on success, 4 when the file cannot be opened, and -1 otherwise. The list is freed
// after a failed open and after all records are written, and kept on the other failures.
int32_t write_dpdb_file(const char* path) {
    if (dpdb_list == nullptr || dpdb_hdr.nsp <= 0) {
        put_textf("Error writing DPDB: empty data");
        return -1;
    }
    // A pattern whose line array could not be made is refused before the file is touched.
    for (size_t i = 0; i < dpdb_list->size(); ++i) {
        const DPENTRY& e = (*dpdb_list)[i];
        if (e.head.nlines > 0 && (!e.has_lines || e.lines.size() != static_cast<size_t>(e.head.nlines))) {
            put_textf("Error writing DPDB: no line data for pattern %d\n", static_cast<int>(i));
            return -1;
        }
    }
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        put_textf("Error writing output file: %s\n", path);
        free_dp_list();
        return 4;
    }
    if (!put(f, &dpdb_hdr, sizeof dpdb_hdr)) {
        put_system_error("error writing to DPDB file: header information missing");
        std::fclose(f);
        return -1;
    }
    // The list holds nsp entries: init_dp_list sets both.
    for (const DPENTRY& e : *dpdb_list) {
        if (!put(f, &e.head, sizeof e.head)) {
            put_system_error("Error writing dpheader info:");
            std::fclose(f);
            return -1;
        }
        // A negative count writes no lines. A positive count equals lines.size(), by the check
        // above.
        const size_t nl = static_cast<size_t>(std::max(e.head.nlines, 0));
        if (nl > 0 && !put(f, e.lines.data(), nl * sizeof(DPLINE))) {
            put_system_error("Error writing DPDB line info");
            std::fclose(f);
            return -1;
        }
    }
    // The list is released before the close is checked, so a failed close still leaves no list.
    free_dp_list();
    if (std::fclose(f) != 0) {
        put_system_error("Error: closing binary file!");
        return -1;
    }
    return 0;
}

// Deleting a null pointer does nothing in C++, so this may be called when no list exists.
void free_dp_list() {
    delete dpdb_list;
    dpdb_list = nullptr;
}

}  // namespace kyros::dpdb
