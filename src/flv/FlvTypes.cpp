// Registration of the FLV container's types.
#include "core/sFactory.h"
#include "flv/oFlv.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvAudioTag.h"
#include "flv/oFlvFileOffset.h"
#include "flv/oFlvTag.h"
#include "flv/oFlvTimeStamp.h"
#include "flv/oFlvVideoTag.h"

namespace zavrin {

// The four tag classes register under the named constants that AsTag also switches on before its
// static_cast; a further tag class needs its id in that switch too, or AsTag returns nullptr for
// it.
void RegisterFlvTypes() {
    RegisterType<oFlv>(0x4000, "Flv");
    RegisterType<oFlvTimeStamp>(0x4001, "FlvTimeStamp");
    RegisterType<oFlvTag>(kFlvTagId, "FlvTag");
    RegisterType<oFlvVideoTag>(kFlvVideoTagId, "FlvVideoTag");
    RegisterType<oFlvAudioTag>(kFlvAudioTagId, "FlvAudioTag");
    RegisterType<oFlvAmfTag>(kFlvAmfTagId, "FlvAmfTag");
    RegisterType<oFlvFileOffset>(0x4014, "FlvFileOffset");
}

}  // namespace zavrin
