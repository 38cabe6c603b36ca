// What the engine test programs share: answers as lines "@<json>" on standard output, and the
// LAPACK library named on the command line.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include "dynamical/lapack.h"

namespace probe {

// A number as JSON reads it (NaN and the infinities as Python's json module writes them).
inline std::string num(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    char b[40];
    std::snprintf(b, sizeof b, "%.9g", x);
    return b;
}

template <typename T>
std::string list(const T* v, size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + num(static_cast<double>(v[i]));
    return s + "]";
}

// One answer line, after whatever the engine has printed.
inline void emit(const std::string& json) {
    std::fflush(stdout);
    std::printf("@%s\n", json.c_str());
    std::fflush(stdout);
}

// Loads the LAPACK library given as the first argument, when there is one; false after printing
// why it could not be loaded.
inline bool load_lapack(int argc, char** argv) {
    if (argc < 2) return true;
    std::string why;
    if (kyros::lapack::load(argv[1], why)) return true;
    std::printf("no LAPACK: %s\n", why.c_str());
    return false;
}

}  // namespace probe
