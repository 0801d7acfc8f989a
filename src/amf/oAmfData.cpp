/*
 * Frames an AMF0 value as an optional name, a marker byte and a body, and carries the marker and
 * name through the object's life cycle, copying, native streaming and property list. WriteAmf and
 * ReadAmf handle the name and marker, then pass the stream to the virtual body methods that
 * concrete types override. The string helpers at the end serve both names and text bodies.
 */
#include "amf/oAmfData.h"

#include <algorithm>
#include <cstdint>

#include "core/koStream.h"

namespace zavrin {

std::string oAmfData::GetText() {
    return "[AmfData]";
}

void oAmfData::Init() {
    oBase::Init();
    InitMember(DataType);
    InitMember(Name);
}

void oAmfData::Clear() {
    oBase::Clear();
    // A value starts out nameless; ReadAmf lifts this mark when it reads a name, even an empty
    // one.
    Name.SetUnassigned(true);
}

void oAmfData::Done() {
    DataType.Done();
    Name.Done();
    oBase::Done();
}

// The base Reset calls Clear through the table, which brings back the type's default marker.
void oAmfData::Reset() {
    // The members go before the base: a DataType reset after it could wipe the marker that Clear
    // has just set.
    DataType.Reset();
    Name.Reset();
    oBase::Reset();
}

void oAmfData::CopyTo(oBase& destination) {
    oBase::CopyTo(destination);
    auto& target = CopyTarget<oAmfData>(destination);
    DataType.CopyTo(target.DataType);
    Name.CopyTo(target.Name);
}

void oAmfData::SaveReferences(koStream& stream) {
    oBase::SaveReferences(stream);
    DataType.SaveReferences(stream);
    Name.SaveReferences(stream);
}

void oAmfData::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    DataType.SaveToStream(stream);
    Name.SaveToStream(stream);
}

void oAmfData::LoadFromStream(koStream& stream) {
    // Same order as SaveToStream, since nothing written here tells the fields apart.
    oBase::LoadFromStream(stream);
    DataType.LoadFromStream(stream);
    Name.LoadFromStream(stream);
}

int oAmfData::PropertyCount() {
    return oBase::PropertyCount() + 2;
}

oBase* oAmfData::PropertyAt(int index) {
    // Indexes count from 1 and continue after the base's: with 3 base properties, DataType is 4
    // and Name is 5.
    const int base = oBase::PropertyCount();
    if (index == base + 1) return &DataType;
    if (index == base + 2) return &Name;
    return oBase::PropertyAt(index);
}

std::string oAmfData::PropertyName(int index) {
    const int base = oBase::PropertyCount();
    if (index == base + 1) return "DataType";
    if (index == base + 2) return "Name";
    return oBase::PropertyName(index);
}

// Empty bodies suit types that are a marker alone, such as oAmfUnsupported.
void oAmfData::WriteAmfBody(koStream&) {}
void oAmfData::ReadAmfBody(koStream&, DecodeContext&) {}
std::u16string oAmfData::GetValueText() {
    return u"?";
}

void oAmfData::WriteAmf(koStream& stream, bool withName) {
    if (withName) WriteAmfShortString(stream, Name.Value);
    stream.WriteByte(DataType.Value);
    WriteAmfBody(stream);
}

// The marker is stored as read, not compared with the type's default: the caller chose the type
// by this very byte.
void oAmfData::ReadAmf(koStream& stream, bool withName) {
    DecodeContext context = DefaultDecodeContext();
    ReadAmf(stream, withName, context);
}

void oAmfData::ReadAmf(koStream& stream, bool withName, DecodeContext& context) {
    if (withName) {
        Name.Value.clear();
        Name.Value = ReadAmfShortString(stream);
        Name.SetUnassigned(false);
    }
    // ReadUnnamedValue and ReadNamedValue only peek at the marker to choose the type, so it is
    // still in the stream here.
    DataType.Value = stream.ReadByte();
    ReadAmfBody(stream, context);
}

void WriteAmfShortString(koStream& stream, const std::string& text) {
    // For 70000 bytes this gives 65535; the cast alone would wrap to 4464.
    const uint16_t length = static_cast<uint16_t>(std::min<size_t>(text.size(), 0xFFFF));
    stream.WriteU16BE(length);
    stream.WriteBlock(text.data(), length);
}

std::string ReadAmfShortString(koStream& stream) {
    const uint16_t length = stream.ReadU16BE();
    return stream.ReadChars(length);
}

void WriteAmfLongString(koStream& stream, const std::string& text) {
    // A stream cannot hold 4 GiB, so a longer text could never be written whole.
    if (text.size() > UINT32_MAX) throw Exception("Out of memory");
    const auto length = static_cast<uint32_t>(text.size());
    stream.WriteU32BE(length);
    stream.WriteBlock(text.data(), length);
}

std::string ReadAmfLongString(koStream& stream) {
    const uint32_t length = stream.ReadU32BE();
    // With 10 bytes left, a length of 10 passes and 11 throws.
    if (length > stream.Remaining()) throw Exception("Error 1009");
    return stream.ReadChars(length);
}

}  // namespace zavrin
