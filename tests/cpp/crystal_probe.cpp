// Drives the space-group table, the species table and the crystal loader, printing JSON lines.
//
//   crystal_probe spacegroups        one JSON line per setting of the table
//   crystal_probe parse TEXT         the parsed operator (or the code of the broken rule)
//   crystal_probe species            the form-factor table
//   crystal_probe sfcoef SYMBOL...   element_sfcoef of each symbol
//   crystal_probe run < script       crystal commands from standard input:
//       load a b c alpha beta gamma group setting ndw nocc cty na nac
//         followed by max(na, 0) lines "label v1 ... v_nac" (label "<empty>" is all blanks,
//         "<nul>" is Si padded with NUL bytes); a line "end" repeats the last row for the rest
//       dump | print | delete
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/atom_types.h"
#include "crystal/crystal_state.h"
#include "crystal/loader.h"
#include "crystal/spacegroups.h"

using namespace kyros;
using namespace kyros::crystal;

namespace {

std::string json_text(const char* s, int n) {
    std::string out(1, '"');
    for (int i = 0; i < n; ++i) {
        const char c = s[i];
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\0') { out += "\\u0000"; continue; }
        out += c;
    }
    out += '"';
    return out;
}

// %.17g prints enough digits to read a double back exactly, and a float widened to double prints
// its exact value.
std::string num(double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

// Calls f with the 1-based indices 1..n, matching the 1-based accessors of the crystal arrays, and
// joins the results with commas; n of zero or less gives "[]".
template <class F>
std::string list(int64_t n, F f) {
    std::string s = "[";
    for (int64_t i = 1; i <= n; ++i) {
        if (i > 1) s += ',';
        s += f(i);
    }
    return s + "]";
}

// Tries group numbers 1..234 with settings 1..6 and prints only the pairs that spg_lookup accepts
// with status 0. asp and ala are blank-filled first, so characters spg_ops does not write print as
// blanks. The gp list is read from the shared crystal state after these calls, so it shows
// whatever they left there.
void spacegroups() {
    for (int32_t g = 1; g <= 234; ++g) {
        for (int32_t s = 1; s <= 6; ++s) {
            char strings[kMaxOperators * kOperatorWidth];
            int32_t laue, inv, count, code, status;
            char letter;
            spg_lookup(g, s, strings, &laue, &inv, &count, &letter, &code, &status);
            if (status != 0) continue;
            char sy = ' ', asp[10], ala[20];
            std::memset(asp, ' ', 10);
            std::memset(ala, ' ', 20);
            double csub[12];
            int32_t nc = 0, cen = 0;
            spg_ops(g, s, &sy, csub, &nc, &cen, asp, ala, &status);
            char sy2 = ' ', letter2 = ' ', ala2[20];
            int32_t status2;
            spg_ops_alt(g, s, &sy2, &letter2, ala2, &status2);
            std::printf(
                "{\"g\":%d,\"s\":%d,\"status\":%d,\"laue\":%d,\"code\":%d,\"letter\":\"%c\","
                "\"syst\":\"%c\",\"aspg0\":\"%c\",\"alag\":%s,\"centro\":%d,\"ncsub\":%d,"
                "\"alt\":[%d,\"%c\",\"%c\",%s],\"csub4\":%s,\"strings\":%s,\"gp\":%s}\n",
                g, s, status, laue, code, letter, sy, asp[0], json_text(ala, 20).c_str(), cen, nc,
                status2, sy2, letter2, json_text(ala2, 20).c_str(),
                list(12, [&](int64_t i) { return num(csub[i - 1]); }).c_str(),
                list(count, [&](int64_t k) {
                    // Operator k sits in a field kOperatorWidth characters wide, starting at
                    // kOperatorWidth*(k-1), and is printed with its padding.
                    return json_text(strings + kOperatorWidth * (k - 1), kOperatorWidth);
                }).c_str(),
                list(state.ngp, [&](int64_t k) {
                    return list(12, [&](int64_t c) { return num(state.GP(k, c)); });
                }).c_str());
        }
    }
}

// Prints the operator parser's return code beside the nine rotation integers and three translation
// values it filled.
void parse(const char* text) {
    int32_t r[9];
    double t[3];
    const int32_t code = static_cast<int32_t>(spg_parse_operator(text, r, t));
    std::printf("{\"code\":%d,\"r\":%s,\"t\":%s}\n", code,
                list(9, [&](int64_t i) { return std::to_string(r[i - 1]); }).c_str(),
                list(3, [&](int64_t i) { return num(t[i - 1]); }).c_str());
}

// Each species is shown with its 6-character name field, its z and its nine form-factor
// coefficients.
void species() {
    for (int32_t i = 1; i <= kSpeciesTotal; ++i) {
        const double* c = species_coefficients(i);
        std::printf("{\"name\":%s,\"z\":%d,\"coef\":%s}\n", json_text(species_name(i), 6).c_str(),
                    species_z(i), list(9, [&](int64_t k) { return num(c[k - 1]); }).c_str());
    }
}

// The symbol goes into a 5-character blank-padded field, cut after 5 characters, so "Si" becomes
// "Si" plus three blanks. z and coef start at zero, so any value element_sfcoef does not write
// prints as 0.
void sfcoef(const char* symbol) {
    char field[5];
    std::memset(field, ' ', 5);
    std::memcpy(field, symbol, std::min<size_t>(5, std::strlen(symbol)));
    int32_t z = 0, status = 0;
    float coef[9] = {};
    element_sfcoef(field, &z, coef, &status);
    std::printf("{\"symbol\":%s,\"status\":%d,\"z\":%d,\"coef\":%s}\n", json_text(symbol, static_cast<int>(std::strlen(symbol))).c_str(),
                status, z, list(9, [&](int64_t k) { return num(coef[k - 1]); }).c_str());
}

// fcols prints one list per column j, each holding rows values a(1,j)..a(rows,j).
void dump(int32_t ret) {
    auto fcols = [](const FArray<float>& a, int64_t rows, int64_t n) {
        return list(n, [&](int64_t j) {
            return list(rows, [&](int64_t i) { return num(a(i, j)); });
        });
    };
    auto fvec = [](const FArray<float>& a, int64_t n) {
        return list(n, [&](int64_t i) { return num(a(i)); });
    };
    auto ivec = [](const FArray<int32_t>& a, int64_t n) {
        return list(n, [&](int64_t i) { return std::to_string(a(i)); });
    };
    auto labels = [](const FArray<Label10>& a, int64_t n) {
        return list(n, [&](int64_t i) { return json_text(a(i).c, 10); });
    };
    // A count becomes zero when its array is not allocated, so a dump after delete or before any
    // load prints empty lists and never indexes an empty array.
    const int64_t ns = state.XYZ.allocated() ? state.nsite : 0;
    const int64_t nt = state.ABX.allocated() ? state.ntype : 0;
    const int64_t na = state.ATPAR.allocated() ? state.natom : 0;
    std::printf(
        "{\"ret\":%d,\"nsite\":%d,\"ntype\":%d,\"natom\":%d,\"ngp\":%d,\"nspg\":%d,\"nset\":%d,"
        "\"syst\":\"%c\",\"ncsub\":%d,\"centro\":%d,\"aspg0\":%s,\"alag\":%s,\"vol\":%s,"
        "\"cell\":%s,\"gmx\":%s,\"gmxr\":%s,\"csub4\":%s,\"xyz\":%s,\"atom_names\":%s,"
        "\"jtype\":%s,\"abx\":%s,\"zt\":%s,\"labels\":%s,\"atpar\":%s,\"itype\":%s,"
        "\"smult\":%s,\"dw\":%s,\"gp\":%s}\n",
        ret, state.nsite, state.ntype, state.natom, state.ngp, state.nspg, state.nset, state.syst ? state.syst : ' ', state.ncsub, state.centro,
        json_text(state.aspg, 1).c_str(), json_text(state.alag, 20).c_str(), num(state.vol).c_str(),
        list(6, [&](int64_t i) { return num(state.cell[i - 1]); }).c_str(),
        list(9, [&](int64_t i) { return num(metric.gmx.a[i - 1]); }).c_str(),
        list(9, [&](int64_t i) { return num(metric.gmxr.a[i - 1]); }).c_str(),
        list(12, [&](int64_t i) { return num(state.CSUB4[i - 1]); }).c_str(),
        fcols(state.XYZ, 10, ns).c_str(), labels(state.ATOM_NAMES, ns).c_str(), ivec(state.JTYPE, ns).c_str(),
        fcols(state.ABX, 9, nt).c_str(), fvec(state.ZT, nt).c_str(), labels(state.LABELS, nt).c_str(),
        fcols(state.ATPAR, 10, na).c_str(), ivec(state.ITYPE, na).c_str(), fvec(state.SMULT, na).c_str(),
        fvec(state.DW, state.DW.allocated() ? state.natom : 0).c_str(),
        list(state.GP.allocated() ? state.ngp : 0, [&](int64_t k) {
            return list(12, [&](int64_t c) { return num(state.GP(k, c)); });
        }).c_str());
}

// ret starts at -1, so a dump before any load reports -1; after a load it keeps the loader's
// result for later dumps.
int run() {
    std::string line;
    int32_t ret = -1;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        // Blank lines are skipped.
        if (!(in >> cmd)) continue;
        if (cmd == "load") {
            float cel[6];
            int32_t spg[2], ndw, nocc, cty, na, nac;
            for (float& c : cel) in >> c;
            in >> spg[0] >> spg[1] >> ndw >> nocc >> cty >> na >> nac;
            // A negative na gives no rows. att is column-major, and value c of row i is at i +
            // rows*c; with rows = 3, value 2 of row 1 is at 1 + 3*2 = 7.
            const int32_t rows = na > 0 ? na : 0;
            std::vector<float> att(static_cast<size_t>(rows) * static_cast<size_t>(nac > 0 ? nac : 0));
            // Ten blank bytes per label, plus one extra byte.
            std::vector<char> aarr(static_cast<size_t>(10 * rows) + 1, ' ');
            // Lines after the first "end" repeat the last row read (for large site counts).
            std::string row_text;
            bool ended = false;
            // Once "end" is read, row_text stops changing, so every remaining row reparses the
            // last row read. If "end" comes first, row_text is empty and the rows keep blank
            // labels and zero values.
            for (int32_t i = 0; i < rows; ++i) {
                if (!ended) {
                    std::getline(std::cin, line);
                    if (line == "end") ended = true;
                    else row_text = line;
                }
                std::istringstream row(row_text);
                std::string label;
                row >> label;
                // "<empty>" leaves the label all blanks. "<nul>" gives 10 bytes: "Si" followed by
                // eight NULs.
                if (label == "<empty>") label.clear();
                if (label == "<nul>") label = std::string("Si\0\0\0\0\0\0\0\0", 10);
                // At most 10 bytes are copied, so longer labels are cut and shorter ones keep
                // blank padding.
                std::memcpy(&aarr[static_cast<size_t>(10 * i)], label.data(), std::min<size_t>(10, label.size()));
                for (int32_t c = 0; c < nac; ++c) row >> att[static_cast<size_t>(i + rows * c)];
            }
            // na and nac are passed as given, even when negative, while the buffers are sized from
            // the clamped row count.
            loadcrystal(cel, att.data(), aarr.data(), spg, ndw, nocc, cty, &ret, na, nac);
        } else if (cmd == "dump") {
            // Flushing first keeps anything the loader buffered ahead of the JSON line.
            std::fflush(stdout);
            dump(ret);
        } else if (cmd == "print") {
            crystal_printall();
        } else if (cmd == "delete") {
            // A later dump sees the arrays unallocated and prints their lists empty.
            free_crystal_arrays();
        } else {
            // An unknown command stops the script with exit code 2; lines after it are not read.
            std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 2;
        }
        // Flushing after every command keeps output in command order for a reader on a pipe.
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

// Chooses the mode from the first argument. parse without its text, a missing word or an unknown
// word prints the usage and exits with 2; run returns the script's own code.
int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "spacegroups") spacegroups();
    else if (what == "parse" && argc > 2) parse(argv[2]);
    else if (what == "species") species();
    else if (what == "sfcoef") for (int i = 2; i < argc; ++i) sfcoef(argv[i]);
    else if (what == "run") return run();
    else {
        std::fprintf(stderr, "usage: crystal_probe spacegroups|parse TEXT|species|sfcoef SYMBOL...|run\n");
        return 2;
    }
    return 0;
}
