#include "util.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kyros {

// ---- sort -----------------------------------------------------------------

namespace {

// Quicksort of x[0..n-1] ascending, applying every interchange to y as well when y is not null.
// Positions below are 1-based (i..j the current segment), as in the published scheme.
template <class Y>
void quicksort(float* x, Y* y, int32_t n) {
    auto X = [x](int64_t p) -> float& { return x[p - 1]; };
    auto swap = [x, y](int64_t p, int64_t q) {
        std::swap(x[p - 1], x[q - 1]);
        if (y) std::swap(y[p - 1], y[q - 1]);
    };
    // Stack of deferred segments; because the larger part is always the one deferred, its depth
    // stays near log2(n), below 31 for any int32_t n.
    int64_t il[64], iu[64];
    int m = 0;
    int64_t i = 1, j = n;
    if (j <= i) return;
    // r starts at 0.375 and is adjusted once before the first split.
    const float r = 0.375f + 0.0390625f;
    for (;;) {
        if (j - i >= 1) {
            // With r = 0.4140625, a segment i = 1, j = 11 takes ij = 1 + floor(10 * 0.4140625) = 5
            // as the middle candidate.
            const int64_t ij = i + static_cast<int64_t>(static_cast<float>(j - i) * r);
            // After these swaps X(i) <= X(ij) <= X(j), so X(i) stops the downward scan and X(j)
            // the upward one without bounds checks.
            if (X(i) > X(ij)) swap(i, ij);
            if (X(j) < X(ij)) {
                swap(j, ij);
                if (X(i) > X(ij)) swap(i, ij);
            }
            const float t = X(ij);
            int64_t k = i, l = j;
            for (;;) {
                do --l; while (X(l) > t);
                do ++k; while (X(k) < t);
                // Once the scans cross, i..l holds values no greater than t and k..j values no
                // smaller.
                if (k > l) break;
                swap(k, l);
            }
            // Keep the larger part for later, go on with the smaller one.
            if (l - i > j - k) {
                il[m] = i; iu[m] = l; i = k;
            } else {
                il[m] = k; iu[m] = j; j = l;
            }
            ++m;
            continue;
        }
        // A segment of one value needs no work, so a deferred segment is taken up, and an empty
        // stack ends the sort.
        if (m == 0) break;
        --m;
        i = il[m];
        j = iu[m];
    }
}

}  // namespace

void detail::ssort(float* x, int32_t* y, int32_t n) { quicksort(x, y, n); }
void detail::ssort(float* x, float* y, int32_t n) { quicksort(x, y, n); }

// ---- fixed-length strings ---------------------------------------------------

int32_t lentrim(const char* s, int32_t n) {
    while (n > 0 && s[n - 1] == ' ') --n;
    // A negative n also gives 0.
    return n > 0 ? n : 0;
}

int32_t lentrim20(const char* s) { return lentrim(s, 20); }

int32_t upcase(char* s, int32_t n) {
    const int32_t len = lentrim(s, n);
    for (int32_t i = 0; i < len; ++i)
        if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
    return len;
}

int32_t lowcase(char* s, int32_t n) {
    const int32_t len = lentrim(s, n);
    for (int32_t i = 0; i < len; ++i)
        if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
    return len;
}

// Returns the 1-based position of the first character within the trimmed length that is not c, or
// 0 when there is none, including an all-blank string.
int32_t firstdiff(const char* s, char c, int32_t n) {
    const int32_t len = lentrim(s, n);
    for (int32_t i = 0; i < len; ++i)
        if (s[i] != c) return i + 1;
    return 0;
}

// ---- Fortran edit descriptors ----------------------------------------------

std::string fmt_E(double x, int w, int d) {
    std::string body;
    if (!std::isfinite(x)) {
        body = std::isnan(x) ? "NaN" : (x < 0 ? "-Infinity" : "Infinity");
    } else {
        // d significant digits as 0.ddddd, exponent adjusted accordingly.
        char buf[64];
        // %.*e with d - 1 decimals gives d significant digits as d.ddd; the exponent is then
        // raised by one for the 0.ddd form: x = 1234.5, d = 5 gives "1.2345e+03", digits "12345",
        // exp10 4, body "0.12345E+04".
        std::snprintf(buf, sizeof buf, "%.*e", d - 1, std::fabs(x));
        int exp10 = 0;
        std::string digits;
        for (const char* p = buf; *p && *p != 'e'; ++p)
            if (*p >= '0' && *p <= '9') digits += *p;
        exp10 = std::atoi(std::strchr(buf, 'e') + 1) + 1;
        // Zero prints as 0.000e+00, whose exponent would become 1.
        if (x == 0.0) exp10 = 0;
        const bool neg = std::signbit(x) && x != 0.0;
        body = neg ? "-0." : "0.";
        body += digits;
        char e[16];
        // Exponents past 99 drop the letter E and take three digits, e.g. "0.12345+100".
        if (std::abs(exp10) <= 99)
            std::snprintf(e, sizeof e, "E%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        else
            std::snprintf(e, sizeof e, "%c%03d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        body += e;
    }
    if (static_cast<int>(body.size()) > w) return std::string(static_cast<size_t>(w), '*');
    return std::string(static_cast<size_t>(w) - body.size(), ' ') + body;
}

std::string fmt_F(double x, int w, int d) {
    // Large enough for the longest fixed-notation double, about 309 integer digits, plus the
    // decimals.
    char buf[400];
    if (!std::isfinite(x))
        std::snprintf(buf, sizeof buf, "%s", std::isnan(x) ? "NaN" : (x < 0 ? "-Infinity" : "Infinity"));
    else
        std::snprintf(buf, sizeof buf, "%.*f", d, x);
    std::string body = buf;
    if (static_cast<int>(body.size()) > w) return std::string(static_cast<size_t>(w), '*');
    return std::string(static_cast<size_t>(w) - body.size(), ' ') + body;
}

std::string fmt_I(int64_t i, int w) {
    std::string body = std::to_string(i);
    if (static_cast<int>(body.size()) > w) return std::string(static_cast<size_t>(w), '*');
    return std::string(static_cast<size_t>(w) - body.size(), ' ') + body;
}

// ---- printers -------------------------------------------------------------

namespace {

// Writes n values, `per_line` to a line; a count of zero or less gives one empty line.
template <class Get, class Fmt>
void print_values(int64_t n, int per_line, Get get, Fmt fmt) {
    std::string line;
    if (n <= 0) {
        put_text("\n");
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        line += fmt(get(i));
        if ((i + 1) % per_line == 0 || i + 1 == n) {
            line += '\n';
            put_text(line);
            line.clear();
        }
    }
}

// Index of the t-th value (0-based) of an m x n column-major matrix read row by row.
inline int64_t by_rows(int64_t t, int64_t m, int64_t n) { return (t / n) + m * (t % n); }

auto e155 = [](double v) { return fmt_E(v, 15, 5); };
auto f147 = [](double v) { return fmt_F(v, 14, 7); };
auto f157 = [](double v) { return fmt_F(v, 15, 7); };
auto i6 = [](int64_t v) { return fmt_I(v, 6); };

// A zero or negative dimension gives no values, so the printer writes one empty line.
int64_t count(int64_t m, int64_t n) { return (m > 0 && n > 0) ? m * n : 0; }

}  // namespace

void print_matrix3(const float* a) {
    // by_rows reads the column-major array row by row: t = 1 with m = n = 3 gives 0 + 3 * 1 = 3,
    // row 1 column 2.
    print_values(9, 3, [&](int64_t t) { return a[by_rows(t, 3, 3)]; }, e155);
}
void print_matrix8(const double* a, int64_t m, int64_t n) {
    print_values(count(m, n), 4, [&](int64_t t) { return a[by_rows(t, m, n)]; }, e155);
}
void print_rows4(const float* a, int64_t m, int64_t n) {
    print_values(count(m, n), 5, [&](int64_t t) { return a[by_rows(t, m, n)]; }, f147);
}
void print_matrix4(const float* a, int64_t m, int64_t n) {
    // Column-by-column output is the storage order itself.
    print_values(count(m, n), 5, [&](int64_t t) { return a[t]; }, f147);
}
void print_vector4(const float* v, int64_t n) {
    print_values(n, 5, [&](int64_t t) { return v[t]; }, f157);
}
void print_irows(const int32_t* a, int64_t m, int64_t n) {
    print_values(count(m, n), 15, [&](int64_t t) { return a[by_rows(t, m, n)]; }, i6);
}
void print_imatrix(const int32_t* a, int64_t m, int64_t n) {
    print_values(count(m, n), 15, [&](int64_t t) { return a[t]; }, i6);
}
void print_ivector(const int32_t* v, int64_t n) {
    print_values(n, 15, [&](int64_t t) { return v[t]; }, i6);
}
void print_irows2(const int32_t* a, int64_t m, int64_t n) { print_irows(a, m, n); }
void print_imatrix2(const int32_t* a, int64_t m, int64_t n) { print_imatrix(a, m, n); }
void print_ivector2(const int32_t* v, int64_t n) { print_ivector(v, n); }

// ---- free-format lines ------------------------------------------------------

FreeLine& FreeLine::operator<<(int32_t i) { s_ += fmt_I(i, 12); return *this; }
// A 64-bit integer takes 21 columns, the 32-bit one 12.
FreeLine& FreeLine::operator<<(int64_t i) { s_ += fmt_I(i, 21); return *this; }

namespace {
// A real in list-directed style: fixed notation with `sig` significant digits for moderate
// magnitudes, exponent notation otherwise.
std::string free_real(double x, int sig) {
    char buf[64];
    const double ax = std::fabs(x);
    // Fixed notation covers zero and magnitudes from 0.1 up to 10^sig: x = 123.456, sig = 9 gives
    // before = 3, after = 6, printed "%13.6f" as "   123.456000" followed by four blanks.
    if (x == 0.0 || (ax >= 0.1 && ax < std::pow(10.0, sig))) {
        const int before = x == 0.0 ? 1 : static_cast<int>(std::floor(std::log10(ax))) + 1;
        const int after = std::max(sig - std::max(before, 1), 0);
        std::snprintf(buf, sizeof buf, "%*.*f    ", sig + 4, after, x);
    } else {
        // Other magnitudes use a width of sig + 8 with sig - 1 decimals of exponent notation.
        std::snprintf(buf, sizeof buf, "%*.*E", sig + 8, sig - 1, x);
    }
    return buf;
}
}  // namespace

// Nine significant digits for float and seventeen for double are enough to read each value back
// unchanged.
FreeLine& FreeLine::operator<<(float x) { s_ += free_real(x, 9); return *this; }
FreeLine& FreeLine::operator<<(double x) { s_ += free_real(x, 17); return *this; }

// The line is printed only here, so a temporary FreeLine appears at the end of its full
// expression.
FreeLine::~FreeLine() {
    s_ += '\n';
    put_text(s_);
}

}  // namespace kyros
