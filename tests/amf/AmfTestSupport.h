#pragma once
// Decoding and encoding whole payloads for the AMF tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "amf/oAmf.h"
#include "amf/oAmfData.h"
#include "amf/uAmfData.h"
#include "core/StatErr.h"
#include "core/koStream.h"
#include "support/ByteBuilder.h"

namespace zavrin::test {

// Every AMF test starts with an empty status log.
class AmfTest : public ::testing::Test {
protected:
    void SetUp() override { StatErr::ResetForTests(); }
    void TearDown() override { StatErr::ResetForTests(); }
};

// Reads a payload into a new value list; `failed` tells whether ReadAmf raised.
inline oRef<oAmf> Decode(const Bytes& payload, bool* failed = nullptr, DecodeBudget* budget = nullptr) {
    oRef<oAmf> amf = New<oAmf>();
    auto stream = StreamOf(payload);
    bool raised = false;
    try {
        DecodeContext context{StatErr::Instance(), budget};
        amf->ReadAmf(*stream, context);
    } catch (const koException&) {
        raised = true;
    }
    if (failed) *failed = raised;
    return amf;
}

inline std::vector<uint8_t> Encode(oAmf& amf) {
    koStream out;
    amf.WriteAmf(out);
    return BytesOf(out);
}

inline std::vector<uint8_t> EncodeValue(oAmfData& value, bool withName) {
    koStream out;
    value.WriteAmf(out, withName);
    return BytesOf(out);
}

template <class T>
T& ValueAt(const ObjList& list, uint32_t index) {
    auto* value = dynamic_cast<T*>(list.Item(index));
    if (!value) throw Exception("unexpected value type at " + std::to_string(index));
    return *value;
}

// The status log as "text|code" lines, for exact comparison.
inline std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    char code[16];
    for (const auto& entry : StatErr::Instance().Log()) {
        std::snprintf(code, sizeof code, "%08X", entry.code);
        lines.push_back(entry.text + "|" + code);
    }
    return lines;
}

}  // namespace zavrin::test
