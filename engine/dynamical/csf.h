// The component `csf`: tables of symmetry-distinct structure factors of the loaded crystal.
//
// The reflections with s = |g|/2 up to a limit are enumerated on the primitive reciprocal basis of
// the crystal's centring, reduced to one per set of symmetry equivalents, sorted by s, and given a
// structure factor of one kind (X-ray, potential V, U or the absorptive part of U).  The list
// stays in `SFLIST` until `delete_sfmem`; Python reads it one record at a time with `get_sf`.
// The index-range estimate and the walk over the reflection box are shared with `powder`.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "crystal/farray.h"
#include "kinematic/records.h"

namespace kyros::csf {

using dif::ampphase_rec;
using dif::hkl_rec;

// One tabulated reflection: indices, s = |g|/2 (1/A), 0.5/s (the spacing d, A) and the value pair.
struct sf_rec {
    int32_t h, k, l;
    float s;
    float rs;
    ampphase_rec ap;
};
static_assert(sizeof(sf_rec) == 28);
static_assert(offsetof(sf_rec, s) == 12 && offsetof(sf_rec, rs) == 16 && offsetof(sf_rec, ap) == 20);

// ---- storage unit (1-based) ----------------------------------------------------------------------
extern FArray<hkl_rec> SFHKL;  // reduced reflection list in ascending s, until the table is built
extern FArray<sf_rec> SFLIST;  // the structure-factor table
extern int32_t nsf;            // number of reflections of both arrays

void alloc_sfhkl(int32_t n);  // nsf := 0, n entries (0, 0, 0)
int32_t count_sf();
void set_nsf(int32_t n);
void free_sfhkl();            // nsf unchanged
sf_rec make_sfrec(const hkl_rec& hkl, float s, float rs, const ampphase_rec& ap);
void alloc_sflist();          // nsf records, each (0, 0, 0), s 1, rs 0.5, pair (0, 0)
void free_sflist();
void print_sfrec(const sf_rec& rec, int32_t flag);
void print_sfhkl(const hkl_rec& hkl);

// ---- variables seen from Python ------------------------------------------------------------------
inline constexpr int32_t csf_xray = 1;  // kinds of structure factor
inline constexpr int32_t csf_v = 2;
inline constexpr int32_t csf_u = 3;
inline constexpr int32_t csf_a = 4;
inline constexpr int32_t amp_phase = 0;
extern int32_t ap_type, sf_type, smax;  // kept for callers; no routine reads them

// Largest number of reflections of a table or lines of a powder profile.
inline constexpr int32_t kMaxReflections = 32767;

// ---- routines -------------------------------------------------------------------------------------
// Index ranges and a size estimate for the reflections with s <= smax; gx, gy, gz (3 each) receive
// the primitive reciprocal basis of the centring.
void est_sfbeams(float s_max, int32_t* im, int32_t* jm, int32_t* km, int32_t* est, int32_t* gx,
                 int32_t* gy, int32_t* gz);
// Builds SFHKL and nsf: one reflection per symmetry class, ascending s.  est bounds the number kept.
void setsfgls(float s_max, int32_t im, int32_t jm, int32_t km, int32_t est, const int32_t* gx,
              const int32_t* gy, const int32_t* gz);
// Stable sort of SFHKL(1..nb) by dstar(1..nb), ascending; ndstar is the length of dstar.
void sfsortin(double* dstar, int32_t nb, int32_t ndstar);
// The whole table.  ret 0 (nb := nsf), 1 no crystal loaded (nothing changed), 2 kind outside 1..4,
// 3 too many reflections, -1 iflag < 0.
void generate_sf(float kv, float s_max, int32_t sftype, int32_t iflag, int32_t* nb, int32_t* ret);
// Recomputes records 2..nsf from SFHKL with kind id.  istatus 0, -1 iflag < 0, 2 no lists.
void sfact_csf(int32_t id, int32_t iflag, int32_t* istatus);
// Record ith.  ret 0, 1 index outside 1..nsf, 2 no table.
void get_sf(int32_t ith, int32_t* ret, int32_t* h, int32_t* k, int32_t* l, double* s, double* rs,
            double* ap1, double* ap2);
void delete_sfmem();

// ---- shared with the powder component -------------------------------------------------------------

struct IndexRanges {
    int32_t im = 0, jm = 0, km = 0, est = 0;
    int32_t gx[3] = {0, 0, 0}, gy[3] = {0, 0, 0}, gz[3] = {0, 0, 0};
};
IndexRanges index_ranges(float s_max);

// The box i = im..-im, j = jm..-jm, l = 0..km of candidates hkl = i gx + j gy + l gz, in that
// order, restricted to s = |g|/2 <= smax.  With half_plane, the plane l = 0 gives only one of each
// pair g, -g (i > 0, or i = 0 and j >= 0).  Ranges are cut to what the metric allows, which
// changes no result.  false: the box is too large to walk.
struct ReflectionBox {
    float smax;
    int64_t im, jm, km;
    int32_t gx[3], gy[3], gz[3];
    bool half_plane;
};
bool prepare_box(ReflectionBox& box);
// Calls visit(hkl, s) for every candidate of a prepared box; stops when visit returns false.
template <class Visit>
void walk_box(const ReflectionBox& box, Visit&& visit);

// Order of keys(0..n-1), ascending, stable, NaN last.
template <class T>
std::vector<int32_t> stable_order(const T* keys, int32_t n) {
    std::vector<int32_t> order(static_cast<size_t>(std::max(n, 0)));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [keys](int32_t p, int32_t q) {
        const T a = keys[p], b = keys[q];
        if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
        return a < b;
    });
    return order;
}

// s = |g|/2 of integer indices in the reciprocal metric.
double half_length(const int32_t hkl[3]);

template <class Visit>
void walk_box(const ReflectionBox& box, Visit&& visit) {
    if (!(box.smax >= 0.0f)) return;
    for (int64_t i = box.im; i >= -box.im; --i) {
        for (int64_t j = box.jm; j >= -box.jm; --j) {
            for (int64_t l = 0; l <= box.km; ++l) {
                if (box.half_plane && l == 0 && (i < 0 || (i == 0 && j < 0))) continue;
                int64_t v[3];
                bool fits = true;
                for (int c = 0; c < 3; ++c) {
                    v[c] = i * box.gx[c] + j * box.gy[c] + l * box.gz[c];
                    fits = fits && v[c] >= INT32_MIN && v[c] <= INT32_MAX;
                }
                if (!fits) continue;  // far beyond any reachable s
                const int32_t hkl[3] = {static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                                        static_cast<int32_t>(v[2])};
                const double s = half_length(hkl);
                if (!(s <= box.smax)) continue;
                if (!visit(hkl, s)) return;
            }
        }
    }
}

}  // namespace kyros::csf
