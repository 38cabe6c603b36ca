// Helpers shared by the files of the Bloch-wave component (not part of its surface).
#pragma once

#include <cstdint>
#include <vector>


#include "dynamical/bloch.h"

namespace kyros::bloch::detail {

// True when the arrays of a run (beam list, structure matrix, aperture list, point beam list)
// agree with the run's counts, so that a point can be prepared; otherwise prints why.
bool run_ready(const char* who);
// The same, also requiring the sampling points and the output-position list.
bool points_ready(const char* who);

// Steps 1-9 of the per-point preparation for tangential wave vector t: excitation terms and
// normalisation factors of every beam, the STRMAT diagonal, the classification into BLIST.
// sg and gn hold nbeams values.  Returns false after the step's message on an error.
bool prepare_point(const float t[3], float* sg, float* gn, int32_t* ndiag, int32_t* npert);

// Largest number of strong beams over all sampling points (0 after a preparation error).
int32_t sizing_pass();

// Beam numbers of the kinematic beam list as reals.
void beam_vector(int32_t beam, float g[3]);

// Capacity (order) of the eigen arrays.
int64_t eigen_capacity();

// Complex product in single precision.
inline cfloat mul(const cfloat& x, const cfloat& y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

// Propagation through thickness t (A) of the last point solved: per eigenvalue m the phase
// factor E_m = (cos, sin)(-pi t Re(lambda_m) / K_n) in single precision and the amplitude factor
// a_m = exp(pi t Im(lambda_m) / K_n), so that a_m E_m = exp(-i pi t lambda_m / K_n).
struct Propagation {
    std::vector<cfloat> phase;
    std::vector<double> amp;
    void set(float thickness, int32_t ndiag);
    // sum over m of M(i, m) E_m M^-1(m, j) a_m: products in single precision, each term scaled by
    // a_m and rounded to single precision, the sum in double precision.
    void element(int32_t i, int32_t j, double* re, double* im) const;
};

}  // namespace kyros::bloch::detail
