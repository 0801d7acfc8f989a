#pragma once
// Display texts shared by several units, in one place so they can be translated together.
namespace zavrin::texts {

inline constexpr const char* True = "True";
inline constexpr const char* False = "False";
inline constexpr const char* ByteData = "[%u Byte(s) Data]";

}  // namespace zavrin::texts
