#pragma once
// A small FLV file whose onMetaData holds every AMF0 type the reader knows, nested containers,
// a name twice, names that need escaping and numbers at the edges of a double: the input of the
// JSON and dump tests.
#include <cmath>
#include <limits>
#include <string>

#include "support/TagListBuilder.h"

namespace zavrin::test {

inline Bytes RichMetadataEntries() {
    Bytes m;
    m.AmfName("duration").AmfNumber(0.16);
    m.AmfName("lasttimestamp").AmfNumber(0.5);  // stale: the file ends at 0.12
    m.AmfName("pi").AmfNumber(3.141592653589793);
    m.AmfName("third").AmfNumber(1.0 / 3);
    m.AmfName("big").AmfNumber(1e300);
    m.AmfName("tiny").AmfNumber(5e-324);
    m.AmfName("whole").AmfNumber(9007199254740992.0);  // 2^53
    m.AmfName("beyond").AmfNumber(9007199254740994.0);
    m.AmfName("negzero").AmfNumber(-0.0);
    m.AmfName("nan").AmfNumber(std::numeric_limits<double>::quiet_NaN());
    m.AmfName("inf").AmfNumber(-std::numeric_limits<double>::infinity());
    m.AmfName("yes").AmfBool(1);
    m.AmfName("two").AmfBool(2);
    m.AmfName("text").AmfString("caf\xC3\xA9 <&> \"q\" ]]>");
    m.AmfName("empty").AmfString("");
    m.AmfName("long").U8(12).U32BE(8).Raw("a <long>");
    m.AmfName("nothing").U8(5);
    m.AmfName("undef").U8(6);
    m.AmfName("unsup").U8(13);
    m.AmfName("ref").U8(7).U16BE(0xFFFE);  // -2
    // 2023-03-15 12:00:00.250 as written, one hour east of UTC (zone -60, the sign of a bias).
    m.AmfName("when").U8(11).F64BE(1678881600250.0).U16BE(static_cast<uint16_t>(-60));
    m.AmfName("halfms").U8(11).F64BE(0.5).U16BE(0);
    m.AmfName("list").U8(10).U32BE(3).AmfNumber(1).AmfString("a").U8(10).U32BE(1).AmfNumber(2);
    m.AmfName("obj").U8(3).AmfName("x").AmfNumber(1).AmfName("y").U8(3).AmfEnd().AmfEnd();
    m.AmfName("inner").U8(8).U32BE(1).AmfName("z").AmfBool(0).AmfEnd();
    m.AmfName("doc").U8(15).U32BE(12).Raw("<a>]]></a>ok");
    m.AmfName("typed").U8(16).AmfName("Point").AmfName("x").AmfNumber(3).AmfName("y").AmfNumber(4).AmfEnd();
    m.AmfName("dup").AmfNumber(1);
    m.AmfName("$dollar").AmfString("kept");
    m.AmfName("my key").AmfNumber(7);
    m.AmfName("").AmfNumber(8);
    m.AmfName("dup").AmfString("second");
    return m;
}

// Audio and video tags after the metadata, so that the file can be injected and checked too.
inline TagList RichMetadataFile() {
    return AudioVideo(TagList().Script(0, Event("onMetaData", Mixed(RichMetadataEntries()))));
}
}  // namespace zavrin::test
