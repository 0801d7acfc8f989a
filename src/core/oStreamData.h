#pragma once
#include "core/koStream.h"
#include "core/oBase.h"

namespace zavrin {

// A block of bytes held in an owned byte stream. The stream is a plain member: an empty one
// allocates nothing, so the many empty blocks of a loaded file cost no allocation.
class oStreamData : public oBase {
  public:
    // A byte the owner may keep with the block, for facts of its bytes that it wants at hand. It
    // costs nothing (it fills what would be padding after the base fields); the block itself
    // never reads it, and Assign clears it.
    uint8_t OwnerByte = 0;
    koStream Stream;

    uint16_t TypeId() const override { return 8; }
    std::string GetText() override;
    void Init() override;
    void Done() override;
    void Reset() override;  // drops the bytes; Clear keeps them
    void CopyTo(oBase& destination) override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;

    uint32_t Size() const { return Stream.Size(); }
    const uint8_t* Bytes() const { return Stream.Data(); }
    // Replaces the content by n bytes of source at its position (which moves past them): a view
    // when source reads a mapped file, a copy otherwise.
    void Assign(koStream& source, uint32_t n);
};

}  // namespace zavrin
