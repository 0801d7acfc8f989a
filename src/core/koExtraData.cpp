/*
 * Sizes the extra-data bytes and guards their position; emptying also asks to give the memory
 * back.
 */
#include "core/koExtraData.h"

#include "core/Exception.h"

namespace zavrin {

void koExtraData::SetLength(uint16_t n) {
    data.resize(n);
    if (n == 0) data.shrink_to_fit();
}

void koExtraData::SetPosition(uint16_t n) {
    if (n < 1 || n > Length() + 1) throw Exception("Error 1003");
    position = n;
}

}  // namespace zavrin
