// The component bloch.
#include "crystal/crystal_state.h"
#include "runtime.h"

namespace kyros::binding {

const ComponentTable& bloch_table() {
    static const ComponentTable t{
        "bloch",
        {var("gmx", metric.gmx.a, 3, 3), var("gmxr", metric.gmxr.a, 3, 3)},
        {}};
    return t;
}

}  // namespace kyros::binding
