// The built-in table of 310 space-group settings and the set-up of a crystal's symmetry.
#pragma once

#include <cstdint>

namespace kyros::crystal {

constexpr int32_t kMaxOperators = 48;  // operators stored for one setting
constexpr int32_t kMaxCentring = 4;    // centring translations, the first being (0, 0, 0)
constexpr int32_t kOperatorWidth = 20; // characters of one operator string

// Status of a setting that is not in the table, and of a table entry that does not parse.
constexpr int32_t kSpgNotFound = -1;
constexpr int32_t kSpgBadEntry = -2;

// Faults of a table entry, numbered as their coded messages "ERROR: PROCESSING SPACE GROUP DATA -
// spg00<n>": 1 to 3 of the setting, 5 to 14 the rules of one operator string.
enum class SpgFault : int32_t {
    none = 0,
    too_many_operators = 1,      // more than 48 operator strings
    too_many_centrings = 2,      // more than 4 centring translations
    bad_laue_code = 3,           // Laue code outside 1..15
    comma_missing = 5,           // no comma, or one in the first position
    second_empty = 6,            // the two commas less than two characters apart
    comma_extra = 7,             // a comma between the first and the last
    first_too_long = 8,          // first component over 6 characters
    second_too_long = 9,         // second component over 6 characters
    third_too_long = 10,         // third component over 6 characters
    bad_sign = 11,               // a variable preceded by neither "+" nor "-"
    slash_extra = 12,            // more than one "/" in a component
    slash_first = 13,            // "/" in the first position of a component
    bad_fraction = 14,           // a fraction whose digits are not digits, or a zero denominator
};

// The coded message of a fault ("" for none).
const char* spg_fault_message(SpgFault fault);

// Looks up setting nset of space group nspg and sets up its symmetry: the operator array GP
// (ngp rows) of the crystal, and through the pointers the centring letter, the centring
// translations csub4 (3 x 4, column-major, unused columns zero), their count, the inversion flag,
// the lattice letter in aspg[0] and the 20-character Laue-class name.
// status: 0 found; kSpgNotFound (nothing written, GP unchanged); kSpgBadEntry after the coded
// message of the entry's fault.
void spg_ops(int32_t nspg, int32_t nset, char* syst, double* csub4, int32_t* ncsub,
             int32_t* centro, char* aspg, char* alag, int32_t* status);

// The raw row of a setting: its operator strings (48 fields of 20 characters, those after the
// count blank), Laue code, inversion flag, operator count, letter and centring code.
// status 0, or kSpgNotFound.
void spg_lookup(int32_t nspg, int32_t nset, char* strings, int32_t* laue, int32_t* centro,
                int32_t* count, char* letter, int32_t* code, int32_t* status);

// Looks up and parses a setting into the working state of the component without touching the
// crystal; returns the centring letter, the setting's letter and the Laue-class name.
// status 0, kSpgNotFound or kSpgBadEntry.
void spg_ops_alt(int32_t nspg, int32_t nset, char* syst, char* letter, char* alag,
                 int32_t* status);

// Parses one operator string (up to 20 characters, blank-padded) such as "-x+1/2,y,-z+3/4"
// into its rotation r (by rows: r[3*(j-1) + (c-1)] is the coefficient of variable c in
// component j) and translation t.  Returns SpgFault::none, or the rule the string breaks (5 to
// 14) after printing that rule's coded message.
SpgFault spg_parse_operator(const char* text, int32_t r[9], double t[3]);

}  // namespace kyros::crystal
