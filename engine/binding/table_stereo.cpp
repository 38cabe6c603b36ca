// The component stereo.
#include "crystal/crystal_state.h"
#include "runtime.h"

namespace kyros::binding {

const ComponentTable& stereo_table() {
    static const ComponentTable t{
        "stereo",
        {},
        {}};
    return t;
}

}  // namespace kyros::binding
