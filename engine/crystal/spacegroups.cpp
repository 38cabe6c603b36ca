/*
 * Looks up a space-group setting in the compiled table by a seven-character key built from its
 * number and setting. It parses the setting's operator strings, such as "-x,y+1/2,z", into integer
 * rotation rows and fractional translations, and adds the centring translations of its centring
 * code. set_up_working fills the file-level work state. spg_ops then copies the operators into
 * state.GP and the centrings into the caller's array. spg_lookup returns the raw table entries
 * without parsing. Faults are printed through FreeLine.
 */
#include "spacegroups.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "crystal_state.h"
#include "util.h"

namespace kyros::crystal {

namespace {

#include "spacegroup_table.inc"

// These assertions tie every table length to kSettingCount, so the indexing at idx-1 and at
// kSpgFirstOp[i0+1] stays in range.
static_assert(sizeof(kSpgKeys) - 1 == 7 * kSettingCount);
static_assert(sizeof(kSpgLetters) - 1 == kSettingCount);
static_assert(sizeof(kSpgCentring) == kSettingCount && sizeof(kSpgLaue) == kSettingCount &&
              sizeof(kSpgInversion) == kSettingCount);
static_assert(sizeof(kSpgFirstOp) / sizeof(kSpgFirstOp[0]) == kSettingCount + 1);
static_assert(sizeof(kSpgOps) / sizeof(kSpgOps[0]) == kOperatorCount);

constexpr int32_t kLaueNameCount = sizeof(kLaueNames) / sizeof(kLaueNames[0]);

// Working state of the last set-up.
struct Working {
    int32_t rot[kMaxOperators][9];
    double trans[kMaxOperators][3];
    double centring[kMaxCentring][3];
    int32_t nop = 0;
    int32_t inversion = 0;
    int32_t ncentring = 0;
} work;

// Prints the coded message of a fault and returns the fault.
SpgFault report(SpgFault fault) {
    FreeLine() << spg_fault_message(fault);
    return fault;
}

// Index (1-based) of the setting's row, or 0 when the key is not in the table.
int32_t find_setting(int32_t nspg, int32_t nset) {
    char key[32];
    // For example, 14 and 2 give " 14: 2 "; 1234 gives eight characters and finds no row.
    const int len = std::snprintf(key, sizeof key, "%3d:%2d ", nspg, nset);
    if (len != 7) return 0;  // a number too wide for its field cannot be a key
    // The first matching row wins.
    for (int32_t i = 0; i < kSettingCount; ++i)
        if (std::memcmp(kSpgKeys + 7 * i, key, 7) == 0) return i + 1;
    return 0;
}

// One digit read as an integer: a blank reads as 0, anything else but a digit fails.
bool read_digit(char c, int32_t& v) {
    if (c == ' ') { v = 0; return true; }
    if (c < '0' || c > '9') return false;
    v = c - '0';
    return true;
}

// Steps 1-6 of the set-up for the setting in row idx: parse the operators into the working
// state and set the centring.  Returns 0 or kSpgBadEntry.
int32_t set_up_working(int32_t idx, char* syst, char* alag) {
    const int32_t i0 = idx - 1;
    const int32_t laue = kSpgLaue[i0];
    if (laue > 15 || laue < 1) {
        FreeLine() << spg_fault_message(SpgFault::bad_laue_code) << laue;
        return kSpgBadEntry;
    }
    const int32_t first = kSpgFirstOp[i0];
    // An operator count comes from consecutive offsets in kSpgFirstOp.
    const int32_t n = kSpgFirstOp[i0 + 1] - first;
    if (n > kMaxOperators) {
        report(SpgFault::too_many_operators);
        return kSpgBadEntry;
    }
    // A parse failure can leave rot and trans partly overwritten while nop and inversion keep
    // their previous values.
    for (int32_t k = 0; k < n; ++k)
        if (spg_parse_operator(kSpgOps[first + k], work.rot[k], work.trans[k]) != SpgFault::none)
            return kSpgBadEntry;
    work.nop = n;
    work.inversion = kSpgInversion[i0];

    // Clearing first keeps unused rows at zero and row 0 as the identity translation.
    std::memset(work.centring, 0, sizeof work.centring);
    work.ncentring = 1;
    *syst = 'P';
    const double h = 0.5, third = 1.0 / 3.0, two_thirds = 2.0 / 3.0;
    auto add = [](double x, double y, double z) {
        work.centring[work.ncentring][0] = x;
        work.centring[work.ncentring][1] = y;
        work.centring[work.ncentring][2] = z;
        ++work.ncentring;
    };
    // Codes not listed leave the lattice primitive, with only the zero translation.
    switch (kSpgCentring[i0]) {
        case 4: *syst = 'A'; add(0, h, h); break;
        case 5: *syst = 'B'; add(h, 0, h); break;
        case 6: *syst = 'C'; add(h, h, 0); break;
        case 7: *syst = 'F'; add(0, h, h); add(h, 0, h); add(h, h, 0); break;
        case 13: *syst = 'I'; add(h, h, h); break;
        case 14: *syst = 'R'; add(two_thirds, third, third); add(third, two_thirds, two_thirds); break;
        case 15: *syst = 'V'; add(third, two_thirds, third); add(two_thirds, third, two_thirds); break;
        default: break;
    }
    // A Laue code beyond the name list leaves alag unchanged.
    if (laue <= kLaueNameCount) std::memcpy(alag, kLaueNames[laue - 1], 20);
    return 0;
}

}  // namespace

const char* spg_fault_message(SpgFault fault) {
    switch (fault) {
        case SpgFault::none: return "";
        case SpgFault::too_many_operators: return "ERROR: PROCESSING SPACE GROUP DATA - spg001";
        case SpgFault::too_many_centrings: return "ERROR: PROCESSING SPACE GROUP DATA - spg002";
        case SpgFault::bad_laue_code: return "ERROR: PROCESSING SPACE GROUP DATA - spg003";
        case SpgFault::comma_missing: return "ERROR: PROCESSING SPACE GROUP DATA - spg005";
        case SpgFault::second_empty: return "ERROR: PROCESSING SPACE GROUP DATA - spg006";
        case SpgFault::comma_extra: return "ERROR: PROCESSING SPACE GROUP DATA - spg007";
        case SpgFault::first_too_long: return "ERROR: PROCESSING SPACE GROUP DATA - spg008";
        case SpgFault::second_too_long: return "ERROR: PROCESSING SPACE GROUP DATA - spg009";
        case SpgFault::third_too_long: return "ERROR: PROCESSING SPACE GROUP DATA - spg0010";
        case SpgFault::bad_sign: return "ERROR: PROCESSING SPACE GROUP DATA - spg0011";
        case SpgFault::slash_extra: return "ERROR: PROCESSING SPACE GROUP DATA - spg0012";
        case SpgFault::slash_first: return "ERROR: PROCESSING SPACE GROUP DATA - spg0013";
        case SpgFault::bad_fraction: return "ERROR: PROCESSING SPACE GROUP DATA - spg0014";
    }
    return "";
}

SpgFault spg_parse_operator(const char* text, int32_t r[9], double t[3]) {
    char s[kOperatorWidth + 1];
    std::memset(s, ' ', sizeof s);
    int32_t len = 0;
    while (len < kOperatorWidth && text[len] != '\0') ++len;
    len = lentrim(text, len);
    // s[0] stays blank, so looking back one character from position 1 is valid.
    std::memcpy(s + 1, text, static_cast<size_t>(len));  // s[1..20], 1-based like the rules

    int32_t f = 0, l = 0;
    // f is the first comma and l the last.
    for (int32_t p = 1; p <= len; ++p)
        if (s[p] == ',') {
            if (f == 0) f = p;
            l = p;
        }
    SpgFault fault = SpgFault::none;
    // The checks run in order. "x,y,z" has f = 2, l = 4 and passes; "x,,z" fails as second_empty.
    // The length limits keep each field within 6 characters.
    if (f <= 1 || l <= 1) fault = SpgFault::comma_missing;
    else if (l - f < 2) fault = SpgFault::second_empty;
    else if (std::memchr(s + f + 1, ',', static_cast<size_t>(l - f - 1)) != nullptr) fault = SpgFault::comma_extra;
    else if (f > 7) fault = SpgFault::first_too_long;
    else if (l - f > 7) fault = SpgFault::second_too_long;
    else if (len - l > 6) fault = SpgFault::third_too_long;
    if (fault != SpgFault::none) return report(fault);

    char comp[3][7];  // 6-character fields, 1-based
    // Each field is copied into comp[j][1..6], blank-padded, so it can be read 1-based.
    const int32_t from[3] = {1, f + 1, l + 1}, to[3] = {f - 1, l - 1, len};
    for (int j = 0; j < 3; ++j) {
        std::memset(comp[j], ' ', sizeof comp[j]);
        std::memcpy(comp[j] + 1, s + from[j], static_cast<size_t>(to[j] - from[j] + 1));
    }
    for (int i = 0; i < 9; ++i) r[i] = 0;
    t[0] = t[1] = t[2] = 0.0;

    for (int j = 0; j < 3; ++j) {
        const char* c = comp[j];
        for (int v = 0; v < 3; ++v) {
            // Upper case is searched before lower case, and only the first occurrence of each
            // letter counts.
            int32_t p = 0;
            for (int32_t q = 1; q <= 6 && p == 0; ++q)
                if (c[q] == "XYZ"[v]) p = q;
            for (int32_t q = 1; q <= 6 && p == 0; ++q)
                if (c[q] == "xyz"[v]) p = q;
            if (p == 0) continue;
            // The sign comes from the character before the letter: "-x" gives -1, "1/2+x" gives
            // +1, and "2x" is a bad sign.
            if (p == 1 || c[p - 1] == '+') {
                r[3 * j + v] = 1;
            } else if (c[p - 1] == '-') {
                r[3 * j + v] = -1;
            } else {
                return report(SpgFault::bad_sign);
            }
        }
        // Exactly one slash is allowed per field.
        int32_t q = 0, last = 0;
        for (int32_t p = 1; p <= 6; ++p)
            if (c[p] == '/') {
                if (q == 0) q = p;
                last = p;
            }
        if (last != q) return report(SpgFault::slash_extra);
        if (q >= 1 && q <= 5) {
            if (q == 1) return report(SpgFault::slash_first);
            int32_t num = 0, den = 0;
            // A fraction whose digits are not digits is as unusable as a zero denominator.
            if (!read_digit(c[q - 1], num) || !read_digit(c[q + 1], den) || den == 0)
                return report(SpgFault::bad_fraction);
            if (q != 2 && c[q - 2] == '-') num = -num;
            // The quotient is formed in float and then widened, so 1/3 carries float rounding.
            t[j] = static_cast<double>(static_cast<float>(num) / static_cast<float>(den));
        }
    }
    return SpgFault::none;
}

void spg_ops(int32_t nspg, int32_t nset, char* syst, double* csub4, int32_t* ncsub,
             int32_t* centro, char* aspg, char* alag, int32_t* status) {
    *status = 0;
    const int32_t idx = find_setting(nspg, nset);
    if (idx == 0) {
        *status = kSpgNotFound;
        return;
    }
    aspg[0] = kSpgLetters[idx - 1];
    char letter_syst = 'P';
    char name[20];
    // Working on a copy leaves the caller's alag and syst untouched when set-up fails.
    std::memcpy(name, alag, 20);
    if (set_up_working(idx, &letter_syst, name) != 0) {
        *status = kSpgBadEntry;
        return;
    }
    *syst = letter_syst;
    std::memcpy(alag, name, 20);

    const int32_t n = work.nop;
    alloc_gp(n);
    for (int32_t k = 1; k <= n; ++k) {
        // In each GP row, columns 1-9 hold the rotation and columns 10-12 the translation.
        for (int c = 1; c <= 9; ++c) state.GP(k, c) = static_cast<double>(work.rot[k - 1][c - 1]);
        for (int c = 1; c <= 3; ++c) state.GP(k, 9 + c) = work.trans[k - 1][c - 1];
    }
    // This check runs after GP is written, so failing here still leaves the new operators in GP.
    if (work.ncentring > kMaxCentring) {
        report(SpgFault::too_many_centrings);
        *status = kSpgBadEntry;
        return;
    }
    // All kMaxCentring rows are cleared; centring m occupies csub4[3m..3m+2].
    for (int i = 0; i < 3 * kMaxCentring; ++i) csub4[i] = 0.0;
    for (int32_t m = 0; m < work.ncentring; ++m)
        for (int c = 0; c < 3; ++c) csub4[3 * m + c] = work.centring[m][c];
    *ncsub = work.ncentring;
    *centro = work.inversion;
}

void spg_lookup(int32_t nspg, int32_t nset, char* strings, int32_t* laue, int32_t* centro,
                int32_t* count, char* letter, int32_t* code, int32_t* status) {
    const int32_t idx = find_setting(nspg, nset);
    if (idx == 0) {
        *status = kSpgNotFound;
        return;
    }
    const int32_t i0 = idx - 1, first = kSpgFirstOp[i0];
    const int32_t n = kSpgFirstOp[i0 + 1] - first;
    // The strings are blank-filled and have no terminator; each operator takes kOperatorWidth
    // bytes.
    std::memset(strings, ' ', static_cast<size_t>(kMaxOperators * kOperatorWidth));
    for (int32_t k = 0; k < n && k < kMaxOperators; ++k)
        std::memcpy(strings + kOperatorWidth * k, kSpgOps[first + k], kOperatorWidth);
    *laue = kSpgLaue[i0];
    *centro = kSpgInversion[i0];
    *count = n;
    *letter = kSpgLetters[i0];
    *code = kSpgCentring[i0];
    *status = 0;
}

// Sets up only the working state, without GP or csub4; *letter is written even when the set-up
// then fails.
void spg_ops_alt(int32_t nspg, int32_t nset, char* syst, char* letter, char* alag,
                 int32_t* status) {
    const int32_t idx = find_setting(nspg, nset);
    if (idx == 0) {
        *status = kSpgNotFound;
        return;
    }
    *letter = kSpgLetters[idx - 1];
    *status = set_up_working(idx, syst, alag) == 0 ? 0 : kSpgBadEntry;
}

}  // namespace kyros::crystal
