#pragma once
// Where a document goes as it is produced: a stream, a file being written, or a string. The dump
// and the JSON report are written through one, so that none of them is held whole in memory.
#include <ostream>
#include <string>
#include <string_view>

namespace zavrin {

class SafeFileWriter;

class TextSink {
  public:
    virtual ~TextSink() = default;
    // Appends text; raises when it cannot be written.
    virtual void Write(std::string_view text) = 0;
};

// Appends to a string (for small documents and tests).
class StringSink : public TextSink {
  public:
    void Write(std::string_view text) override { m_text += text; }
    const std::string& Text() const { return m_text; }
    std::string Take() { return std::move(m_text); }

  private:
    std::string m_text;
};

// Writes to a stream. A stream that fails keeps its failed state for the caller to see: the
// text is given up, nothing is raised.
class StreamSink : public TextSink {
  public:
    explicit StreamSink(std::ostream& out) : m_out(out) {}
    void Write(std::string_view text) override {
        m_out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

  private:
    std::ostream& m_out;
};

// Writes into the temporary of a file being replaced; the caller finishes or commits it.
class FileWriterSink : public TextSink {
  public:
    explicit FileWriterSink(SafeFileWriter& writer) : m_writer(writer) {}
    void Write(std::string_view text) override;

  private:
    SafeFileWriter& m_writer;
};

}  // namespace zavrin
