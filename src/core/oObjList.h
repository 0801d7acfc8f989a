#pragma once
// The ordered, 1-based object list. It holds one reference on each item; copying a list shares
// its items.
#include <vector>

#include "core/koStream.h"
#include "core/oBase.h"

namespace zavrin {

class ObjList : public oBase {
  public:
    uint16_t TypeId() const override { return 1; }
    std::string GetText() override;
    void Init() override;
    void Done() override;
    void Reset() override;
    void CopyTo(oBase& destination) override;
    void SaveReferences(koStream& stream) override;
    void SaveToStream(koStream& stream) override;
    void LoadFromStream(koStream& stream) override;

    uint32_t Count() const { return Items.PointerCount(); }
    oBase* Item(uint32_t index) const { return static_cast<oBase*>(Items.PointerAt(index)); }
    void Add(oBase* object);
    void Insert(uint32_t index, oBase* object);
    void Delete(uint32_t index);
    oBase* Extract(uint32_t index);
    uint32_t IndexOf(const oBase* object) const;
    // Removes, in one pass that keeps the order of the rest, every item for which drop returns
    // true, and releases each of them once the list is consistent again. Returns how many went.
    // A caller that wants to keep a removed item takes a reference on it first.
    // A template, so that the predicate (asked once per item of lists of millions) is inlined.
    template <class Predicate>
    uint32_t DeleteWhere(Predicate&& drop);
    // Reserves room for n items in one step.
    void Reserve(uint32_t n);

    // The item references; a plain member, so an empty list allocates nothing.
    koStream Items;

  private:
    void ReleaseAll();
    // Slides the kept items down over the dropped ones and releases the dropped ones.
    uint32_t Compact(const std::vector<bool>& dropping);
};

template <class Predicate>
uint32_t ObjList::DeleteWhere(Predicate&& drop) {
    const uint32_t n = Count();
    if (n == 0) return 0;
    // Ask first, change after: a predicate that fails leaves the list as it was.
    std::vector<bool> dropping(n);
    void** slots = Items.PointerSlots();
    for (uint32_t i = 0; i < n; ++i) dropping[i] = drop(static_cast<oBase*>(slots[i]));
    return Compact(dropping);
}

}  // namespace zavrin
