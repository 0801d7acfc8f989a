/*
 * Makes empty tag objects from type bytes and gives the file object its property text and its
 * clearing, copying and native record. The owning base deals with the five member objects;
 * Duration is a plain integer outside them, so copying, saving and loading each carry it here.
 */
#include "flv/oFlv.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "amf/uAmfData.h"
#include "core/MemoryMap.h"
#include "core/Platform.h"
#include "core/StatErr.h"
#include "core/koStream.h"
#include "flv/FlvUtils.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvAudioTag.h"
#include "flv/oFlvTag.h"
#include "flv/oFlvVideoTag.h"

namespace zavrin {

oFlvTag* CreateFlvTag(uint8_t tagType) {
    switch (tagType) {
        case kFlvAudio:
            return Create<oFlvAudioTag>();
        case kFlvVideo:
            return Create<oFlvVideoTag>();
        case kFlvScriptData:
            return Create<oFlvAmfTag>();
        default:
            return Create<oFlvTag>();
    }
}

StatErr& oFlv::Status() const {
    return m_status ? *m_status : StatErr::Instance();
}

StringListPtr oFlv::GetPropertyText(int index) {
    // Positions count on from the base object's properties in the order of Own(): 1 is FileName, 3
    // is Flags, 5 is Tags.
    switch (index - oBase::PropertyCount()) {
        case 3: {
            auto lines = std::make_unique<StringList>();
            if (Flags.Value & kFlvHasVideo) lines->push_back("Video tags are present.");
            if (Flags.Value & kFlvHasAudio) lines->push_back("Audio tags are present.");
            if (Flags.Value & kFlvHasScriptData) lines->push_back("Amf Data tags are present.");
            return lines;
        }
        case 1:
        case 2:
        case 4:
        case 5:
            return nullptr;
        default:
            return oBase::GetPropertyText(index);
    }
}

void oFlv::Clear() {
    oBase::Clear();
    FileName.Value.clear();
    FileName.SetUnassigned(true);
    Version.Value = 1;
    Duration = -1;
}

void oFlv::CopyTo(oBase& destination) {
    Owning::CopyTo(destination);
    static_cast<oFlv&>(destination).Duration = Duration;
}

void oFlv::SaveToStream(koStream& stream) {
    Owning::SaveToStream(stream);
    stream.WriteI32LE(Duration);
}

void oFlv::LoadFromStream(koStream& stream) {
    Owning::LoadFromStream(stream);
    // Read last because SaveToStream writes it last: taken any earlier, these four bytes would
    // come out of a member's record and shift what follows.
    Duration = stream.ReadI32LE();
}

}  // namespace zavrin
