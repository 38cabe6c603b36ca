/*
 * Builds an atom sample from the loaded crystal in stages that share the namespace globals and the
 * mx_ lists. reset copies the crystal's atoms into the cell list. set_up_transform and mxtrans
 * then re-express that cell in a new cell given by pcell with origin shift t0: they collect the
 * lattice translations the new cell holds, fold the atoms into it, drop duplicates and install the
 * new metric. box or box0 copy the atoms of a range of cells into the block list, and place maps
 * the block through a frame of two directions into the sample. do_mxtal runs these in that order;
 * the get_ routines copy the sample out and cleanup frees it.
 */
#include "builder/mxtal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/util.h"
#include "crystal/vec3.h"

namespace kyros::mxtal {

float pcell[9];
float t0[3];
Mat3 qcell;
Mat3 tcell;
int32_t ig1[3], ig2[3];
float cella[6];
float cellb[6];
float cella0[3], p0[3], pc[3];
int32_t idebug;
int32_t errmsg, ith, jth, kth, ih, ik, il;
float xd[3], yd[3], zd[3], z0[3], radius, gh[3], gg[3], gl[3], a0[3], znumber, rmin, rmax;
double temp;

namespace {


// x - nint(x) (halves away from zero), then into [-1e-6, 1).
float fold(float x) {
    // x - round(x) lies in [-0.5, 0.5] and negatives are shifted up. 2.3 gives 0.3; 1.7 gives -0.3
    // and then 0.7; -5e-7 stays as it is, so near-zero values do not jump to almost 1.
    float f = x - std::round(x);
    if (f < -1e-6f) f += 1.0f;
    return f;
}

// Points closer than a tolerance in every coordinate: a hash of cubes several tolerances wide.
// A close pair lies in the same cube or in neighbouring ones, and only the neighbours toward
// which the point lies within reach of its cube's faces are searched.
class NearGrid {
public:
    // Cubes are eight reaches wide, so a point is near at most one face per axis and any_near
    // visits at most eight cubes, usually one.
    NearGrid(double reach, size_t expected) : reach_(reach), width_(8.0 * reach) {
        cells_.reserve(expected);
    }
    void add(const float p[3], int32_t index) {
        Cell3 c;
        double r[3];
        locate(p, c, r);
        cells_[key(c)].push_back(index);
    }
    // Calls f(index) for every stored point in the cubes near p until f returns true.
    template <class F>
    bool any_near(const float p[3], F&& f) const {
        Cell3 c;
        double r[3];
        locate(p, c, r);
        int64_t lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            // A neighbour along an axis is searched only when the point is closer than the reach
            // to that face. An offset of 0.3 reach also looks at cube c-1; an offset of 4 reach
            // looks at c alone. Callers match within kSameTol and use a reach of twice that, so no
            // close pair is missed.
            lo[k] = r[k] < reach_ ? -1 : 0;
            hi[k] = width_ - r[k] < reach_ ? 1 : 0;
        }
        for (int64_t dx = lo[0]; dx <= hi[0]; ++dx)
            for (int64_t dy = lo[1]; dy <= hi[1]; ++dy)
                for (int64_t dz = lo[2]; dz <= hi[2]; ++dz) {
                    auto it = cells_.find(key({{c.v[0] + dx, c.v[1] + dy, c.v[2] + dz}}));
                    if (it == cells_.end()) continue;
                    for (int32_t i : it->second)
                        if (f(i)) return true;
                }
        return false;
    }

private:
    struct Cell3 {
        int64_t v[3];
    };
    // The cube of p and p's offsets within it (a point that is not finite goes to cube 0).
    void locate(const float p[3], Cell3& c, double r[3]) const {
        for (int k = 0; k < 3; ++k) {
            const double x = static_cast<double>(p[k]);
            const double q = std::floor(x / width_);
            // The 1e12 bound keeps the conversion to int64 in range. A non-finite point gets an
            // offset of half a width, so no neighbour cube is searched for it.
            const bool ok = std::isfinite(q) && std::fabs(q) < 1e12;
            c.v[k] = ok ? static_cast<int64_t>(q) : 0;
            r[k] = ok ? x - q * width_ : 0.5 * width_;
        }
    }
    static uint64_t key(const Cell3& c) {
        // Mixes the three cube numbers into one key. Two cubes may share a key and a bucket, which
        // only adds candidates, because every caller compares the coordinates itself.
        uint64_t h = 1469598103934665603ull;
        for (int i = 0; i < 3; ++i) h = (h ^ static_cast<uint64_t>(c.v[i])) * 1099511628211ull;
        return h ^ (h >> 29);
    }
    double reach_, width_;
    std::unordered_map<uint64_t, std::vector<int32_t>> cells_;
};

bool finite_all(const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Sorts the first na atoms by z (ascending), x, y, types and B values following.
void sort_by_z(int32_t na, float* x, float* y, float* z, int32_t* types, float* dws) {
    // perm gets at least one entry so that data() is valid for na = 0.
    std::vector<int32_t> perm(static_cast<size_t>(std::max<int32_t>(na, 1)));
    std::iota(perm.begin(), perm.end(), 0);
    sort_carry(z, perm.data(), na, 2);
    if (na < 1) return;
    // The other arrays are gathered through perm: a[i] takes the old value at perm[i], while z is
    // left to sort_carry.
    auto apply = [&](auto* a) {
        using T = std::remove_pointer_t<decltype(a)>;
        // A copy is taken first because the gather reads positions it has already overwritten.
        std::vector<T> old(a, a + na);
        for (int32_t i = 0; i < na; ++i) a[i] = old[static_cast<size_t>(perm[static_cast<size_t>(i)])];
    };
    apply(x);
    apply(y);
    apply(types);
    apply(dws);
}

// Removes from the first na atoms every later atom within the tolerance of an earlier kept one
// in all three coordinates; returns the number left, the survivors in front in their order.
int32_t drop_duplicates(int32_t na, float* x, float* y, float* z, int32_t* types, float* dws) {
    if (na < 1) return 0;
    // All points go into the grid before the scan, so each atom finds the later atoms near it.
    NearGrid grid(2.0 * kSameTol, static_cast<size_t>(na));
    std::vector<char> removed(static_cast<size_t>(na), 0);
    for (int32_t i = 0; i < na; ++i) {
        const float p[3] = {x[i], y[i], z[i]};
        grid.add(p, i);
    }
    for (int32_t a = 0; a < na; ++a) {
        if (removed[static_cast<size_t>(a)]) continue;
        const float p[3] = {x[a], y[a], z[a]};
        // Only later atoms that are still present are removed, and a removed atom removes nothing.
        // With A near B and B near C, but A not near C, B goes and C stays. The callback returns
        // false so that every near atom is visited.
        grid.any_near(p, [&](int32_t b) {
            if (b > a && !removed[static_cast<size_t>(b)] && std::fabs(x[a] - x[b]) <= kSameTol &&
                std::fabs(y[a] - y[b]) <= kSameTol && std::fabs(z[a] - z[b]) <= kSameTol)
                removed[static_cast<size_t>(b)] = 1;
            return false;
        });
    }
    int32_t n = 0;
    // The compaction keeps the survivors in their order.
    for (int32_t a = 0; a < na; ++a) {
        if (removed[static_cast<size_t>(a)]) continue;
        x[n] = x[a];
        y[n] = y[a];
        z[n] = z[a];
        types[n] = types[a];
        dws[n] = dws[a];
        ++n;
    }
    return n;
}

// Checks the lengths of atom arrays handed in from Python.
bool arrays_hold(int32_t na, int32_t ma0, int32_t nit, int32_t ndws) {
    // ma0 is also the stride between the x, y and z columns of xpl in sortin and squeeze.
    if (na <= ma0 && na <= nit && na <= ndws) return true;
    FreeLine() << "The atom arrays are shorter than the number of atoms.";
    return false;
}

// qcell, tcell, ig1, ig2 from the stored pcell; nest as the cell estimate (bounds beyond a
// million cells are clipped, the count held below 2^40).  False when pcell cannot be inverted.
bool estimate_cells(int64_t* nest) {
    *nest = -1;
    if (!finite_all(pcell, 9)) return false;
    Mat3& q = qcell;
    for (int k = 1; k <= 3; ++k)
        for (int j = 1; j <= 3; ++j) q(k, j) = pcell[(j - 1) + 3 * (k - 1)];
    if (!inv3(q, tcell)) return false;
    int64_t cells = 1;
    for (int k = 1; k <= 3; ++k) {
        const float q1 = static_cast<float>(q(k, 1)), q2 = static_cast<float>(q(k, 2)),
                    q3 = static_cast<float>(q(k, 3));
        // For each row, the corners 0, q1, q2 and q3 and the pair sums are rounded to whole cells,
        // and ig1 and ig2 add one cell of margin. The row (1, 0, 0) gives hi = trunc(1.50001) = 1
        // and lo = 0, so ig1 = -1, ig2 = 2, four cells. An identity pcell gives 4^3 = 64 and nest
        // = 65.
        const float v[7] = {0.0f, q1, q2, q3, q1 + q2, q1 + q3, q2 + q3};
        float lo = 0.0f, hi = 0.0f;
        for (float x : v) {
            if (x < 0.0f) lo = std::min(lo, std::trunc(x - 0.50001f));
            if (x > 0.0f) hi = std::max(hi, std::trunc(x + 0.50001f));
        }
        // Bounds beyond a million cells cannot pass the limit; they are clipped to keep the
        // index arithmetic in range.
        lo = std::max(lo, -1e6f);
        hi = std::min(hi, 1e6f);
        ig1[k - 1] = static_cast<int32_t>(lo) - 1;
        ig2[k - 1] = static_cast<int32_t>(hi) + 1;
        cells *= ig2[k - 1] - ig1[k - 1] + 1;
        // The cap is applied at every step so the product cannot overflow int64.
        cells = std::min<int64_t>(cells, int64_t{1} << 40);
    }
    *nest = cells + 1;
    return true;
}

// Cell estimate and transformed cell of pcell0, t00 (transform and do_mxtal).
void set_up_transform(const float* pcell0, const float* t00, int32_t* ret) {
    std::memcpy(pcell, pcell0, sizeof pcell);
    std::memcpy(t0, t00, sizeof t0);
    *ret = 1;
    int64_t nest = 0;
    if (!finite_all(t0, 3) || !estimate_cells(&nest)) {
        *ret = -1;
        return;
    }
    // Room for every cell atom moved by every translation that nest allows, plus one.
    const int64_t nm = int64_t{mx_ncell} * nest + 1;
    if (nest > kMaxAtoms || nm > kMaxAtoms) {
        *ret = -1;
        return;
    }
    mxtrans(static_cast<int32_t>(nest), static_cast<int32_t>(nm), ret);
}

void reset() {
    mx_ntype = mx_nblock = mx_nsample = mx_nplace = 0;
    std::fill(std::begin(p0), std::end(p0), 0.0f);
    std::fill(std::begin(pc), std::end(pc), 0.0f);
    std::fill(std::begin(cella0), std::end(cella0), 0.0f);
    idebug = 0;
    // These are the default cell constants that get_cellconst returns.
    const float c[6] = {50, 50, 50, 90, 90, 90};
    std::copy(c, c + 6, cella);
    // The atoms of the crystal as far as its arrays hold them (none after a release).
    const int64_t n = std::clamp<int64_t>(crystal::state.atoms(), 0, INT32_MAX);
    const int32_t na = static_cast<int32_t>(n);
    mx_alloc_xyz(na, kCell);
    mx_alloc_dws(na, kCell);
    mx_alloc_itype(na, kCell);
    for (int32_t a = 1; a <= na; ++a) {
        for (int k = 1; k <= 3; ++k) cell_xyz(k, a) = crystal::state.ATPAR(k, a);
        cell_dw(a) = crystal::state.DW(a);
        cell_type(a) = crystal::state.ITYPE(a);
    }
    mx_ncell = na;
    crystal::init_constants();
}

// Atomic number of a crystal atom type, 0 for a type the crystal does not hold.
double atomic_number(int32_t type) {
    if (type < 1 || type > crystal::state.ntype || type > crystal::state.ZT.size()) return 0.0;
    return crystal::state.ZT(type);
}

// Allocates the block list for `cells` cells; false (block left empty) when it takes too long.
bool alloc_block(int64_t nx, int64_t ny, int64_t nz) {
    mx_nblock = 0;
    const bool some = nx > 0 && ny > 0 && nz > 0;
    // The product is taken in double so that huge ranges compare against the limit without
    // overflowing.
    const double visits = some ? static_cast<double>(nx) * ny * nz * std::max(mx_ncell, 1) : 0.0;
    if (visits > static_cast<double>(kMaxBlockVisits)) {
        FreeLine() << "Number of atoms exceeds the maximum allowed";
        FreeLine() << "Maximum : " << kMaxAtoms;
        // On failure the block arrays are reallocated empty.
        mx_alloc_xyz(0, kBlock);
        mx_alloc_dws(0, kBlock);
        mx_alloc_itype(0, kBlock);
        mx_alloc_rval(0, kBlock);
        return false;
    }
    // A block of more atoms than a sample may hold cannot be placed: the list stops one above.
    const int64_t capacity = std::min<int64_t>(
        (some ? nx * ny * nz * mx_ncell : 0) + 1, int64_t{kMaxAtoms} + 1);
    const int32_t n = static_cast<int32_t>(capacity);
    mx_alloc_xyz(n, kBlock);
    mx_alloc_dws(n, kBlock);
    mx_alloc_itype(n, kBlock);
    mx_alloc_rval(n, kBlock);
    return true;
}

// Fills the block list from the cells i0..i1 x j0..j1 x l0..l1 (inclusive) with the atoms that
// `accept` takes.
template <class Accept>
void fill_block(int64_t i0, int64_t i1, int64_t j0, int64_t j1, int64_t l0, int64_t l1, Accept&& accept) {
    // The block arrays' size is the capacity set by alloc_block. Filling stops silently there, and
    // place refuses a block that reaches the extra slot.
    const int64_t capacity = block_type.size();
    // An empty range in any direction, or a cell without atoms, places nothing: the cells of the
    // other directions are not walked.
    if (i1 < i0 || j1 < j0 || l1 < l0 || mx_ncell < 1) return;
    for (int64_t i = i0; i <= i1; ++i)
        for (int64_t j = j0; j <= j1; ++j)
            for (int64_t l = l0; l <= l1; ++l)
                for (int32_t a = 1; a <= mx_ncell; ++a) {
                    if (mx_nblock >= capacity) return;
                    // An atom of cell (i, j, l) is its cell coordinate plus the cell's integer
                    // offset.
                    const float p[3] = {static_cast<float>(cell_xyz(1, a) + static_cast<double>(i)),
                                        static_cast<float>(cell_xyz(2, a) + static_cast<double>(j)),
                                        static_cast<float>(cell_xyz(3, a) + static_cast<double>(l))};
                    if (!accept(p)) continue;
                    ++mx_nblock;
                    for (int k = 1; k <= 3; ++k) block_xyz(k, mx_nblock) = p[k - 1];
                    block_dw(mx_nblock) = cell_dw(a);
                    block_type(mx_nblock) = cell_type(a);
                    // The atomic number is 0 for a type the crystal does not hold.
                    block_z(mx_nblock) = atomic_number(cell_type(a));
                }
}

void set_cellb(int64_t nx, int64_t ny, int64_t nz) {
    // The block's edges are the cell edges times the cell counts (2 cells of a = 5 give 10); the
    // angles stay the same.
    cellb[0] = static_cast<float>(nx) * crystal::state.cell[0];
    cellb[1] = static_cast<float>(ny) * crystal::state.cell[1];
    cellb[2] = static_cast<float>(nz) * crystal::state.cell[2];
    for (int k = 3; k < 6; ++k) cellb[k] = crystal::state.cell[k];
}

bool box_impl(int32_t fnx0, int32_t fny0, int32_t fnz0, int32_t fnx1, int32_t fny1, int32_t fnz1) {
    const int64_t nx = int64_t{fnx1} - fnx0, ny = int64_t{fny1} - fny0, nz = int64_t{fnz1} - fnz0;
    set_cellb(nx, ny, nz);
    if (!alloc_block(nx, ny, nz)) return false;
    // Cells fnx0 .. fnx1-1 span the box, and isinbox drops atoms that fall on or past its upper
    // faces.
    fill_block(fnx0, int64_t{fnx1} - 1, fny0, int64_t{fny1} - 1, fnz0, int64_t{fnz1} - 1, [&](const float* p) {
        return isinbox(p[0], p[1], p[2], fnx0, fny0, fnz0, fnx1, fny1, fnz1) == 1;
    });
    return true;
}

bool box0_impl(float delta, int32_t nx0, int32_t ny0, int32_t nz0, int32_t nx1, int32_t ny1, int32_t nz1) {
    set_cellb(int64_t{nx1} - nx0, int64_t{ny1} - ny0, int64_t{nz1} - nz0);
    // A margin of one cell on every side, so each count is the range plus three.
    if (!alloc_block(int64_t{nx1} - nx0 + 3, int64_t{ny1} - ny0 + 3, int64_t{nz1} - nz0 + 3)) return false;
    // delta is a distance, turned into a fraction of each edge. delta = 1 with a = 5 gives 0.2, so
    // for nx0 = 0 and nx1 = 2, x must lie in (-0.200001, 2.200001).
    const float ex = delta / crystal::state.cell[0], ey = delta / crystal::state.cell[1], ez = delta / crystal::state.cell[2];
    const float lo[3] = {static_cast<float>(nx0) - ex - 1e-6f, static_cast<float>(ny0) - ey - 1e-6f,
                         static_cast<float>(nz0) - ez - 1e-6f};
    const float hi[3] = {static_cast<float>(nx1) + ex + 1e-6f, static_cast<float>(ny1) + ey + 1e-6f,
                         static_cast<float>(nz1) + ez + 1e-6f};
    fill_block(int64_t{nx0} - 1, int64_t{nx1} + 1, int64_t{ny0} - 1, int64_t{ny1} + 1, int64_t{nz0} - 1,
               int64_t{nz1} + 1, [&](const float* p) {
                   return lo[0] < p[0] && p[0] < hi[0] && lo[1] < p[1] && p[1] < hi[1] && lo[2] < p[2] &&
                          p[2] < hi[2];
               });
    return true;
}

}  // namespace

void init_mxtal() { reset(); }

int32_t mx_estimate(const float*, const float*) {
    int64_t nest = 0;
    // The arguments are ignored; the estimate comes from the pcell stored last and is clamped to
    // int32.
    if (!estimate_cells(&nest)) return -1;
    return static_cast<int32_t>(std::min<int64_t>(nest, INT32_MAX));
}

void transform(const float* pcell0, const float* t00, int32_t* ret) { set_up_transform(pcell0, t00, ret); }

void mxtrans(int32_t nn, int32_t nm, int32_t* ret) {
    *ret = -1;
    const Mat3& t = tcell;

    // New cell constants from the rows of pcell in the current metric.
    float row[3][3];
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) row[j][k] = pcell[j + 3 * k];
    float newcell[6];
    for (int j = 0; j < 3; ++j) newcell[j] = static_cast<float>(vlength(0, row[j]));
    // Angle j lies between the other two rows: alpha between rows 2 and 3, beta between 3 and 1,
    // gamma between 1 and 2. The cosine is clamped so that rounding cannot leave the domain of
    // acos.
    const int pairs[3][2] = {{1, 2}, {2, 0}, {0, 1}};
    for (int j = 0; j < 3; ++j) {
        double c = 0.0;
        if (!vcosang(0, row[pairs[j][0]], row[pairs[j][1]], c)) return;
        c = std::clamp(c, -1.0, 1.0);
        newcell[3 + j] = static_cast<float>(std::acos(c) * 180.0 / static_cast<double>(crystal::pi));
    }

    // Lattice translations folded into the new cell, each once.
    int64_t loops = 1;
    for (int k = 0; k < 3; ++k) {
        const int64_t n = int64_t{ig2[k]} - ig1[k] + 1;
        if (n <= 0) loops = 0;
        else loops = n > (int64_t{1} << 40) / std::max<int64_t>(loops, 1) ? int64_t{1} << 40 : loops * n;
    }
    // nn is the capacity of the translation list. With nn below 1, or with too many loops, nothing
    // changes and *ret stays -1.
    if (nn < 1 || loops > kMaxAtoms) return;
    std::vector<float> trans = {0.0f, 0.0f, 0.0f};
    NearGrid seen(2.0 * kSameTol, static_cast<size_t>(std::min<int64_t>(loops, nn)) + 1);
    // The origin is entry 0, so a lattice vector that folds to zero is never added again.
    seen.add(trans.data(), 0);
    if (loops > 0) {
        for (int64_t i = ig1[0]; i <= ig2[0]; ++i)
            for (int64_t j = ig1[1]; j <= ig2[1]; ++j)
                for (int64_t l = ig1[2]; l <= ig2[2]; ++l) {
                    const float v[3] = {static_cast<float>(i), static_cast<float>(j), static_cast<float>(l)};
                    float u[3];
                    // u is the old lattice vector in new-cell coordinates, folded into the new
                    // cell. With tcell the identity, every vector folds to 0 and the origin stays
                    // alone. With pcell doubling the first edge, tcell halves it, and (1, 0, 0)
                    // gives the new translation (0.5, 0, 0).
                    matvec3(t, v, u);
                    for (float& x : u) x = fold(x);
                    const bool known = seen.any_near(u, [&](int32_t e) {
                        const float* w = &trans[3 * static_cast<size_t>(e)];
                        // Two translations are the same when the sum of their coordinate
                        // differences is below kSameTol.
                        return std::fabs(u[0] - w[0]) + std::fabs(u[1] - w[1]) + std::fabs(u[2] - w[2]) < kSameTol;
                    });
                    if (known) continue;
                    const int64_t count = static_cast<int64_t>(trans.size() / 3);
                    // Finding more distinct translations than nn fails the whole transform.
                    if (count >= nn) return;  // the list is full
                    trans.insert(trans.end(), u, u + 3);
                    seen.add(u, static_cast<int32_t>(count));
                }
    }
    const int64_t ntrans = static_cast<int64_t>(trans.size() / 3);

    // Candidates: every cell atom, in new-cell coordinates, moved by every translation.
    const int64_t ncand = ntrans * mx_ncell;
    if (ncand > nm || ncand > kMaxAtoms) return;
    const int32_t nc = static_cast<int32_t>(ncand);
    std::vector<float> x(static_cast<size_t>(nc)), y(x.size()), z(x.size()), dws(x.size());
    std::vector<int32_t> types(x.size());
    std::vector<double> atom(static_cast<size_t>(3 * mx_ncell));
    for (int32_t a = 1; a <= mx_ncell; ++a)
        for (int i = 1; i <= 3; ++i) {
            double s = 0.0;
            // Each cell atom in new-cell coordinates is tcell times its old coordinates.
            for (int k = 1; k <= 3; ++k) s += t(i, k) * cell_xyz(k, a);
            atom[3 * static_cast<size_t>(a - 1) + static_cast<size_t>(i - 1)] = s;
        }
    int32_t c = 0;
    for (int64_t e = 0; e < ntrans; ++e)
        for (int32_t a = 1; a <= mx_ncell; ++a, ++c) {
            const float* u = &trans[3 * static_cast<size_t>(e)];
            const double* p = &atom[3 * static_cast<size_t>(a - 1)];
            // Each coordinate is shifted by the new origin t0 and folded into the new cell.
            x[static_cast<size_t>(c)] = fold(static_cast<float>(p[0]) + u[0] - t0[0]);
            y[static_cast<size_t>(c)] = fold(static_cast<float>(p[1]) + u[1] - t0[1]);
            z[static_cast<size_t>(c)] = fold(static_cast<float>(p[2]) + u[2] - t0[2]);
            types[static_cast<size_t>(c)] = cell_type(a);
            dws[static_cast<size_t>(c)] = static_cast<float>(cell_dw(a));
        }
    // Sorting first makes the kept copy of each duplicate the one lowest in z.
    sort_by_z(nc, x.data(), y.data(), z.data(), types.data(), dws.data());
    const int32_t kept = drop_duplicates(nc, x.data(), y.data(), z.data(), types.data(), dws.data());

    // The new metric; a failure leaves the crystal's cell, metric and the cell list as they were.
    const MetricBlock saved = metric;
    float p[6] = {newcell[0], newcell[1], newcell[2]};
    for (int j = 0; j < 3; ++j) {
        // set_metric receives the edges and the cosines of the angles, not the angles; 90 degrees
        // gives cos(pi/2), about 0.
        const float a = crystal::pi * newcell[3 + j];
        p[3 + j] = static_cast<float>(std::cos(static_cast<double>(a) / 180.0));
    }
    if (!set_metric(p)) {
        metric = saved;
        return;
    }
    std::copy(newcell, newcell + 6, crystal::state.cell);
    // The cell list is replaced only after the metric has been set.
    mx_alloc_xyz(kept, kCell);
    mx_alloc_dws(kept, kCell);
    mx_alloc_itype(kept, kCell);
    for (int32_t a = 1; a <= kept; ++a) {
        const size_t s = static_cast<size_t>(a - 1);
        cell_xyz(1, a) = x[s];
        cell_xyz(2, a) = y[s];
        cell_xyz(3, a) = z[s];
        cell_dw(a) = dws[s];
        cell_type(a) = types[s];
    }
    mx_ncell = kept;
    *ret = 1;
}

void sortin(int32_t na, float* xpl, int32_t* itype0, float* dws, int32_t ma0, int32_t nit, int32_t ndws) {
    if (!arrays_hold(na, ma0, nit, ndws)) return;
    const int64_t m = std::max(ma0, 0);
    // x, y and z are the three columns of xpl, each ma0 long; a negative ma0 counts as 0.
    sort_by_z(na, xpl, xpl + m, xpl + 2 * m, itype0, dws);
}

void squeeze(float* xpl, int32_t* mit, float* dws, int32_t* na, int32_t ma0, int32_t nit, int32_t ndws) {
    if (!arrays_hold(*na, ma0, nit, ndws)) return;
    const int64_t m = std::max(ma0, 0);
    *na = drop_duplicates(*na, xpl, xpl + m, xpl + 2 * m, mit, dws);
}

int32_t isinbox(float x, float y, float z, int32_t fnx0, int32_t fny0, int32_t fnz0, int32_t fnx1,
                int32_t fny1, int32_t fnz1) {
    auto in = [](float v, int32_t lo, int32_t hi) {
        // Each interval is shifted down by kSameTol. An atom just below a lower face is inside; an
        // atom at an upper face is outside. So for the boxes 0..1 and 1..2, x = 1.0 belongs only
        // to the second.
        return static_cast<float>(lo) - kSameTol <= v && v < static_cast<float>(hi) - kSameTol;
    };
    return in(x, fnx0, fnx1) && in(y, fny0, fny1) && in(z, fnz0, fnz1) ? 1 : 0;
}

void box(int32_t fnx0, int32_t fny0, int32_t fnz0, int32_t fnx1, int32_t fny1, int32_t fnz1) {
    box_impl(fnx0, fny0, fnz0, fnx1, fny1, fnz1);
}

void box0(float delta, int32_t nx0, int32_t ny0, int32_t nz0, int32_t nx1, int32_t ny1, int32_t nz1) {
    box0_impl(delta, nx0, ny0, nz0, nx1, ny1, nz1);
}

void place(float* vg, float* vl, float* t, const float* r, int32_t* ret) {
    *ret = -1;
    ++mx_nplace;
    double c = 0.0;
    if (!vcosang(0, vg, vl, c)) return;  // a zero-length direction (message printed)

    // Frame: x along vg, z along vl, y normal to both.
    float ex[3], ey[3], ez[3];
    // Both lengths are taken in the direct metric.
    const double lg = vlength(0, vg), ll = vlength(0, vl);
    for (int k = 0; k < 3; ++k) {
        ex[k] = static_cast<float>(vg[k] / lg);
        ez[k] = static_cast<float>(vl[k] / ll);
    }
    float normal[3];
    // The cross product of the two directions, turned by metric.gmxr, gives y. The result is
    // written into vl, so the caller's array is overwritten.
    cross3(vl, vg, normal);
    matvec3(metric.gmxr, normal, vl);
    const double ly = vlength(0, vl);
    if (!(ly > 0.0) || !std::isfinite(ly)) {
        FreeLine() << "The two directions of the frame are parallel.";
        return;
    }
    for (int k = 0; k < 3; ++k) ey[k] = static_cast<float>(vl[k] / ly);
    Mat3 frame, inverse;
    for (int k = 1; k <= 3; ++k) {
        frame(k, 1) = ex[k - 1];
        frame(k, 2) = ey[k - 1];
        frame(k, 3) = ez[k - 1];
    }
    // The frame's unit vectors have components of about one over the cell edges: the inverse is
    // taken of the frame scaled by the edge of a cube of the cell's volume, so that its test
    // judges the frame itself and not the size of the cell.
    const double det_g = det3(metric.gmx);
    // sqrt(det gmx) is the cell volume, so edge is its cube root: a cubic cell with a = 5 has det
    // 15625, volume 125 and edge 5.
    const double edge = det_g > 0.0 && std::isfinite(det_g) ? std::cbrt(std::sqrt(det_g)) : 1.0;
    Mat3 scaled;
    for (int i = 0; i < 9; ++i) scaled.a[i] = frame.a[i] * edge;
    if (!inv3(scaled, inverse)) return;
    // inv(edge F) = inv(F)/edge, so multiplying by edge gives the frame's own inverse.
    for (double& v : inverse.a) v *= edge;
    // pcell, qcell and tcell now describe the frame, so a later mx_estimate works on it.
    for (int i = 0; i < 9; ++i) pcell[i] = static_cast<float>(frame.a[i]);
    qcell = frame;
    tcell = inverse;

    const int32_t ntype = std::max(crystal::state.ntype, 0);
    mx_grow_atoms(mx_nblock, ntype);
    // The sample may not pass kMaxAtoms, and type numbers are kept far below INT32_MAX because
    // each placement adds ntype of them.
    if (int64_t{mx_nsample} + mx_nblock > kMaxAtoms || int64_t{mx_ntype} + ntype > INT32_MAX / 2) {
        FreeLine() << "Number of atoms exceeds the maximum allowed";
        FreeLine() << "Number of atoms in a : " << mx_nsample;
        FreeLine() << "Number of atoms to be placed : " << mx_nblock;
        FreeLine() << "Maximum : " << kMaxAtoms;
        return;
    }
    for (int32_t j = 1; j <= mx_nblock; ++j) {
        // Each block atom is moved by t in block coordinates, mapped by the frame's inverse, then
        // shifted by r.
        const float v[3] = {static_cast<float>(t[0] + block_xyz(1, j)), static_cast<float>(t[1] + block_xyz(2, j)),
                            static_cast<float>(t[2] + block_xyz(3, j))};
        float s[3];
        matvec3(inverse, v, s);
        const int32_t at = mx_nsample + j;
        for (int k = 1; k <= 3; ++k) sample_xyz(k, at) = static_cast<double>(s[k - 1]) + r[k - 1];
        sample_block(at) = mx_nplace;
        // Types are offset by the types of earlier placements, so each placement has its own type
        // numbers and symbols.
        sample_type(at) = block_type(j) + mx_ntype;
        sample_z(at) = block_z(j);
        sample_dw(at) = block_dw(j);
    }
    const Symbol10 blank = {{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};
    for (int32_t k = 1; k <= ntype; ++k) {
        Symbol10 s = blank;
        // Types beyond the crystal's label list keep a blank symbol.
        if (k <= crystal::state.LABELS.size()) std::memcpy(s.c, crystal::state.LABELS(k).c, sizeof s.c);
        symbols(mx_ntype + k) = s;
    }
    mx_ntype += ntype;
    mx_nsample += mx_nblock;
    *ret = 1;
}

void do_mxtal(const float* tmat, const float* tv, const int32_t* bvs1, const int32_t* bvs2, const float* px,
              float* pz, const float* pt, const float* pr, float dist, int32_t* ret) {
    *ret = 1;
    reset();
    int32_t status = 1;
    set_up_transform(tmat, tv, &status);
    if (status != 1) {
        *ret = -1;
        return;
    }
    bool filled;
    // A NaN distance matches neither test and returns -2, like a negative one.
    if (dist == 0.0f) {
        filled = box_impl(bvs1[0], bvs1[1], bvs1[2], bvs2[0], bvs2[1], bvs2[2]);
    } else if (dist > 0.0f) {
        filled = box0_impl(dist, bvs1[0], bvs1[1], bvs1[2], bvs2[0], bvs2[1], bvs2[2]);
    } else {
        *ret = -2;
        return;
    }
    if (!filled) {
        *ret = -3;
        return;
    }
    // px, pt and pr are copied because place takes writable pointers; pz is passed as it is, and
    // place overwrites it.
    float g[3] = {px[0], px[1], px[2]}, t[3] = {pt[0], pt[1], pt[2]}, r[3] = {pr[0], pr[1], pr[2]};
    // Codes: 1 on success, -1 when the transform fails, -2 for a negative distance, -3 when the
    // block is too large or the placement fails.
    place(g, pz, t, r, &status);
    *ret = status == 1 ? 1 : -3;
}

int32_t get_nxyz() { return mx_nsample; }

void get_xyzdata(int32_t n, double* xyz, int32_t* ret) {
    *ret = -1;
    // n must equal the sample size; the copy is 3n doubles in sample_xyz's storage order.
    if (n != mx_nsample || n < 0 || 3 * int64_t{n} > sample_xyz.size()) {
        FreeLine() << "get_xyzdata: n is " + std::to_string(n) + ", the sample holds " + std::to_string(mx_nsample) +
                          " atoms";
        return;
    }
    if (n > 0) std::memcpy(xyz, sample_xyz.data(), static_cast<size_t>(3 * int64_t{n}) * sizeof(double));
    *ret = 1;
}

void get_symdata(char* sym, int32_t* ret, int32_t m) {
    *ret = -1;
    // m / 10 truncates, so any m from 10n to 10n + 9 is accepted.
    if (m / 10 != mx_nsample || mx_nsample > sample_type.size()) {
        FreeLine() << "get_symdata: sym holds " + std::to_string(m) + " characters, the sample needs 10 for each of its " +
                          std::to_string(mx_nsample) + " atoms";
        return;
    }
    for (int32_t i = 1; i <= mx_nsample; ++i) {
        const int32_t k = sample_type(i);
        char* out = sym + 10 * static_cast<int64_t>(i - 1);
        // An atom whose type has no symbol gets ten blanks.
        if (k >= 1 && k <= mx_ntype && k <= symbols.size()) std::memcpy(out, symbols(k).c, 10);
        else std::memset(out, ' ', 10);
    }
    *ret = 1;
}

void get_cellconst(int32_t n, double* c, int32_t* ret) {
    if (n != 6) {
        FreeLine() << "get_cellconst: n must be 6, not " + std::to_string(n);
        *ret = -1;
        return;
    }
    // Success is 0 here, not 1 as in the other getters; the values are cella, which reset sets to
    // 50, 50, 50, 90, 90, 90.
    for (int i = 0; i < 6; ++i) c[i] = cella[i];
    *ret = 0;
}

void cleanup() {
    mx_free_atoms();
    // The counts are zeroed together with the freed lists, so the getters see an empty sample.
    mx_ncell = mx_nblock = mx_nsample = mx_ntype = mx_nplace = 0;
}

}  // namespace kyros::mxtal
