// Small vector vocabulary beside the metric helpers (metric.h): the component cross product of
// two 3-vectors.  3 x 3 matrices are Mat3 (farray.h): nine column-major doubles.
#pragma once

#include "crystal/farray.h"

namespace kyros {

// out := u x v taken component by component (no metric), each component formed in T; out may
// be u or v.
template <class T>
void cross3(const T u[3], const T v[3], T out[3]) {
    const T c[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    out[0] = c[0];
    out[1] = c[1];
    out[2] = c[2];
}

}  // namespace kyros
