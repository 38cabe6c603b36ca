// What the Bloch-wave test programs share.
#pragma once

#include <complex>

#include "dynamical/bloch.h"
#include "dynamical/bloch_storage.h"

namespace probe {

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
