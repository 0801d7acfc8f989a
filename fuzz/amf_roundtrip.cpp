// Decodes arbitrary bytes as a script-data payload, encodes the values, decodes that encoding
// and encodes again: the two encodings must be identical. Input that fails to decode is still
// encoded as far as it was read, to exercise the writers on partial values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "amf/oAmf.h"
#include "core/StatErr.h"
#include "core/koStream.h"
#include "core/sFactory.h"

using namespace zavrin;

namespace {

bool Decode(const uint8_t* data, size_t size, oAmf& amf) {
    auto stream = koStream::CreateOnMemory(data, static_cast<int32_t>(size));
    try {
        amf.ReadAmf(*stream);
        return true;
    } catch (const koException&) {
        return false;
    }
}

std::vector<uint8_t> Encode(oAmf& amf) {
    koStream out;
    amf.WriteAmf(out);
    return std::vector<uint8_t>(out.Data(), out.Data() + out.Size());
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "amf_roundtrip: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RegisterAllTypes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    // The log grows with every failure; each input starts from a clean status object.
    StatErr::ResetForTests();
    SetBatchMode(true);
    static const uint8_t kNone = 0;
    auto first = New<oAmf>();
    const bool decoded = Decode(size ? data : &kNone, size, *first);
    const std::vector<uint8_t> encoded = Encode(*first);
    if (!decoded) return 0;
    // Reading keeps every byte; only mixed-array counts are rewritten, in place.
    if (encoded.size() != size) Fail("encoding of a decoded payload changed its size");

    auto second = New<oAmf>();
    if (!Decode(encoded.empty() ? &kNone : encoded.data(), encoded.size(), *second))
        Fail("the encoding of a decoded payload does not decode");
    if (second->DataList.Count() != first->DataList.Count()) Fail("value count differs");
    if (Encode(*second) != encoded) Fail("second encoding differs from the first");
    return 0;
}
