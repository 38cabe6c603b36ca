// The component powder.
#include "crystal/crystal_state.h"
#include "runtime.h"

namespace kyros::binding {

const ComponentTable& powder_table() {
    static const ComponentTable t{
        "powder",
        {},
        {}};
    return t;
}

}  // namespace kyros::binding
