// What the Bloch-wave test programs share.
#pragma once

#include <complex>

#include "crystal/loader.h"
#include "dynamical/bloch.h"
#include "dynamical/bloch_storage.h"

namespace probe {

// Loads silicon with isotropic B (A^2); returns loadcrystal's status.
inline int32_t load_silicon(float b) {
    const float cel[6] = {5.431f, 5.431f, 5.431f, 90, 90, 90};
    const float att[5] = {0.125f, 0.125f, 0.125f, b, 1.0f};
    const char label[11] = "Si        ";
    const int32_t spg[2] = {227, 2};
    int32_t ret = 1;
    kyros::crystal::loadcrystal(cel, att, label, spg, 1, 1, 0, &ret, 1, 5);
    return ret;
}

// Drops the absorptive part of the structure matrix: every pair of couplings becomes the
// Hermitian mean of the two.
inline void drop_absorption() {
    using kyros::bloch::STRMAT;
    for (int32_t i = 1; i <= kyros::bloch::nbeams; ++i)
        for (int32_t j = 1; j < i; ++j) {
            const kyros::bloch::cfloat h = 0.5f * (STRMAT(i, j) + std::conj(STRMAT(j, i)));
            STRMAT(i, j) = h;
            STRMAT(j, i) = std::conj(h);
        }
}

}  // namespace probe
