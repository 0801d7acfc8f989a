#pragma once
// The value list of one script-data payload: unnamed AMF0 values back to back, with no count
// and no terminator, up to the end of the payload.
#include "core/oBase.h"
#include "core/oObjList.h"
#include "core/oOwning.h"

namespace zavrin {

// A copy shares the value objects with the source (a copied list holds the same objects).
class oAmf : public oOwning<oAmf, oBase> {
  public:
    ObjList DataList;

    static constexpr std::array<const char*, 1> kOwnNames{"DataList"};
    std::array<oBase*, 1> Own() { return {&DataList}; }

    uint16_t TypeId() const override { return 0x4005; }
    std::string GetText() override { return "[Amf]"; }

    // Appends the values from the stream's position to its end. Any failure reports
    // "Error importing Amf." (error level 2, attached to this list, which raises); the values
    // read so far stay, the incomplete one last, except when the payload would take more memory
    // than the decoding budget allows (see AmfDecodeBudget): then none stay.
    void ReadAmf(koStream& stream);
    // Writes every value unnamed, first to last, and nothing else.
    void WriteAmf(koStream& stream);
};

}  // namespace zavrin
