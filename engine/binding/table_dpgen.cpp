// The component dpgen.
#include "crystal/crystal_state.h"
#include "runtime.h"

namespace kyros::binding {

const ComponentTable& dpgen_table() {
    static const ComponentTable t{
        "dpgen",
        {var("gmx", metric.gmx.a, 3, 3), var("gmxr", metric.gmxr.a, 3, 3)},
        {}};
    return t;
}

}  // namespace kyros::binding
