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

namespace {
template <class T>
oBase* Make() {
    return Create<T>();
}

const TypeInfo kBase{"Base", &Make<oBase>};
const TypeInfo kList{"ObjList", &Make<ObjList>};
const TypeInfo kUI8{"UI8", &Make<oUI8>};
const TypeInfo kUI16{"UI16", &Make<oUI16>};
const TypeInfo kUI32{"UI32", &Make<oUI32>};
const TypeInfo kFixed16{"Fixed16", &Make<oFixed16>};
const TypeInfo kLogical{"Logical", &Make<oLogical>};
const TypeInfo kStreamData{"StreamData", &Make<oStreamData>};
const TypeInfo kUI32Hex{"UI32Hex", &Make<oUI32Hex>};
const TypeInfo kRGB{"RGB", &Make<oRGB>};
const TypeInfo kRGBA{"RGBA", &Make<oRGBA>};
const TypeInfo kStringZ{"StringZ", &Make<oStringZ>};
const TypeInfo kFP32{"FP32", &Make<oFP32>};
const TypeInfo kFP64{"FP64", &Make<oFP64>};
const TypeInfo kSI16{"SI16", &Make<oSI16>};
const TypeInfo kSI32{"SI32", &Make<oSI32>};
}  // namespace

void RegisterCoreTypes() {
    RegisterType(0, &kBase);
    RegisterType(1, &kList);
    RegisterType(2, &kUI8);
    RegisterType(4, &kUI16);
    RegisterType(5, &kUI32);
    RegisterType(6, &kFixed16);
    RegisterType(7, &kLogical);
    RegisterType(8, &kStreamData);
    RegisterType(9, &kUI32Hex);
    RegisterType(0x0A, &kRGB);
    RegisterType(0x0B, &kRGBA);
    RegisterType(0x0C, &kStringZ);
    RegisterType(0x0F, &kFP32);
    RegisterType(0x10, &kFP64);
    RegisterType(0x11, &kSI16);
    RegisterType(0x12, &kSI32);
}

}  // namespace zavrin
