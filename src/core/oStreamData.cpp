#include "core/oStreamData.h"

#include <algorithm>
#include <cstdio>

#include "core/Texts.h"

namespace zavrin {

std::string oStreamData::GetText() {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, texts::ByteData, Size());
    return buffer;
}

void oStreamData::Init() {
    oBase::Init();
}

void oStreamData::Done() {
    if (Stream.OwnsMemory() || Stream.Borrowed()) Stream.Clear();
    oBase::Done();
}

void oStreamData::Reset() {
    Stream.Clear();
    oBase::Reset();
}

void oStreamData::CopyTo(oBase& destination) {
    oBase::CopyTo(destination);
    auto& target = CopyTarget<oStreamData>(destination).Stream;
    const uint32_t size = Stream.Size();
    target.SetCapacity(size);
    Stream.SetPosition(1);
    target.SetPosition(1);
    target.CopyFromStream(Stream, size);
}

// Native form: size u32 LE, then the bytes.
void oStreamData::SaveToStream(koStream& stream) {
    oBase::SaveToStream(stream);
    const uint32_t size = Stream.Size();
    stream.WriteU32LE(size);
    Stream.SetPosition(1);
    Stream.CopyToStream(stream, size);
}

void oStreamData::LoadFromStream(koStream& stream) {
    oBase::LoadFromStream(stream);
    const uint32_t n = stream.ReadU32LE();
    Assign(stream, n);
}

static_assert(sizeof(oStreamData) == sizeof(oBase) + sizeof(koStream), "OwnerByte fills padding");

void oStreamData::Assign(koStream& source, uint32_t n) {
    OwnerByte = 0;
    // Bytes of a mapped file are borrowed, not copied: they are copied only if they change.
    if (Stream.Borrow(source, n)) return;
    // Never reserve more than the source can deliver: n may come from a damaged file.
    Stream.SetCapacity(std::min(n, source.Remaining()));
    Stream.SetPosition(1);
    Stream.CopyFromStream(source, n);
}

}  // namespace zavrin
