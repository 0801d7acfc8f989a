/*
 * Shows an 8.8 fixed-point value as a decimal and streams its raw 16 bits.
 */
#include "core/oFixed16.h"

#include "core/FloatText.h"
#include "core/Platform.h"
#include "core/koStream.h"

namespace zavrin {

// Dividing by 256.0 keeps the fraction: a Value of 384 gives 1.5.
std::string oFixed16::GetText() { return FixedTwoDecimals(Value / 256.0, FormatSettings::Current().DecimalSeparator); }
void oFixed16::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    stream.WriteU16LE(Value);
}
void oFixed16::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    Value = stream.ReadU16LE();
}

}  // namespace zavrin
