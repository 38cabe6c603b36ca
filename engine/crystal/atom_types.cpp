/*
 * Maps element labels to species in the included name and form-factor tables and fills per-type
 * scattering data. species_index pads a 5-character key to 6 and searches list A, then list B,
 * giving a 1-based index or 0. lookup_element cuts an atom name down to a symbol, reuses a type
 * with the same symbol or appends a new one, and copies coefficients and Z into the new type when
 * the species is known. element_sfcoef gives the same data for one symbol directly.
 */
#include "atom_types.h"

#include <cstring>
#include <string_view>

#include "crystal_state.h"
#include "util.h"

namespace kyros::crystal {

namespace {

#include "xray_formfactors.inc"

static_assert(kSpeciesCount == kSpeciesTotal);
static_assert(sizeof(kSpeciesA) - 1 == 6 * kSpeciesTotal && sizeof(kSpeciesB) - 1 == 6 * kSpeciesTotal);
static_assert(sizeof(kFormFactors) / sizeof(kFormFactors[0]) == kSpeciesTotal);

// Index of the first occurrence of the 6-character key in a name list: (position + 5) / 6.
int32_t index_in(std::string_view list, std::string_view key) {
    const size_t pos = list.find(key);
    if (pos == std::string_view::npos) return 0;
    // find gives a 0-based position; (pos + 6) / 6 turns it into the 1-based slot: position 0
    // gives 1, position 6 gives 2.
    return static_cast<int32_t>((pos + 1 + 5) / 6);
}

}  // namespace

int32_t species_index(const char* key5) {
    char key[6];
    std::memcpy(key, key5, 5);
    // The blank pad matches the 6-character width of each list entry.
    key[5] = ' ';
    const std::string_view k(key, 6);
    int32_t idx = index_in(std::string_view(kSpeciesA, 6 * kSpeciesTotal), k);
    // List B is searched only when list A has no match.
    if (idx < 1 || idx > kSpeciesTotal) idx = index_in(std::string_view(kSpeciesB, 6 * kSpeciesTotal), k);
    return (idx >= 1 && idx <= kSpeciesTotal) ? idx : 0;
}

const char* species_name(int32_t index) { return kSpeciesA + 6 * (index - 1); }
const double* species_coefficients(int32_t index) { return kFormFactors[index - 1].coef; }
int32_t species_z(int32_t index) { return kFormFactors[index - 1].z; }

void lookup_element(int32_t i, int32_t* ntype, int32_t* status) {
    char* label = state.ATOM_NAMES(i).c;
    upcase(label, 10);

    int32_t len = 0;
    // A '#' ends the symbol; without one, trailing blanks are trimmed.
    const void* hash = std::memchr(label, '#', 10);
    if (hash != nullptr)
        len = static_cast<int32_t>(static_cast<const char*>(hash) - label);
    else
        len = lentrim(label, 10);
    if (len < 1) len = 0;
    Label10 symbol;
    std::memset(symbol.c, ' ', 10);
    std::memcpy(symbol.c, label, static_cast<size_t>(len));

    // A type with the same symbol is reused; its coefficients are left as they are.
    for (int32_t k = 1; k <= *ntype; ++k) {
        if (std::memcmp(state.LABELS(k).c, symbol.c, 10) == 0) {
            state.JTYPE(i) = k;
            *status = 1;
            return;
        }
    }
    *ntype += 1;
    state.JTYPE(i) = *ntype;
    state.LABELS(*ntype) = symbol;

    const int32_t idx = species_index(symbol.c);
    if (idx == 0) {
        *status = 0;
        return;
    }
    // ABX rows 1 to 9 take the 0-based coefficients 0 to 8.
    for (int c = 1; c <= 9; ++c) state.ABX(c, *ntype) = static_cast<float>(kFormFactors[idx - 1].coef[c - 1]);
    state.ZT(*ntype) = static_cast<float>(kFormFactors[idx - 1].z);
    *status = 1;
}

// Status here is 0 for found and -1 for unknown, unlike lookup_element's 1 and 0.
void element_sfcoef(const char* symbol, int32_t* z, float* coef, int32_t* status) {
    const int32_t idx = species_index(symbol);
    if (idx == 0) {
        *status = -1;
        return;
    }
    *z = kFormFactors[idx - 1].z;
    for (int c = 0; c < 9; ++c) coef[c] = static_cast<float>(kFormFactors[idx - 1].coef[c]);
    *status = 0;
}

}  // namespace kyros::crystal
