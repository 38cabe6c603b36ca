// Pattern-database records of the indexing module: the DPDB file layout, the database held in
// memory (dpsession) and the experimental peak list (xpeaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xidex {

#pragma pack(push, 1)
// File header of a pattern database (328 bytes, little-endian).
struct DPDBHEADER {
    int32_t zero;
    float dx;               // mesh step of the stereographic sampling
    float spoints[4][3];    // corner directions
    float spxy[4][2];       // stereographic (x, y) of the corners
    double ad[9];           // sampling-frame matrix, column-major
    double gmx[9];          // direct metric tensor, column-major
    double gmxr[9];         // reciprocal metric tensor, column-major
    int32_t ns;             // number of corners
    int32_t nsp;            // number of patterns
    int32_t bound[4];       // imin-1, imax+1, jmin-1, jmax+1
};

// Header of one pattern (28 bytes).
struct DPHEAD {
    int16_t ix;
    int16_t iy;
    int32_t nlines;
    float sx;
    float sy;
    float beamdir[3];
};

// One spot of a pattern, or one experimental peak (28 bytes).
struct DPLINE {
    int16_t h;
    int16_t k;
    int16_t l;
    int16_t ktype;
    float gdist;
    float px;
    float py;
    float inten;
    float pz;
};
#pragma pack(pop)

static_assert(sizeof(DPDBHEADER) == 328);
static_assert(offsetof(DPDBHEADER, spxy) == 56 && offsetof(DPDBHEADER, ad) == 88);
static_assert(offsetof(DPDBHEADER, gmx) == 160 && offsetof(DPDBHEADER, gmxr) == 232);
static_assert(offsetof(DPDBHEADER, ns) == 304 && offsetof(DPDBHEADER, bound) == 312);
static_assert(sizeof(DPHEAD) == 28 && offsetof(DPHEAD, beamdir) == 16);
static_assert(sizeof(DPLINE) == 28 && offsetof(DPLINE, gdist) == 8 && offsetof(DPLINE, pz) == 24);

struct DPENTRY {
    DPHEAD head{};
    std::vector<DPLINE> lines;  // head.nlines records
};

// The database held in memory and the result of the last indexing.
struct DPSESSION {
    int16_t bestdp = 0;
    int16_t npeaks = 0;
    int16_t nindexed = 0;
    float angle = 0.0f;
    float score = 0.0f;
    float reliab = 0.0f;
    float corrmax = 0.0f;
    int32_t seldp = 0;
    bool empty = false;
    DPDBHEADER hdr{};
    bool patterns_held = false;     // a pattern array is held (one of no pattern too)
    std::vector<DPENTRY> dps;       // hdr.nsp patterns while held
    std::vector<int16_t> gridmask;  // rows * cols values while held
};

constexpr int32_t MAX_XPEAKS = 5000;

// The experimental peak list, nearest the pattern centre first.
struct XPEAKS {
    bool empty = false;
    float score = 0.0f;
    int32_t count = 0;
    bool indexed = false;
    float yc = 0.0f;
    float xc = 0.0f;
    DPLINE peaks[MAX_XPEAKS]{};
};

extern DPSESSION dpsession;
extern XPEAKS xpeaks;

// What the module says when the last peak search left no peaks (or none was run).
inline constexpr const char *peak_list_empty_text = "Experimental diffraction peak list empty. ";

// Releases the database held (patterns and grid mask) and marks the session empty.
void release_dp_list();

// The database is loaded and not released; the grid size of the header held.
bool dp_database_held();
// Grid of the mesh: with the header bounds (b0, b1, b2, b3), rows b3 - b2 + 1 and columns
// b1 - b0 + 1; the pattern with mesh indices (ix, iy) sits at row b3 - iy, column ix - b0.
struct Grid {
    int64_t b0, b3, rows, cols;
    int64_t cell(const DPHEAD &p) const;  // row * cols + column, or -1 outside the grid
};
Grid grid_of(const DPDBHEADER &h);

// Stable ascending sort of the values, applying every exchange to idx as well.
void sort_scores(std::vector<float> &values, std::vector<int64_t> &idx);

}  // namespace xidex
