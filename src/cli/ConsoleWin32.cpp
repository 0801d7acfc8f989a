// The standard streams and arguments on Windows.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <streambuf>

#include "cli/Console.h"
#include "cli/WindowsFiles.h"

namespace zavrin {

namespace {

// Returns true when fd was closed (and is now taken by the null device).
bool OccupyIfClosed(int fd) {
    if (_get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2) return false;
    const int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (opened >= 0 && opened != fd) {
        _dup2(opened, fd);
        _close(opened);
    }
    return true;
}

// A console, not a file, a pipe or the null device (which is a character device too, so that
// _isatty takes it for a terminal).
bool IsConsole(int fd) {
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
}

// The text the program writes to a console, in UTF-8, shown by WriteConsoleW: the console's
// code page is left as it is (it outlives the program, which would change it for the shell and
// for whatever runs next in the window), and no code page and no console version cuts a character
// apart. What goes to a file or a pipe is not touched: those get the UTF-8 bytes.
class ConsoleBuffer : public std::streambuf {
  public:
    explicit ConsoleBuffer(HANDLE console) : m_console(console) {}

  protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            m_pending += traits_type::to_char_type(c);
            if (m_pending.size() >= 4096) Show();
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        m_pending.append(text, static_cast<size_t>(count));
        if (m_pending.size() >= 4096) Show();
        return count;
    }
    int sync() override { return Show() ? 0 : -1; }

  private:
    // Shows what is complete; the start of a character whose last bytes are still to come waits.
    bool Show() {
        size_t complete = m_pending.size();
        for (size_t back = 1; back <= 3 && back <= m_pending.size(); ++back) {
            const unsigned char c = static_cast<unsigned char>(m_pending[m_pending.size() - back]);
            if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
            const size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (needed > back) complete = m_pending.size() - back;
            break;
        }
        bool shown = true;
        if (complete > 0) {
            const int length = MultiByteToWideChar(CP_UTF8, 0, m_pending.data(), static_cast<int>(complete), nullptr, 0);
            std::wstring wide(static_cast<size_t>(length), L'\0');
            MultiByteToWideChar(CP_UTF8, 0, m_pending.data(), static_cast<int>(complete), wide.data(), length);
            for (size_t at = 0; at < wide.size();) {
                DWORD written = 0;
                const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - at, 8192));
                if (!WriteConsoleW(m_console, wide.data() + at, chunk, &written, nullptr) || written == 0) {
                    shown = false;
                    break;
                }
                at += written;
            }
            m_pending.erase(0, complete);
        }
        return shown;
    }

    HANDLE m_console;
    std::string m_pending;
};

// A stream on a console writes through a ConsoleBuffer from now on.
void ShowOnConsole(std::ostream& stream, int fd) {
    if (!IsConsole(fd)) return;
    static ConsoleBuffer* buffers[3] = {};
    buffers[fd] = new ConsoleBuffer(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    stream.rdbuf(buffers[fd]);
}

// The progress line is erased with a VT sequence; a console that takes none shows no progress.
bool TakesVtSequences(int fd) {
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

StandardStreams PrepareStandardStreams() {
    StandardStreams streams;
    OccupyIfClosed(0);
    streams.outputClosed = OccupyIfClosed(1);
    OccupyIfClosed(2);
    // Bytes in and out as they are: "\n" stays "\n", an FLV file through - and -o - is not
    // changed, and a byte 26 does not end standard input.
    for (int fd = 0; fd < 3; ++fd) _setmode(fd, _O_BINARY);
    streams.inputIsTerminal = IsConsole(0);
    streams.outputIsTerminal = IsConsole(1);
    streams.errorIsTerminal = IsConsole(2) && TakesVtSequences(2);
    ShowOnConsole(std::cout, 1);
    ShowOnConsole(std::cerr, 2);
    return streams;
}

std::vector<std::string> ArgumentsOf(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(NarrowText(argv[i], wcslen(argv[i])));
    return args;
}

}  // namespace zavrin
