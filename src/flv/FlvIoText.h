#pragma once
// What the reading and the writing of FLV files share: the texts their failures carry.
#include <exception>
#include <string>

namespace zavrin {

inline constexpr const char* kFlvInputChanged = "File changed while it was read: ";
inline constexpr const char* kFlvInputBeingWritten = "File is being written: ";

// The text of a failure as the status object records it: the general message, then the cause.
inline std::string FlvFailureText(const std::exception& e) {
    return std::string("An error occured.") + "\r" + e.what();
}

}  // namespace zavrin
