#pragma once
// The one base exception of the system. Low-level faults (stream positions, short data, file
// creation) raise it with a fixed text; koException and EMemoryMappedFile derive from it.
#include <exception>
#include <string>
#include <utility>

namespace zavrin {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }
    const std::string& Message() const noexcept { return m_message; }

private:
    std::string m_message;
};

}  // namespace zavrin
