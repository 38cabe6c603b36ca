// The component stereo: the stereogram of the zone axes.
#include "builder/stereo.h"
#include "runtime.h"

namespace kyros::binding {

const ComponentTable& stereo_table() {
    using namespace kyros::stereo;
    static const ComponentTable t{
        "stereo",
        {},
        {
            {"do_stereogram", engine_call<&do_stereogram>(),
             "so: d[m,n] inret; nz: int out; ret: int out; m: int hide = shape(so,0); n: int hide = shape(so,1)"},
            {"get_stereolimit", engine_call<&get_stereolimit>(), "n: int out"},
        }};
    return t;
}

}  // namespace kyros::binding
