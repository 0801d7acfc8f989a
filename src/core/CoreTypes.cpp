// Registration of the object model's own types: the base object, the object list and the
// fourteen value objects.
#include "core/oBase.h"
#include "core/oFP32.h"
#include "core/oFP64.h"
#include "core/oFixed16.h"
#include "core/oLogical.h"
#include "core/oObjList.h"
#include "core/oRGB.h"
#include "core/oRGBA.h"
#include "core/oSI16.h"
#include "core/oSI32.h"
#include "core/oStreamData.h"
#include "core/oStringZ.h"
#include "core/oUI16.h"
#include "core/oUI32.h"
#include "core/oUI8.h"
#include "core/sFactory.h"

namespace zavrin {

// Ties each type to a number and a text name. The numbers are written out rather than counted, so
// moving a line changes none of them, and the gaps at 3, 0x0D and 0x0E stay as they are.
void RegisterCoreTypes() {
    RegisterType<oBase>(0, "Base");
    RegisterType<ObjList>(1, "ObjList");
    RegisterType<oUI8>(2, "UI8");
    RegisterType<oUI16>(4, "UI16");
    RegisterType<oUI32>(5, "UI32");
    RegisterType<oFixed16>(6, "Fixed16");
    RegisterType<oLogical>(7, "Logical");
    RegisterType<oStreamData>(8, "StreamData");
    // No header above bears this type's name, so its declaration arrives through one of the
    // others.
    RegisterType<oUI32Hex>(9, "UI32Hex");
    RegisterType<oRGB>(0x0A, "RGB");
    RegisterType<oRGBA>(0x0B, "RGBA");
    RegisterType<oStringZ>(0x0C, "StringZ");
    RegisterType<oFP32>(0x0F, "FP32");
    RegisterType<oFP64>(0x10, "FP64");
    RegisterType<oSI16>(0x11, "SI16");
    RegisterType<oSI32>(0x12, "SI32");
}

}  // namespace zavrin
