// Fuzzes reading a whole FLV file and writing it back. Reading may fail (with the program's own
// exception), but must never crash, leak or run away; what was read must write without crashing,
// and a file written once must read back and write to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/StatErr.h"
#include "core/koStream.h"
#include "core/oBase.h"
#include "core/sFactory.h"
#include "flv/oFlv.h"

using namespace zavrin;

namespace {

bool WriteOut(oFlv& flv, koStream& out) {
    try {
        flv.WriteFlv(out);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RegisterAllTypes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    StatErr::ResetForTests();
    SetBatchMode(true);
    static const uint8_t kNothing = 0;
    auto in = koStream::CreateOnMemory(size ? data : &kNothing, static_cast<int32_t>(size));
    auto flv = New<oFlv>();
    bool complete = true;
    try {
        flv->ReadFlv(*in);
    } catch (const Exception&) {
        complete = false;
    }
    koStream first;
    const bool written = WriteOut(*flv, first);
    if (!complete || !written) return 0;

    // A file this program wrote reads back without complaint and writes to the same bytes.
    StatErr::ResetForTests();
    SetBatchMode(true);
    first.SetPosition(1);
    auto again = New<oFlv>();
    try {
        again->ReadFlv(first);
    } catch (const Exception&) {
        std::abort();
    }
    koStream second;
    if (!WriteOut(*again, second)) std::abort();
    if (second.Size() != first.Size() || std::memcmp(second.Data(), first.Data(), first.Size()) != 0)
        std::abort();
    return 0;
}
