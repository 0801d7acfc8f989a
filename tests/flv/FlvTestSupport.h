#pragma once
// Shared pieces of the FLV tests: a fixture with a fresh status object, and reading and writing
// whole files or single tags from byte fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/StatErr.h"
#include "core/koStream.h"
#include "flv/oFlv.h"
#include "flv/oFlvTag.h"
#include "support/ByteBuilder.h"

namespace zavrin::test {

class FlvTest : public ::testing::Test {
  protected:
    void SetUp() override { StatErr::ResetForTests(); }
    void TearDown() override { StatErr::ResetForTests(); }

    // The texts of the messages logged so far (process entries have level 0 and are skipped).
    static std::vector<std::string> Messages() {
        std::vector<std::string> texts;
        for (const auto& entry : StatErr::Instance().Log())
            if (entry.code >> 24) texts.push_back(entry.text);
        return texts;
    }

    // Reads a whole file from bytes; returns the message of the exception, or "" when none.
    static std::string ReadInto(oFlv& flv, const Bytes& bytes, DecodeBudget* budget = nullptr) {
        auto stream = StreamOf(bytes);
        try {
            flv.ReadFlv(*stream, budget);
        } catch (const Exception& e) {
            return e.Message();
        }
        return "";
    }

    static std::vector<uint8_t> Written(oFlv& flv) {
        koStream out;
        flv.WriteFlv(out);
        return BytesOf(out);
    }

    template <class Tag>
    static std::vector<uint8_t> Written(Tag& tag) {
        koStream out;
        tag.WriteFlv(out);
        return BytesOf(out);
    }
};

// A header of a file with n tags and no extra bytes, followed by the first previous-tag size.
inline Bytes FlvStart(uint8_t flags = 0x05) {
    return Bytes().FlvHeader(flags).U32BE(0);
}

// A tag followed by its previous-tag size.
inline Bytes& AddTag(Bytes& b, uint8_t type, uint32_t timestamp, const Bytes& payload) {
    b.FlvTag(type, timestamp, payload).U32BE(static_cast<uint32_t>(11 + payload.size()));
    return b;
}

}  // namespace zavrin::test
