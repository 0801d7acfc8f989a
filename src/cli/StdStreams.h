#pragma once
// Standard input and output as FLV files. The engine reads a file it can map and writes through
// a file it renames into place, and the keyframe index and filesize are known only once the
// whole input is read: so standard input is first spooled into a temporary file, and the output
// for standard output is written into a temporary and then copied. Both temporaries live in
// $TMPDIR (/tmp without it) and are gone on every way out: the spool loses its name as soon as
// it is made (it is read through /proc/self/fd), the output is unlinked as soon as it is opened,
// and the signals that end the program remove what still has a name.
// On Windows the directory is $TMPDIR or the system's (TMP, TEMP), the spool is deleted by the
// system when its last handle closes, and the console control handler removes the output's
// private directory.
#include <string>

#include "engine/InjectMetaData.h"
#include "engine/RunResult.h"

namespace zavrin {

// The directory for the temporaries: $TMPDIR when set and not empty, else /tmp.
std::string TemporaryDirectory();

class StandardInputSpool {
  public:
    StandardInputSpool() = default;
    ~StandardInputSpool();
    StandardInputSpool(const StandardInputSpool&) = delete;
    StandardInputSpool& operator=(const StandardInputSpool&) = delete;

    // Copies all of descriptor fd (standard input) into the spool, once its first 9 bytes have
    // been read and found to be an FLV header (a stream of fewer is spooled as it is, for the
    // loader to refuse): a stream that is no FLV file costs no more than those bytes. False with
    // the cause when it is none (the loader's words), the spool cannot be made or written, or fd
    // cannot be read.
    bool Fill(int fd, std::string& cause);
    // The name the engine reads the spool by.
    const std::string& Path() const { return m_path; }

  private:
    int m_fd = -1;
    std::string m_path;
    std::string m_named;  // the spool's name while it has one
    int m_slot = -1;      // its entry for the signal handlers
};

// Runs the injection with its output going to descriptor fd (standard output): into a private
// directory of $TMPDIR first, then copied. The report is never written (it would need a name
// beside the output).
RunResult InjectToDescriptor(const std::string& inFile, InjectOptions options, int fd);

// Writes all of text to descriptor fd; false with the cause when that fails.
bool WriteAllTo(int fd, const std::string& text, std::string& cause);

}  // namespace zavrin
