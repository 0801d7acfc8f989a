#include "core/sFactory.h"

namespace zavrin {

// The AMF value types register here as their units are added.
void RegisterAmfTypes() {}

}  // namespace zavrin
