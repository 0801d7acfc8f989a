#pragma once
// The value list of one script-data payload: unnamed AMF0 values back to back, with no count
// and no terminator, up to the end of the payload.
#include "core/DecodeContext.h"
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
    // than the context's decoding budget allows (see DecodeBudget): then none stay. Without a
    // budget in the context, the payload is charged to one sized by itself.
    void ReadAmf(koStream& stream, DecodeContext& context);
    // The same for a caller with no context of its own: messages go to the process-wide status
    // object.
    void ReadAmf(koStream& stream);
    // Writes every value unnamed, first to last, and nothing else.
    void WriteAmf(koStream& stream);
};

}  // namespace zavrin
