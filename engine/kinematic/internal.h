// Small helpers shared by the kinematic routines (not part of the component's surface).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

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

}  // namespace kyros::dif::detail
