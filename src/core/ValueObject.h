#pragma once
// The shape every value object shares: one scalar field, cleared to its default, copied by value.
#include <cstdint>

#include "core/oBase.h"

namespace zavrin {

template <class Derived, class T, uint16_t ID>
class oScalarValue : public oBase {
public:
    T Value{};

    static constexpr uint16_t kTypeId = ID;
    uint16_t TypeId() const override { return ID; }
    void Clear() override {
        oBase::Clear();
        Value = T{};
    }
    void CopyTo(oBase& destination) override {
        oBase::CopyTo(destination);
        CopyTarget<Derived>(destination).Value = Value;
    }
};

}  // namespace zavrin
