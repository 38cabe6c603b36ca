// Electron scattering factor of a neutral atom with its absorptive (thermal diffuse) part, and the
// Lagrange interpolation helpers it uses.
#pragma once

#include <cstdint>

namespace kyros {
namespace crystal {

// Value at t of the cubic through (x(k), y(k)), k = 1..4.
double lagrange4(const double x[4], double t, const double y[4]);
// Value at t of the quadratic through three points.
double lagrange3(const double x[3], double t, const double y[3]);
// Two-dimensional quadratic interpolation.  w(1..3, 1..3) is a block of a 4 x 4 column-major array
// (first index over xp, columns four values apart, one column per xq point): each column is
// interpolated at p over xp and rounded to single precision, then those three values at q over xq.
double lagrange3x3(double p, double q, const double xp[3], const double xq[3], const double* w);

// Status codes of atoms().
enum : int32_t {
    kAtomsOk = 0,
    kAtomsUnknownElement = 1,
    kAtomsMOutOfRange = 2,
    kAtomsSNegative = 3,
    kAtomsKvoltsOutOfRange = 4,
};

// Elastic electron scattering factor f (A) of the neutral atom named by the two characters of
// symbol (upper case, a one-letter symbol followed by a blank), damped by exp(-M S^2), and its
// absorptive factor FP (A) at accelerating voltage kvolts (kV); S = sin(theta)/lambda (1/A).
// M above 2.0 A^2 is clipped to 2.0 in *M.  *ierr >= 0 on entry: on return 0 or the code 1..4 of
// the failed check, with F = FP = 0.  *ierr < 0 on entry: a failed check also prints the fatal
// message (to standard error for -1*ierr = 0, else to standard output) and leaves its code in *ierr;
// valid input leaves *ierr as it was.  Beyond the tables (M S^2 > 6 or S > 6) F = FP = 0.
void atoms(const char symbol[2], double* M, double S, double kvolts, double* F, double* FP,
           int32_t* ierr);

// Atomic number of a two-character element symbol (upper case, blank-padded), 0 when unknown.
int32_t element_number(const char symbol[2]);

}  // namespace crystal
}  // namespace kyros
