/*
 * Turns a FileRecord into one line of JSON text. JsonLine fills the object key by key and sends
 * the three names through PutName, which falls back on Base64 for bytes that JSON text cannot
 * carry. No state is kept between calls.
 */
#include "cli/JsonResults.h"

#include "core/Platform.h"
#include "engine/MetaJson.h"

namespace zavrin {

namespace {

std::string Base64(const std::string& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t at = 0; at < bytes.size(); at += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - at);
        uint32_t group = 0;
        for (size_t i = 0; i < 3; ++i)
            group = group << 8 | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        // n input bytes give n + 1 digits, the rest is padding: the single byte "M" (0x4D) makes
        // the group 0x4D0000 and so "TQ==".
        for (size_t i = 0; i < 4; ++i) text += i <= n ? kDigits[(group >> (18 - 6 * i)) & 63] : '=';
    }
    return text;
}

// A name under key, and when it is no valid UTF-8 its bytes too: the text alone would lose them.
void PutName(Json& object, const char* key, const std::optional<std::string>& name) {
    if (!name) {
        object[key] = nullptr;
        return;
    }
    object[key] = *name;
    bool valid = true;
    // Called only for its verdict; the converted text is dropped.
    Utf8ToUtf16(*name, &valid);
    if (!valid) object[std::string(key) + "_bytes"] = Base64(*name);
}

}  // namespace

std::string JsonLine(const FileRecord& record) {
    Json object = Json::object();
    PutName(object, "input", record.input);
    PutName(object, "output", record.output);
    PutName(object, "report", record.report);
    object["status"] = record.status;
    object["dry_run"] = record.dryRun;
    object["cause"] = record.cause.empty() ? Json(nullptr) : Json(record.cause);
    object["warnings"] = record.warnings;
    // Parsed, not added as a string, so that it nests as an object and loses its own line breaks.
    // Unlike the names and the cause, which become null, an unset part leaves its key out.
    if (record.entries) object["entries"] = Json::parse(*record.entries);
    if (record.disagreements) {
        Json list = Json::array();
        for (const Disagreement& d : *record.disagreements)
            list.push_back({{"entry", d.entry}, {"text", d.text}});
        object["disagreements"] = std::move(list);
    }
    if (record.repair) object["repair"] = Json::parse(*record.repair);
    // With the default handler dump would throw on invalid UTF-8.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace zavrin
