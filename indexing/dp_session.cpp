// The pattern database held by the indexing module and its release.
#include <cstdlib>
#include <iostream>

#include "dp_records.h"

namespace xidex {

DPSESSION dpsession;
XPEAKS xpeaks;

void release_dp_list() {
    DPSESSION &s = dpsession;
    if (s.empty) return;
    if (s.dps == nullptr) {
        std::cout << "Info: DP list is emppty, nothing to free" << std::flush;
        return;
    }
    const int32_t n = s.hdr.nsp > 0 ? s.hdr.nsp : 0;
    for (int32_t i = 0; i < n; ++i) std::free(s.dps[i].lines);
    std::free(s.dps);
    s.dps = nullptr;
    std::free(s.gridmask);
    s.gridmask = nullptr;
    s.empty = true;
}

}  // namespace xidex
