#include "core/DecodeContext.h"

#include "core/StatErr.h"

namespace zavrin {

void DecodeBudget::Charge(uint64_t bytes) {
    if (bytes > m_limit - m_used) throw DecodeBudgetExceeded("AMF values exceed the memory allowed for this input");
    m_used += bytes;
}

DecodeContext DefaultDecodeContext() {
    return DecodeContext{StatErr::Instance()};
}

}  // namespace zavrin
