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

}  // namespace kyros::bloch::detail
