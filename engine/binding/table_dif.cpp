// The component dif: kinematic diffraction and the crystal loader.
#include "crystal/crystal_state.h"
#include "runtime.h"

namespace kyros::binding {

const ComponentTable& dif_table() {
    static const ComponentTable t{
        "dif",
        {},
        {
            {"crystaldelete", engine_call<&crystal::free_crystal_arrays>(), ""},
            {"crystal_printall", engine_call<&crystal::crystal_printall>(), ""},
        }};
    return t;
}

}  // namespace kyros::binding
