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

namespace {
template <class T>
oBase* Make() {
    return Create<T>();
}

const TypeInfo kFlv{"Flv", &Make<oFlv>};
const TypeInfo kTimeStamp{"FlvTimeStamp", &Make<oFlvTimeStamp>};
const TypeInfo kTag{"FlvTag", &Make<oFlvTag>};
const TypeInfo kVideoTag{"FlvVideoTag", &Make<oFlvVideoTag>};
const TypeInfo kAudioTag{"FlvAudioTag", &Make<oFlvAudioTag>};
const TypeInfo kAmfTag{"FlvAmfTag", &Make<oFlvAmfTag>};
const TypeInfo kFileOffset{"FlvFileOffset", &Make<oFlvFileOffset>};
}  // namespace

void RegisterFlvTypes() {
    RegisterType(0x4000, &kFlv);
    RegisterType(0x4001, &kTimeStamp);
    RegisterType(kFlvTagId, &kTag);
    RegisterType(kFlvVideoTagId, &kVideoTag);
    RegisterType(kFlvAudioTagId, &kAudioTag);
    RegisterType(kFlvAmfTagId, &kAmfTag);
    RegisterType(0x4014, &kFileOffset);
}

}  // namespace zavrin
