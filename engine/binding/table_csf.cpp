// The component csf.
#include "crystal/crystal_state.h"
#include "runtime.h"

namespace kyros::binding {

const ComponentTable& csf_table() {
    static const ComponentTable t{
        "csf",
        {var("gmx", metric.gmx.a, 3, 3), var("gmxr", metric.gmxr.a, 3, 3)},
        {}};
    return t;
}

}  // namespace kyros::binding
