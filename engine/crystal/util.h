// Sort, fixed-length string and print helpers shared by every component.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "crystal/report.h"

namespace kyros {

// ---- sort -----------------------------------------------------------------

namespace detail {
// Quicksort of x(1..n) in ascending order (the SLATEC SSORT scheme, Algorithm 347 of the CACM),
// applying every interchange to y as well when y is not null.
void ssort(float* x, int32_t* y, int32_t n);
void ssort(float* x, float* y, int32_t n);
}  // namespace detail

// Sorts x(1..n) in place: k = 1 ascending, -1 descending, 2 / -2 likewise carrying y along.
// n < 1 or another k prints a line and leaves x unchanged.  Not stable.
// The carried values are 32-bit integers or reals.
template <class Y>
    requires std::is_same_v<Y, int32_t> || std::is_same_v<Y, float>
void sort_carry(float* x, Y* y, int32_t n, int32_t k) {
    if (n < 1) {
        put_text(" The number of values to be sorted is not positive.\n");
        return;
    }
    if (k != 1 && k != -1 && k != 2 && k != -2) {
        put_text(" The sort control parameter, K, is not 2, 1, -1, or -2.\n");
        return;
    }
    if (k < 0)
        for (int32_t i = 0; i < n; ++i) x[i] = -x[i];
    detail::ssort(x, (k == 2 || k == -2) ? y : nullptr, n);
    if (k < 0)
        for (int32_t i = 0; i < n; ++i) x[i] = -x[i];
}
inline void sort_carry(float* x, int32_t n, int32_t k) { sort_carry<float>(x, nullptr, n, k); }

// ---- fixed-length strings ---------------------------------------------------

int32_t lentrim(const char* s, int32_t n);
int32_t lentrim20(const char* s);
int32_t upcase(char* s, int32_t n);
int32_t lowcase(char* s, int32_t n);
int32_t firstdiff(const char* s, char c, int32_t n);

// ---- printers (formatted lines on standard output) -------------------------

void print_matrix3(const float* a);                          // 3x3, row by row, 3E15.5
void print_matrix8(const double* a, int64_t m, int64_t n);   // row by row, 4E15.5
void print_rows4(const float* a, int64_t m, int64_t n);      // row by row, 5F14.7
void print_matrix4(const float* a, int64_t m, int64_t n);    // column by column, 5F14.7
void print_vector4(const float* v, int64_t n);               // 5F15.7
void print_irows(const int32_t* a, int64_t m, int64_t n);    // row by row, 5(3I6)
void print_imatrix(const int32_t* a, int64_t m, int64_t n);  // column by column, 5(3I6)
void print_ivector(const int32_t* v, int64_t n);             // 5(3I6)
void print_irows2(const int32_t* a, int64_t m, int64_t n);
void print_imatrix2(const int32_t* a, int64_t m, int64_t n);
void print_ivector2(const int32_t* v, int64_t n);

// Fortran edit descriptors, used by the printers and by other formatted print-outs.
std::string fmt_E(double x, int w, int d);  // Ew.d
std::string fmt_F(double x, int w, int d);  // Fw.d
std::string fmt_I(int64_t i, int w);        // Iw

// A free-format (list-directed) line: a leading blank, then each item in its natural width;
// printed through put_text when it goes out of scope.
class FreeLine {
public:
    FreeLine() : s_(" ") {}
    FreeLine& operator<<(const char* t) { s_ += t; return *this; }
    FreeLine& operator<<(const std::string& t) { s_ += t; return *this; }
    FreeLine& operator<<(int32_t i);
    FreeLine& operator<<(int64_t i);
    FreeLine& operator<<(float x);
    FreeLine& operator<<(double x);
    FreeLine& text(const char* t, int len) { s_.append(t, static_cast<size_t>(len)); return *this; }
    ~FreeLine();

private:
    std::string s_;
};

}  // namespace kyros
