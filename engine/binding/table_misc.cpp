// Tables of the top-level routines and of the shared metric block.
#include "crystal/crystal_state.h"
#include "runtime.h"

namespace kyros::binding {

const ComponentTable& toplevel_table() {
    static const ComponentTable t{"", {}, {}};
    return t;
}

const ComponentTable& metric_table() {
    static const ComponentTable t{
        "metric",
        {var("gmx", metric.gmx.a, 3, 3), var("gmxr", metric.gmxr.a, 3, 3)},
        {}};
    return t;
}

}  // namespace kyros::binding
