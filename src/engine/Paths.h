#pragma once
// Names of the files the engine writes beside others.
#include <string>

namespace zavrin {

// The name with its extension replaced: from the last "." of the last path component on, the
// name is replaced by ext ("a/b.flv" -> "a/b.xml", "a.b/c" -> "a.b/c.xml"); a last component
// without a "." gets ext appended.
std::string ReplaceExtension(const std::string& name, const std::string& ext);

// Whether two names denote the same file: the same inode when both exist, or the same path once
// made absolute and normalised lexically ("." and ".." folded, no symlinks resolved).
bool NamesSameFile(const std::string& a, const std::string& b);

}  // namespace zavrin
