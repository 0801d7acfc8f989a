#include "core/sFactory.h"

namespace zavrin {

// The FLV types register here as their units are added.
void RegisterFlvTypes() {}

}  // namespace zavrin
