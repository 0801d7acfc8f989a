/*
 * Registers the core, AMF and FLV types on the first call; later calls return at once.
 */
#include "core/sFactory.h"

namespace zavrin {

void RegisterAllTypes() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    RegisterCoreTypes();
    RegisterAmfTypes();
    RegisterFlvTypes();
}

}  // namespace zavrin
