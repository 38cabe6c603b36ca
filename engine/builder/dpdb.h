// The diffraction-pattern database file and its writer.
//
// File layout, little-endian, no padding, no magic: one DPDBHEADER, then per pattern its DPHEAD
// followed by its nlines DPLINE records.  The writer keeps the header and an in-memory pattern
// list that the generator fills one pattern and one spot at a time; write_dpdb_file writes both
// and releases the list.  Pattern and line indices of this unit are 0-based.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kyros::dpdb {

static_assert(std::endian::native == std::endian::little, "the file records are little-endian");

struct DPDBHEADER {
    int32_t zero;         // reserved, always 0
    float dx;             // mesh step of the stereographic sampling
    float spoints[12];    // corner directions, corner after corner (x, y, z)
    float spxy[8];        // stereographic (x, y) of each corner in the sampling frame
    double ad[9];         // sampling-frame matrix, column-major
    double gmx[9];        // direct metric tensor, column-major
    double gmxr[9];       // reciprocal metric tensor, column-major
    int32_t ns;           // number of corner directions (0 to 4)
    int32_t nsp;          // number of patterns that follow
    int32_t bound[4];     // imin - 1, imax + 1, jmin - 1, jmax + 1
};
static_assert(sizeof(DPDBHEADER) == 328);
static_assert(offsetof(DPDBHEADER, dx) == 4 && offsetof(DPDBHEADER, spoints) == 8 &&
              offsetof(DPDBHEADER, spxy) == 56 && offsetof(DPDBHEADER, ad) == 88 &&
              offsetof(DPDBHEADER, gmx) == 160 && offsetof(DPDBHEADER, gmxr) == 232 &&
              offsetof(DPDBHEADER, ns) == 304 && offsetof(DPDBHEADER, nsp) == 308 &&
              offsetof(DPDBHEADER, bound) == 312);

struct DPHEAD {
    int16_t ix, iy;       // mesh indices (low 16 bits)
    int32_t nlines;       // number of DPLINE records that follow
    float sx, sy;         // stereographic X and Y of the mesh point
    float beamdir[3];     // beam direction of the pattern
};
static_assert(sizeof(DPHEAD) == 28);
static_assert(offsetof(DPHEAD, iy) == 2 && offsetof(DPHEAD, nlines) == 4 &&
              offsetof(DPHEAD, sx) == 8 && offsetof(DPHEAD, sy) == 12 &&
              offsetof(DPHEAD, beamdir) == 16);

struct DPLINE {
    int16_t h, k, l;      // Miller indices (low 16 bits)
    int16_t ktype;        // written as 0
    float gdist;          // reciprocal length of the reflection
    float px, py;         // position in the pattern plane
    float inten;          // intensity in percent of the pattern's strongest spot
    float pz;             // component normal to the pattern plane
};
static_assert(sizeof(DPLINE) == 28);
static_assert(offsetof(DPLINE, k) == 2 && offsetof(DPLINE, l) == 4 &&
              offsetof(DPLINE, ktype) == 6 && offsetof(DPLINE, gdist) == 8 &&
              offsetof(DPLINE, px) == 12 && offsetof(DPLINE, py) == 16 &&
              offsetof(DPLINE, inten) == 20 && offsetof(DPLINE, pz) == 24);

struct DPENTRY {
    DPHEAD head{};
    bool has_lines = false;     // the line array exists (nlines records)
    std::vector<DPLINE> lines;
};

extern DPDBHEADER dpdb_hdr;
// True while a pattern list exists (from init_dp_list until free_dp_list).
bool has_dp_list();

int32_t init_dp_list(int32_t ns, int32_t n, float dx);
void set_dpdb_spoints(const float* spoints, int32_t ns);
void set_dpdb_stereo_points(const float* xy, int32_t ns);
void set_dpdb_ad(const double* ad);
void set_dpdb_metric(const double* gmx, const double* gmxr);
void set_dpdb_grid_bounds(int32_t b0, int32_t b1, int32_t b2, int32_t b3);
int32_t set_dp_header(int32_t i, int32_t n, int32_t ix, int32_t iy, float x, float y,
                      const float* dir);
int32_t set_dp_line(int32_t i, int32_t j, const int32_t* hkl, const float* v);
int32_t write_dpdb_file(const char* path);
void free_dp_list();

}  // namespace kyros::dpdb
