/*
 * Projects the distinct zone axes of dif::work.ZNLIST stereographically. distinct_directions drops
 * zero triples and same-sense repeats through a hash of unit vectors, so each direction is
 * compared only with nearby kept ones. do_stereogram checks the orientation and the shape of so,
 * gets matrix A from dif::invert_at_times_gmx, then turns each kept direction to the upper
 * hemisphere and writes its column. Each column is written at the direction's position in the kept
 * list.
 */
#include "builder/stereo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "crystal/crystal_state.h"
#include "crystal/metric.h"
#include "crystal/util.h"
#include "kinematic/dif.h"
#include "kinematic/dif_metric.h"

namespace kyros::stereo {

namespace {

struct Direction {
    int32_t uvw[3];
    float len;  // length of the index triple
};

// Same-sense parallel directions: the cosine of the index triples within 1e-4 of 1.
bool parallel(const int32_t* a, float la, const int32_t* b, float lb) {
    // The dot product is formed in 64 bits so large indices cannot overflow.
    const int64_t dot = int64_t{a[0]} * b[0] + int64_t{a[1]} * b[1] + int64_t{a[2]} * b[2];
    // Antiparallel triples give a cosine near -1 and are kept as distinct. For (1,0,0) and
    // (2,0,0): 2 / 1 / 2 = 1, a repeat.
    return std::fabs(static_cast<float>(dot) / la / lb - 1.0f) < 1e-4f;
}

// The zone list without zero triples and without repeats of a direction kept before.  Kept
// directions are looked up through a hash of their unit vectors (a parallel pair lies less than
// 0.015 apart).
std::vector<Direction> distinct_directions(int32_t count) {
    std::vector<Direction> kept;
    std::unordered_map<uint64_t, std::vector<int32_t>> cells;
    // A cosine above 1 - 1e-4 means unit vectors less than sqrt(2e-4), about 0.0141, apart, so a
    // repeat always lies in the same or a neighbouring 0.02 bucket.
    constexpr double step = 0.02;
    auto cell_of = [&](const int32_t* w, double len, int64_t c[3]) {
        for (int k = 0; k < 3; ++k) c[k] = static_cast<int64_t>(std::floor(w[k] / len / step));
    };
    // Bucket indices run from -51 to 50, so the +512 offset keeps each in 10 unsigned bits and the
    // three fields cannot overlap.
    auto key = [](int64_t x, int64_t y, int64_t z) {
        return (static_cast<uint64_t>(x + 512) << 20) | (static_cast<uint64_t>(y + 512) << 10) |
               static_cast<uint64_t>(z + 512);
    };
    for (int32_t i = 1; i <= count; ++i) {
        const int32_t* w = dif::work.ZNLIST.column(i);
        const int64_t sq = int64_t{w[0]} * w[0] + int64_t{w[1]} * w[1] + int64_t{w[2]} * w[2];
        const float len = std::sqrt(static_cast<float>(sq));
        // A zero triple has no direction and is neither kept nor counted.
        if (len == 0.0f) continue;
        int64_t c[3];
        cell_of(w, std::sqrt(static_cast<double>(sq)), c);
        bool repeat = false;
        // All 27 neighbouring buckets are searched, because a parallel pair can straddle a bucket
        // edge.
        for (int64_t dx = -1; dx <= 1 && !repeat; ++dx)
            for (int64_t dy = -1; dy <= 1 && !repeat; ++dy)
                for (int64_t dz = -1; dz <= 1 && !repeat; ++dz) {
                    auto it = cells.find(key(c[0] + dx, c[1] + dy, c[2] + dz));
                    if (it == cells.end()) continue;
                    for (int32_t q : it->second) {
                        const Direction& d = kept[static_cast<size_t>(q)];
                        if (parallel(w, len, d.uvw, d.len)) {
                            repeat = true;
                            break;
                        }
                    }
                }
        if (repeat) continue;
        // Only kept directions are registered, so later repeats are compared with the first
        // occurrence.
        cells[key(c[0], c[1], c[2])].push_back(static_cast<int32_t>(kept.size()));
        kept.push_back({{w[0], w[1], w[2]}, len});
    }
    return kept;
}

}  // namespace

void do_stereogram(double* so, int32_t* nz, int32_t* ret, int32_t m, int32_t n) {
    *nz = 0;
    *ret = -1;
    // On this failure and the next two, nz stays 0 and ret stays -1.
    if (!dif::orientation_fits_crystal("do_stereogram")) return;
    // Each kept direction writes the column of its kept index, which is below the zone-list
    // length, so n must be at least that length.
    if (m != 6 || n < dif::work.nznlist()) {
        FreeLine() << "do_stereogram: so is " + std::to_string(m) + " x " + std::to_string(n) + ", the zone list needs 6 x " +
                          std::to_string(dif::work.nznlist()) + " or more columns";
        return;
    }
    Mat3 A;
    if (!dif::invert_at_times_gmx(A)) return;
    *ret = 1;

    const int32_t count = dif::work.nznlist();
    const std::vector<Direction> kept = distinct_directions(count);
    const int32_t nk = static_cast<int32_t>(kept.size());
    *nz = nk;

    // Shortest directions first; each keeps its column of first occurrence.
    std::vector<float> len(static_cast<size_t>(std::max(nk, 1)));
    std::vector<int32_t> column(len.size());
    for (int32_t q = 0; q < nk; ++q) {
        len[static_cast<size_t>(q)] = kept[static_cast<size_t>(q)].len;
        column[static_cast<size_t>(q)] = q;
    }
    sort_carry(len.data(), column.data(), nk, 2);
    for (int32_t s = 0; s < nk; ++s) {
        const int32_t q = column[static_cast<size_t>(s)];
        int32_t uvw[3] = {kept[static_cast<size_t>(q)].uvw[0], kept[static_cast<size_t>(q)].uvw[1],
                          kept[static_cast<size_t>(q)].uvw[2]};
        const double length = ilength(0, uvw);
        float d[3], t[3];
        for (int k = 0; k < 3; ++k) d[k] = static_cast<float>(uvw[k] / length);
        matvec3(A, d, t);
        // A direction pointing below the plane is reversed, indices included, so the denominator
        // t[2] + 1 stays positive. A t of (0,0,-1) becomes (0,0,1) and projects to the centre.
        if (t[2] < -1e-4f) {
            for (int k = 0; k < 3; ++k) {
                d[k] = -d[k];
                uvw[k] = -uvw[k];
            }
            matvec3(A, d, t);
        }
        const int32_t mx = std::max({std::abs(uvw[0]), std::abs(uvw[1]), std::abs(uvw[2])});
        double* col = so + 6 * static_cast<int64_t>(q);
        // x = t0 / (1 + t2): t = (1,0,0) gives 1, the edge of the projection; t = (0,0,1) gives 0.
        col[0] = t[0] / (t[2] + 1.0f);
        col[1] = t[1] / (t[2] + 1.0f);
        // Larger indices get smaller markers, with a floor: [100] gives 0.02, and a largest index
        // of 10 gives 0.002, raised to 0.004.
        col[2] = std::max(0.004f, 0.02f / static_cast<float>(mx));
        for (int k = 0; k < 3; ++k) col[3 + k] = uvw[k];
    }
}

// The zone-list length is the least column count do_stereogram accepts.
int32_t get_stereolimit() { return dif::work.nznlist(); }

}  // namespace kyros::stereo
