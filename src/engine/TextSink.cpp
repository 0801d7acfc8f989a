/*
 * Hands text to the writer by pointer and length, unterminated.
 */
#include "engine/TextSink.h"

#include "core/Platform.h"

namespace zavrin {

void FileWriterSink::Write(std::string_view text) {
    m_writer.Write(text.data(), text.size());
}

}  // namespace zavrin
