#pragma once
// The forwarding every owner of plain sub-objects needs, written once. Derived lists its members in
// property order with Own() (a std::array of oBase*) and names them in kOwnNames, or with
// OwnName(i) where the names depend on the object. Every operation handles Base's part, then the
// members; Done and Reset the members first. A class with more state overrides an operation and
// calls this one for the members' part.
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "core/oBase.h"

namespace zavrin {

class koStream;

template <class Derived, class Base>
class oOwning : public Base {
  public:
    void Init() override {
        Base::Init();
        for (oBase* member : Self().Own()) InitMember(*member);
    }
    void Done() override {
        for (oBase* member : Self().Own()) member->Done();
        Base::Done();
    }
    void Reset() override {
        for (oBase* member : Self().Own()) member->Reset();
        Base::Reset();
    }
    void CopyTo(oBase& destination) override {
        Derived& target = CopyTarget<Derived>(destination);  // refuses other types before any change
        Base::CopyTo(target);
        const auto source = Self().Own();
        const auto members = target.Own();
        for (size_t i = 0; i < source.size(); ++i) source[i]->CopyTo(*members[i]);
    }
    void SaveReferences(koStream& stream) override {
        Base::SaveReferences(stream);
        for (oBase* member : Self().Own()) member->SaveReferences(stream);
    }
    void SaveToStream(koStream& stream) override {
        Base::SaveToStream(stream);
        for (oBase* member : Self().Own()) member->SaveToStream(stream);
    }
    void LoadFromStream(koStream& stream) override {
        Base::LoadFromStream(stream);
        for (oBase* member : Self().Own()) member->LoadFromStream(stream);
    }
    int PropertyCount() override { return Base::PropertyCount() + OwnCount(); }
    oBase* PropertyAt(int index) override {
        const int own = OwnIndex(index);
        return own ? Self().Own()[own - 1] : Base::PropertyAt(index);
    }
    std::string PropertyName(int index) override {
        const int own = OwnIndex(index);
        if (!own) return Base::PropertyName(index);
        if constexpr (requires(Derived & d) { d.OwnName(0); })
            return Self().OwnName(own - 1);
        else
            return Derived::kOwnNames[own - 1];
    }

  protected:
    using Owning = oOwning;

    // The index of an own property (the first member is 1), or 0 for any other index.
    int OwnIndex(int index) {
        const int own = index - Base::PropertyCount();
        return own >= 1 && own <= OwnCount() ? own : 0;
    }

  private:
    Derived& Self() { return static_cast<Derived&>(*this); }
    static constexpr int OwnCount() {
        return static_cast<int>(std::tuple_size_v<decltype(std::declval<Derived&>().Own())>);
    }
};

}  // namespace zavrin
