#pragma once
// The program's standard streams and arguments as the system hands them over.
#include <string>
#include <vector>

namespace zavrin {

struct StandardStreams {
    bool outputClosed = false;  // standard output was closed when the program started
    bool inputIsTerminal = false;
    bool outputIsTerminal = false;
    bool errorIsTerminal = false;
};

// Readies the three standard streams before anything else is opened and says what they are. A
// stream that is closed at start is taken by the null device: otherwise the first file the program
// opens would get its number, and the result lines would go into an output file. On Windows the
// streams are also put in binary mode (line ends stay "\n", an FLV file passes unchanged) and a
// console shows UTF-8 text.
StandardStreams PrepareStandardStreams();

#ifdef _WIN32
// The arguments of wmain (the program's name left out), from UTF-16 into UTF-8.
std::vector<std::string> ArgumentsOf(int argc, wchar_t** argv);
#endif

}  // namespace zavrin
