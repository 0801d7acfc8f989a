// Registration of the AMF value list, the AMF value base and the fourteen value types.
#include "amf/oAmf.h"
#include "amf/oAmfArray.h"
#include "amf/oAmfBool.h"
#include "amf/oAmfCustom.h"
#include "amf/oAmfData.h"
#include "amf/oAmfDate.h"
#include "amf/oAmfLongString.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNull.h"
#include "amf/oAmfNumber.h"
#include "amf/oAmfObject.h"
#include "amf/oAmfString.h"
#include "amf/oAmfType7.h"
#include "amf/oAmfUndef.h"
#include "amf/oAmfUnsupported.h"
#include "amf/oAmfXml.h"
#include "core/sFactory.h"

namespace zavrin {

// Ties each AMF class, as a template argument, to a numeric id and a name string through one
// RegisterType call apiece. The calls run straight through, with no branch and no result to check.
// Within this list every id and every name occurs once.
void RegisterAmfTypes() {
    RegisterType<oAmf>(0x4005, "Amf");
    RegisterType<oAmfData>(0x4007, "AmfData");
    RegisterType<oAmfNumber>(0x4008, "AmfNumber");
    RegisterType<oAmfBool>(0x4009, "AmfBool");
    RegisterType<oAmfString>(0x400a, "AmfString");
    RegisterType<oAmfObject>(0x400b, "AmfObject");
    // The ids are not AMF0 type markers plus a base: AMF0 marks a number 0 and null 5, yet their
    // ids here, 0x4008 and 0x400c, are 4 apart.
    RegisterType<oAmfNull>(0x400c, "AmfNull");
    RegisterType<oAmfUndef>(0x400d, "AmfUndef");
    RegisterType<oAmfType7>(0x400e, "AmfType7");
    RegisterType<oAmfMixed>(0x400f, "AmfMixed");
    RegisterType<oAmfArray>(0x4010, "AmfArray");
    RegisterType<oAmfDate>(0x4011, "AmfDate");
    RegisterType<oAmfXml>(0x4012, "AmfXml");
    RegisterType<oAmfCustom>(0x4013, "AmfCustom");
    // The ids skip 0x4014 here, as they skip 0x4006 above, so an id cannot be worked out from a
    // row's position.
    RegisterType<oAmfLongString>(0x4015, "AmfLongString");
    RegisterType<oAmfUnsupported>(0x4016, "AmfUnsupported");
}

}  // namespace zavrin
