#pragma once
// Which file a name leads to, and how a writer treats a name that is a symbolic link: the small
// part of the safe replacement that the file object keeps in its own state.
#include <cstdint>
#include <string>

namespace zavrin {

// Which file a name leads to, and the stamp of its content: enough to tell whether the file at
// a name is still the one that was read, unchanged.
struct FileIdentity {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;

    // The file a name leads to (symbolic links followed); exists is false when there is none.
    static FileIdentity OfName(const std::string& name);
    static FileIdentity OfDescriptor(int fd);
    bool SameFile(const FileIdentity& other) const {
        return exists && other.exists && device == other.device && inode == other.inode;
    }
    // The same file, and neither its size nor its modification time moved.
    bool SameFileUnchanged(const FileIdentity& other) const {
        return SameFile(other) && size == other.size && modifiedSeconds == other.modifiedSeconds &&
               modifiedNanoseconds == other.modifiedNanoseconds;
    }
};

// What a writer does when its target name is a symbolic link. A name the user typed is followed
// (the file it names is written, also when that does not exist yet); a name the tool made up
// itself (a report beside a file, every output in a directory run) is refused, so that a link
// planted in a directory cannot redirect the write to a file elsewhere.
enum class LinkPolicy { Follow, Refuse };

// The refusal of a target that is a symbolic link.
inline constexpr const char* kLinkRefused = "Symbolic link refused: ";

}  // namespace zavrin
