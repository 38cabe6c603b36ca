// Exercises the atom storage of the crystal builder; prints one JSON object.
#include <cstdio>
#include <cstring>
#include <string>

#include "builder/mxtal_mem.h"

using namespace kyros::mxtal;

namespace {

// Formats every element with %.17g after a cast to double, so integer arrays print as whole
// numbers and reals keep enough digits to be read back exactly; elements are indexed from 1 to
// size().
template <class T>
std::string list(const kyros::FArray<T>& a) {
    std::string s = "[";
    for (int64_t i = 1; i <= a.size(); ++i) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%s%.17g", i > 1 ? ", " : "", static_cast<double>(a(i)));
        s += buf;
    }
    return s + "]";
}

// Prints each symbol as exactly 10 characters, trailing blanks included, because Symbol10 is a
// fixed-width field rather than a terminated string.
std::string text(const kyros::FArray<Symbol10>& a) {
    std::string s = "[";
    for (int64_t i = 1; i <= a.size(); ++i) s += (i > 1 ? ", \"" : "\"") + std::string(a(i).c, 10) + "\"";
    return s + "]";
}

}  // namespace

int main() {
    std::printf("{");
    // Allocation with n <= 0 gives an allocated, empty array; codes without an array do nothing.
    mx_alloc_xyz(-3, kCell);
    mx_alloc_rval(4, kCell);
    // The third value shows whether spare_xyz, which nothing above allocates, is allocated after
    // these calls.
    std::printf("\"empty\": [%d, %lld, %d],", cell_xyz.allocated() ? 1 : 0, (long long)cell_xyz.size(),
                spare_xyz.allocated() ? 1 : 0);

    // Growing unallocated sample arrays.
    mx_nsample = 0;
    mx_ntype = 0;
    mx_grow_atoms(5, 2);
    std::printf("\"fresh\": {\"xyz\": %s, \"z\": %s, \"block\": %s, \"symbols\": %s},", list(sample_xyz).c_str(),
                list(sample_z).c_str(), list(sample_block).c_str(), text(symbols).c_str());

    // Growing with three atoms and one symbol kept.
    for (int64_t i = 1; i <= 15; ++i) sample_xyz(i) = 0.1 * static_cast<double>(i);
    for (int64_t i = 1; i <= 5; ++i) {
        sample_z(i) = 10.0 + i;
        sample_dw(i) = 0.1 * static_cast<double>(i);
        sample_type(i) = 100 + static_cast<int32_t>(i);
        sample_block(i) = 200 + static_cast<int32_t>(i);
    }
    std::memcpy(symbols(1).c, "Fe        ", 10);
    std::memcpy(symbols(2).c, "O         ", 10);
    mx_nsample = 3;
    // The second symbol lies beyond mx_ntype, so the printed symbols show what growing does with
    // entries past the count.
    mx_ntype = 1;
    mx_grow_atoms(5, 1);
    std::printf("\"grown\": {\"xyz\": %s, \"z\": %s, \"dw\": %s, \"type\": %s, \"block\": %s, \"symbols\": %s},",
                list(sample_xyz).c_str(), list(sample_z).c_str(), list(sample_dw).c_str(),
                list(sample_type).c_str(), list(sample_block).c_str(), text(symbols).c_str());

    // Reset of the sample slot.
    mx_reset_dws(2, kSample);
    std::printf("\"reset\": %s,", list(sample_dw).c_str());

    // Allocates the spare and block slots first, so the freed check covers slots that were
    // actually allocated in this run.
    mx_alloc_xyz(2, kSpare);
    mx_alloc_xyz(2, kBlock);
    mx_alloc_rval(2, kBlock);
    mx_free_atoms();
    // any is false only when none of the listed arrays is allocated, which prints as freed 1.
    const bool any = cell_xyz.allocated() || sample_xyz.allocated() || block_xyz.allocated() ||
                     spare_xyz.allocated() || sample_z.allocated() || block_z.allocated() || cell_dw.allocated() ||
                     sample_dw.allocated() || block_dw.allocated() || cell_type.allocated() ||
                     sample_type.allocated() || block_type.allocated() || sample_block.allocated() ||
                     symbols.allocated();
    std::printf("\"freed\": %d}\n", any ? 0 : 1);
    return 0;
}
