/*
 * Keeps the throw out of the inline Charge, and builds the fallback context around StatErr's
 * instance.
 */
#include "core/DecodeContext.h"

#include "core/StatErr.h"

namespace zavrin {

void DecodeBudget::Exceeded() {
    throw DecodeBudgetExceeded("AMF values exceed the memory allowed for this input");
}

DecodeContext DefaultDecodeContext() {
    return DecodeContext{StatErr::Instance()};
}

}  // namespace zavrin
