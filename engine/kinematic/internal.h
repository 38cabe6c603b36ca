// Small helpers shared by the kinematic routines (not part of the component's surface).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "crystal/farray.h"
#include "crystal/metric.h"
#include "kinematic/dif.h"

namespace kyros::dif::detail {

// Positions 0..n-1 in the order of a stable ascending sort by key: equal keys keep their order,
// keys that are not numbers go last.
inline std::vector<int32_t> stable_order(const std::vector<float>& key) {
    std::vector<int32_t> order(key.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t p, int32_t q) {
        const float a = key[static_cast<size_t>(p)], b = key[static_cast<size_t>(q)];
        if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
        return a < b;
    });
    return order;
}

inline void to_real(const int32_t* v, float out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(v[i]);
}

// Plain sum of products of an integer triplet and a real triplet, in single precision.
inline float plain_dot(const int32_t* g, const float* z) {
    return static_cast<float>(g[0]) * z[0] + static_cast<float>(g[1]) * z[1] +
           static_cast<float>(g[2]) * z[2];
}

// One beam of the level lists: its number u, intensity AMP2(u), indices g (also as reals) and
// reciprocal length.
struct GradedBeam {
    int32_t u;
    float amp;
    const int32_t* g;
    float gr[3];
    double len;
};
// fn(beam) for the beams u = 2..nhkl of HKL with AMP2(u) >= 1e-15, in beam order; the caller has
// checked that AMP2 covers the beam list.
template <class Fn>
void for_each_graded_beam(Fn fn) {
    for (int32_t u = 2; u <= work.nhkl(); ++u) {
        GradedBeam b{u, work.AMP2(u), work.HKL.column(u), {}, 0.0};
        if (!(b.amp >= 1e-15f)) continue;
        to_real(b.g, b.gr);
        b.len = vlength(1, b.gr);
        fn(b);
    }
}

// DLIST from a per-beam level list (-1 for beams not drawn): the beams with a level, in beam
// order.  False, with DLIST left alone, when there is none.
bool store_levels(const std::vector<int32_t>& level);

// Slope and intercept of the line of every entry of a level list; per entry whether the
// reflection has a line (one along the beam has none).
std::vector<uint8_t> line_params(const FArray<int32_t>& list, FArray<float>& slope, FArray<float>& intercept);
// The records of a run, from the level lists, line parameters and beam positions.
void kikuchi_records(const std::vector<uint8_t>& has_line);
void disk_records();
void holz_records(const std::vector<uint8_t>& has_line);

}  // namespace kyros::dif::detail
