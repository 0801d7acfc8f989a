/*
 * Converts a time to text, to a native form of 32 little-endian bits, and to the FLV field of 24.
 */
#include "flv/oFlvTimeStamp.h"

#include "core/koStream.h"
#include "flv/FlvUtils.h"

namespace zavrin {

std::string oFlvTimeStamp::GetText() {
    return TimeToText(Value);
}

void oFlvTimeStamp::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    stream.WriteU32LE(Value);
}

void oFlvTimeStamp::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Value = stream.ReadU32LE();
}

void oFlvTimeStamp::ReadFlv(koStream& stream) {
    // Overwrites all of Value, so upper bits must be added after this call.
    Value = stream.ReadU24BE();
}

void oFlvTimeStamp::WriteFlv(koStream& stream) const {
    // The upper byte is dropped: 0x01000010 goes out as 00 00 10.
    stream.WriteU24BE(Value & 0xFFFFFF);
}

}  // namespace zavrin
