// Registration of the AMF value list, the AMF value base and the twelve value types.
#include "amf/oAmf.h"
#include "amf/oAmfArray.h"
#include "amf/oAmfBool.h"
#include "amf/oAmfCustom.h"
#include "amf/oAmfData.h"
#include "amf/oAmfDate.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNull.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "amf/oAmfString.h"
#include "amf/oAmfType7.h"
#include "amf/oAmfUndef.h"
#include "amf/oAmfXml.h"
#include "core/sFactory.h"

namespace zavrin {

namespace {
template <class T>
oBase* Make() {
    return Create<T>();
}

const TypeInfo kAmf{"Amf", &Make<oAmf>};
const TypeInfo kAmfData{"AmfData", &Make<oAmfData>};
const TypeInfo kAmfNumber{"AmfNumber", &Make<oAmfNumber>};
const TypeInfo kAmfBool{"AmfBool", &Make<oAmfBool>};
const TypeInfo kAmfString{"AmfString", &Make<oAmfString>};
const TypeInfo kAmfObject{"AmfObject", &Make<oAmfObject>};
const TypeInfo kAmfNull{"AmfNull", &Make<oAmfNull>};
const TypeInfo kAmfUndef{"AmfUndef", &Make<oAmfUndef>};
const TypeInfo kAmfType7{"AmfType7", &Make<oAmfType7>};
const TypeInfo kAmfMixed{"AmfMixed", &Make<oAmfMixed>};
const TypeInfo kAmfArray{"AmfArray", &Make<oAmfArray>};
const TypeInfo kAmfDate{"AmfDate", &Make<oAmfDate>};
const TypeInfo kAmfXml{"AmfXml", &Make<oAmfXml>};
const TypeInfo kAmfCustom{"AmfCustom", &Make<oAmfCustom>};
}  // namespace

void RegisterAmfTypes() {
    RegisterType(0x4005, &kAmf);
    RegisterType(0x4007, &kAmfData);
    RegisterType(0x4008, &kAmfNumber);
    RegisterType(0x4009, &kAmfBool);
    RegisterType(0x400a, &kAmfString);
    RegisterType(0x400b, &kAmfObject);
    RegisterType(0x400c, &kAmfNull);
    RegisterType(0x400d, &kAmfUndef);
    RegisterType(0x400e, &kAmfType7);
    RegisterType(0x400f, &kAmfMixed);
    RegisterType(0x4010, &kAmfArray);
    RegisterType(0x4011, &kAmfDate);
    RegisterType(0x4012, &kAmfXml);
    RegisterType(0x4013, &kAmfCustom);
}

}  // namespace zavrin
