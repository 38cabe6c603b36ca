// The component mxtal.
#include "crystal/crystal_state.h"
#include "runtime.h"

namespace kyros::binding {

const ComponentTable& mxtal_table() {
    static const ComponentTable t{
        "mxtal",
        {var("gmx", metric.gmx.a, 3, 3), var("gmxr", metric.gmxr.a, 3, 3)},
        {}};
    return t;
}

}  // namespace kyros::binding
