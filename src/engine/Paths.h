#pragma once
// Names of the files the engine writes beside others.
#include <string>

namespace zavrin {

// The name with its extension replaced: from the last "." of the last path component on, the
// name is replaced by ext ("a/b.flv" -> "a/b.xml", "a.b/c" -> "a.b/c.xml"); a last component
// without a "." gets ext appended.
std::string ReplaceExtension(const std::string& name, const std::string& ext);

// The name of part k (from 2) of a file cut into parts: ".partK" before the extension of the last
// component ("a/b.flv" -> "a/b.part2.flv"), or appended to a last component without one.
std::string PartFileName(const std::string& name, size_t k);

// Whether two names denote the same file: the same inode when both exist, or the same path once
// made absolute and normalised lexically ("." and ".." folded, no symlinks resolved).
bool NamesSameFile(const std::string& a, const std::string& b);

}  // namespace zavrin
