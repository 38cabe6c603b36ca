// Metric tensors, 3x3 algebra, vector lengths and angles, and lattice-centring rules.
#pragma once

#include <cstdint>

#include "crystal_state.h"

namespace kyros {

// gmx from a, b, c, cos(alpha), cos(beta), cos(gamma); gmxr its inverse.
// Returns false (after printing the inversion message) when the cell is degenerate.
bool set_metric(const float p[6]);

// B := inverse of A by cofactors.  |det| < 1e-7 prints "INVERTING A MATRIX FAILED, QUITTING..."
// and returns false, leaving B unchanged.
bool inv3(const Mat3& A, Mat3& B);
double det3(const Mat3& A);
// A·B.
Mat3 product3(const Mat3& A, const Mat3& B);

double vdot(const Mat3& G, const float u[3], const float v[3]);
double idot(const Mat3& G, const int32_t iu[3], const int32_t iv[3]);

// Space flag: 0 direct (gmx), any other value reciprocal (gmxr).
const Mat3& metric_of(int32_t space);
double vlength(int32_t space, const float u[3]);
double ilength(int32_t space, const int32_t iu[3]);
// Cosine of the angle between u and v; a vector shorter than 1e-36 prints the MTRC message and
// returns false with out left unchanged.
bool vcosang(int32_t space, const float u[3], const float v[3], double& out);
// Cosine for integer vectors; 0 when either vector has zero length.
double icosang(int32_t space, const int32_t iu[3], const int32_t iv[3]);
// Area of the parallelogram of u and v (0 for a zero vector).
double parea(int32_t space, const float u[3], const float v[3]);
// out(i) := sum_k A(i,k) v(k), products in double, running sum in single precision.
void matvec3(const Mat3& A, const float v[3], float out[3]);

// Primitive basis of the reflections the lattice letter crystal::syst allows; other letters
// leave g1..g3 unchanged.
void centering_basis(int32_t g1[3], int32_t g2[3], int32_t g3[3]);
// 0 for a reflection the centring extinguishes, else the centring factor 1, 2, 3 or 4.
int32_t centering_factor(int32_t h, int32_t k, int32_t l);

}  // namespace kyros
