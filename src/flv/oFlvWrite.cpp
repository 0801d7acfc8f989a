// Writing FLV files: the header, the tags through a buffer, and runs of unchanged tags copied by
// the kernel from the input.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "amf/uAmfData.h"
#include "core/MemoryMap.h"
#include "core/Platform.h"
#include "core/StatErr.h"
#include "core/koStream.h"
#include "flv/FlvIoText.h"
#include "flv/FlvUtils.h"
#include "flv/oFlv.h"
#include "flv/oFlvAmfTag.h"
#include "flv/oFlvAudioTag.h"
#include "flv/oFlvTag.h"
#include "flv/oFlvVideoTag.h"

namespace zavrin {

namespace {
const char* const kErrorSaving = "Error saving FLV File.";
// Output buffer; it is emptied into the file once less than the slack is left.
constexpr uint32_t kOutputBuffer = 4u << 20;
constexpr uint32_t kOutputSlack = 64u << 10;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

uint8_t oFlv::WrittenFlags() {
    // Bit 0x08 is reserved in the FLV header and must read 0; script data is not announced there.
    constexpr uint8_t kAll = kFlvHasAudio | kFlvHasVideo;
    uint8_t flags = 0;
    // Stops once every kind was seen: in most files within the first few tags.
    for (uint32_t i = 0; i < Tags.Count() && flags != kAll; ++i) {
        const oFlvTagList::Record& r = Tags.At(i);
        const oFlvTag* tag = oFlvTagList::ObjectOf(r);
        if (oFlvTagList::IsObject(r) && !tag) continue;  // writing fails when it gets there
        switch (tag ? tag->TagType.Value : oFlvTagList::Type(r)) {
            case kFlvAudio:
                flags |= kFlvHasAudio;
                break;
            case kFlvVideo:
                flags |= kFlvHasVideo;
                break;
            default:
                break;
        }
    }
    return flags;
}

void oFlv::WriteFlv(koStream& stream) {
    WriteFlvTo(stream, nullptr);
}

// Where a saved file's bytes go: a buffer emptied into the file between tags, and runs of tags
// whose bytes (with the previous-tag size before them) are still those of the mapped input, which
// the kernel copies from file to file without bringing them through this process.
class FlvSink {
  public:
    FlvSink(SafeFileWriter& writer, koStream& buffer) : m_writer(writer), m_buffer(buffer) {}

    // Takes the previous-tag size and the tag as a range of the input when they are its bytes.
    bool Copy(oFlvTag& tag, uint32_t previous) {
        return Copy(tag.UnchangedSource(), tag.FileOffset.Value, tag.DataSize.Value, tag.TestFlags(InputSizeBefore),
                    previous);
    }
    // The same for a tag of the input at payloadOffset, of size payload bytes.
    bool Copy(const TMemoryMappedFile* file, uint64_t payloadOffset, uint32_t size, bool sizeBefore,
              uint32_t previous) {
        if (!file || file->fileHandle < 0 || payloadOffset < 15) return false;
        const uint64_t start = payloadOffset - 15;
        // Within a run, the tag written before this one is the one before it in the input, so
        // its size is in the input before this tag when the loader found it there. Only a run's
        // first tag reads the mapping for it.
        const bool continues = file == m_file && start == m_end && sizeBefore;
        if (!continues) {
            const uint8_t* p = file->view + start;
            if ((static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]) != previous) return false;
        }
        const uint64_t end = payloadOffset + static_cast<uint64_t>(size);
        if (file != m_file || start != m_end) {
            FlushRun();
            m_file = file;
            m_handle = file->fileHandle;
            m_start = start;
        }
        m_end = end;
        return true;
    }
    // Called before bytes go into the buffer, so that they follow a pending run.
    void BeforeWrite() { FlushRun(); }
    void TagWritten() {
        if (m_buffer.Size() >= kOutputBuffer - kOutputSlack) FlushBuffer();
    }
    void Finish() {
        FlushRun();
        FlushBuffer();
    }
    // True once a run could not be copied because its input was cut shorter.
    bool InputCut() const { return m_inputCut; }

  private:
    void FlushBuffer() {
        m_writer.Write(m_buffer.Data(), m_buffer.Size());
        m_buffer.DropContent();
    }
    void FlushRun() {
        if (!m_file) return;
        const TMemoryMappedFile* file = m_file;
        const uint8_t* bytes = file->view + m_start;
        const uint64_t n = m_end - m_start;
        m_file = nullptr;
        // Short runs join the buffer: a system call each would cost more than the copy.
        if (n < kMinKernelCopy) {
            m_buffer.WriteBlock(bytes, static_cast<uint32_t>(n));
            TagWritten();
            return;
        }
        FlushBuffer();
        // Copied up to the input's end: short of the run, the input was cut.
        if (m_writer.CopyFrom(m_handle, m_start, n) < n) {
            m_inputCut = true;
            throw Exception(kFlvInputChanged + file->fileName);
        }
    }

    static constexpr uint64_t kMinKernelCopy = 256u << 10;
    bool m_inputCut = false;
    SafeFileWriter& m_writer;
    koStream& m_buffer;
    const TMemoryMappedFile* m_file = nullptr;
    int m_handle = -1;
    uint64_t m_start = 0, m_end = 0;
};

void oFlv::WriteFlvTo(koStream& stream, FlvSink* sink) {
    StatErr& status = Status();
    {
        ProcessScope process(status, "Writing FLV header");
        try {
            stream.WriteBlock("FLV", 3);
            Version.WriteValue(stream);
            // The written flags byte says which kinds of tags the file holds, whatever the input
            // said; known before the first tag, so that nothing is patched afterwards.
            stream.WriteByte(WrittenFlags());
            stream.WriteU32BE(kFlvHeaderSize + ExtraData.Size());
            stream.WriteBlock(ExtraData.Bytes(), ExtraData.Size());
        } catch (const std::exception& e) {
            status.Error(1, FlvFailureText(e));
        }
    }

    ProcessScope process(status, "Writing FLV tags", true);
    try {
        uint32_t previous = 0;
        const TMemoryMappedFile* source = Tags.Source();
        // The input's pages behind the records written, let go every 32 MiB once times were set
        // (below), as the reading lets go those behind it: a later look at a tag faults them in.
        uint64_t releasedTo = 0;
        const uint64_t page = TMemoryMappedFile::PageSize();
        for (uint32_t i = 0; i < Tags.Count(); ++i) {
            const oFlvTagList::Record& r = Tags.At(i);
            if (!oFlvTagList::IsObject(r)) {
                // A record is the input's own bytes: the kernel copies it, or the buffer takes
                // them from the mapping.
                const uint32_t size = oFlvTagList::PayloadSize(r);
                const uint64_t offset = oFlvTagList::PayloadOffset(r);
                // Where the times were set, every record's header is looked at (and its page
                // brought in), the moved ones copied through the buffer.
                if (const uint64_t behind = offset / page * page;
                    Tags.Retimed() && behind >= releasedTo + (32u << 20)) {
                    source->LetGo(releasedTo, behind - releasedTo);
                    releasedTo = behind;
                }
                if (Tags.Retimed() && r.time != Tags.InputTime(r)) {
                    // A repair moved it: its header with the new time, then its payload.
                    if (sink) sink->BeforeWrite();
                    stream.WriteU32BE(previous);
                    uint8_t head[11];
                    std::memcpy(head, source->view + offset - 11, sizeof head);
                    head[4] = static_cast<uint8_t>(r.time >> 16);
                    head[5] = static_cast<uint8_t>(r.time >> 8);
                    head[6] = static_cast<uint8_t>(r.time);
                    head[7] = static_cast<uint8_t>(r.time >> 24);
                    stream.WriteBlock(head, sizeof head);
                    stream.WriteBlock(source->view + offset, size);
                    if (sink) sink->TagWritten();
                    previous = 11 + size;
                    continue;
                }
                if (!sink || !sink->Copy(source, offset, size, oFlvTagList::SizeBefore(r), previous)) {
                    if (sink) sink->BeforeWrite();
                    stream.WriteU32BE(previous);
                    stream.WriteBlock(source->view + offset - 11, 11 + size);
                    if (sink) sink->TagWritten();
                }
                previous = 11 + size;
                continue;
            }
            oFlvTag* tag = oFlvTagList::ObjectOf(r);
            if (!tag) throw Exception("Tag list holds an object that is not a tag.");
            if (sink && sink->Copy(*tag, previous)) {
                previous = 11 + tag->DataSize.Value;
                continue;
            }
            if (sink) sink->BeforeWrite();
            stream.WriteU32BE(previous);
            const uint32_t start = stream.Position();
            tag->WriteFlv(stream, status);
            previous = stream.Position() - start;
            if (sink) sink->TagWritten();
        }
        if (sink) sink->BeforeWrite();
        stream.WriteU32BE(previous);
    } catch (const std::exception& e) {
        status.Error(1, FlvFailureText(e));
    }
}

// whole file is written.
std::unique_ptr<SafeFileWriter> oFlv::SaveToTemporary(const std::string& name, bool overwrite, LinkPolicy links,
                                                      std::unique_ptr<SafeFileWriter> made) {
    StatErr& status = Status();
    koStream buffer;
    ProcessScope process(status, "Saving FLV File...");
    try {
        FileName.Value = name;
        FileName.SetUnassigned(false);
        // Payloads borrowed from a mapped input are read while writing: should another process
        // cut that input meanwhile, the bytes read as zeros, and the output must not replace
        // anything.
        const uint32_t damages = TMemoryMappedFile::DamageCount();
        auto writer = made ? std::move(made) : std::make_unique<SafeFileWriter>(name, overwrite, links);
        buffer.SetCapacity(kOutputBuffer);
        FlvSink sink(*writer, buffer);
        auto failIfCut = [&] {
            if (sink.InputCut() || TMemoryMappedFile::DamageCount() != damages)
                status.Error(3, kFlvInputChanged + m_loadedFrom, this);
        };
        try {
            WriteFlvTo(buffer, &sink);
            sink.Finish();
        } catch (const std::exception&) {
            failIfCut();  // with that reason even when the cut made the writing fail first
            throw;
        }
        failIfCut();
        writer->Finish();
        return writer;
    } catch (const std::exception&) {
        if (status.Batch()) throw;
        status.Warning(6, kErrorSaving, this);
        return nullptr;
    }
}

void oFlv::SaveToFile(const std::string& name, bool overwrite, LinkPolicy links) {
    std::unique_ptr<SafeFileWriter> writer = SaveToTemporary(name, overwrite, links);
    if (!writer) return;
    try {
        writer->Commit();
    } catch (const std::exception&) {
        if (Status().Batch()) throw;
        Status().Warning(6, kErrorSaving, this);
    }
}

}  // namespace zavrin
