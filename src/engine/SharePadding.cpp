#include "engine/SharePadding.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "amf/oAmfArray.h"
#include "amf/oAmfMixed.h"
#include "amf/oAmfNull.h"
#include "amf/oAmfString.h"
#include "core/Exception.h"
#include "engine/MetaDataObject.h"
#include "flv/FlvFormat.h"
#include "flv/oFlv.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvTag.h"

namespace zavrin {

const char* const kSharePaddingName = "zavrinpadding";

namespace {

// The tags looked through for the first one that is the input's bytes: the few objects in front
// of it (codec configurations) are measured.
constexpr uint32_t kTagsLookedAt = 64;

// A string's marker and length in front of its bytes.
constexpr uint64_t kStringHead = 3;

// The entry without its strings: its name's length and bytes, the array's marker and count.
uint64_t FixedBytes() {
    return 2 + std::strlen(kSharePaddingName) + 1 + 4;
}

}  // namespace

uint64_t SharePaddingBytes(MetaDataObject& meta) {
    const auto* padding = dynamic_cast<const oAmfArray*>(meta.FindValue(kSharePaddingName));
    if (!padding || padding->DataType.Value != oAmfArray::kDefaultMarker) return 0;
    uint64_t bytes = FixedBytes();
    for (uint32_t i = 1; i <= padding->Items.Count(); ++i) {
        oBase* item = padding->Items.Item(i);
        if (dynamic_cast<const oAmfNull*>(item)) {  // the entry's first form: nulls, one byte each
            bytes += 1;
            continue;
        }
        const auto* text = dynamic_cast<const oAmfString*>(item);
        const bool zeros = text && std::all_of(text->Value.Value.begin(), text->Value.Value.end(),
                                               [](char c) { return c == 0; });
        if (!zeros) return 0;  // not the padding's form
        bytes += kStringHead + text->Value.Value.size();
    }
    return bytes;
}

std::vector<uint32_t> SharePaddingStrings(uint64_t bytes, uint32_t block) {
    if (bytes > 0 && bytes < kStringHead) bytes += block;
    std::vector<uint32_t> lengths(bytes / kStringHead, 0);
    if (bytes % kStringHead) lengths.back() = static_cast<uint32_t>(bytes % kStringHead);
    return lengths;
}

uint64_t PadMetaTag(MetaDataObject& meta, oFlv& file, uint32_t block) {
    oAmfMixed* entries = meta.Entries();
    if (block == 0 || !entries) return SharePaddingBytes(meta);
    meta.RemoveValue(kSharePaddingName);

    // Where the first recorded tag starts in the input, and the bytes the objects in front of it
    // take in the output.
    std::optional<uint64_t> from;
    uint64_t before = 0;
    for (uint32_t i = 0; i < file.Tags.Count() && i < kTagsLookedAt; ++i) {
        const oFlvTagList::Record& r = file.Tags.At(i);
        if (!oFlvTagList::IsObject(r)) {
            from = oFlvTagList::PayloadOffset(r) - 11;
            break;
        }
        oFlvTag* tag = oFlvTagList::ObjectOf(r);
        if (!tag) return 0;
        before += 4 + tag->FlvSize();
    }
    if (!from) return 0;

    // The header, the metadata tag with its previous-tag size in front and after it, the objects.
    const uint64_t at = kFlvHeaderSize + file.ExtraData.Size() + 4 + meta.MetaTag->FlvSize() + 4 + before;
    const uint64_t fixed = FixedBytes();
    const uint64_t gap = (*from % block + block - at % block) % block;
    const std::vector<uint32_t> lengths = SharePaddingStrings((gap + block - fixed % block) % block, block);

    oAmfArray* padding = Create<oAmfArray>();
    if (!padding) throw Exception("Out of memory");
    padding->Name.Value = kSharePaddingName;
    entries->Items.Add(padding);
    padding->Items.Reserve(static_cast<uint32_t>(lengths.size()));
    uint64_t bytes = fixed;
    for (const uint32_t length : lengths) {
        oAmfString* text = Create<oAmfString>();
        if (!text) throw Exception("Out of memory");
        text->Value.Value.assign(length, '\0');
        padding->Items.Add(text);
        bytes += kStringHead + length;
    }
    return bytes;
}

}  // namespace zavrin
