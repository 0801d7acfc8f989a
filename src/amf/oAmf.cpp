#include "amf/oAmf.h"

#include <optional>

#include "amf/uAmfData.h"
#include "core/StatErr.h"
#include "core/koStream.h"

namespace zavrin {

namespace {
constexpr const char* kErrorImportingAmf = "Error importing Amf.";
}

void oAmf::ReadAmf(koStream& stream) {
    DecodeContext context = DefaultDecodeContext();
    ReadAmf(stream, context);
}

void oAmf::ReadAmf(koStream& stream, DecodeContext& context) {
    // Read on its own (not as part of a file that brings its budget), a payload gets one sized
    // by itself.
    std::optional<DecodeBudget> own;
    if (!context.budget) own.emplace(DecodeBudget::ForInput(stream.Remaining()));
    DecodeBudget& budget = context.budget ? *context.budget : *own;
    DecodeContext reading{context.status, &budget, context.depth};
    const uint64_t usedBefore = budget.Used();
    try {
        while (stream.Remaining() > 0) ReadUnnamedValue(stream, DataList, reading);
    } catch (const DecodeBudgetExceeded&) {
        // Too many values for the input: the payload stays raw, so what was read of it is
        // released at once and its charge given back for the payloads still to come.
        DataList.Reset();
        budget.Refund(budget.Used() - usedBefore);
        context.status.Error(2, kErrorImportingAmf, this);
    } catch (...) {
        context.status.Error(2, kErrorImportingAmf, this);
    }
}

void oAmf::WriteAmf(koStream& stream) {
    const uint32_t n = DataList.Count();
    for (uint32_t i = 1; i <= n; ++i) AmfItem(DataList, i).WriteAmf(stream, false);
}

}  // namespace zavrin
