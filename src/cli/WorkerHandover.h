#pragma once
// What a worker process of -j takes over from its driver on Windows, where it is started anew
// rather than forked: the driver's spool of standard input, which the worker reads by its name
// instead of reading standard input again.
#include <string>

namespace zavrin {

// The spool this process made of standard input; empty for none.
std::string SpooledInputName();
// From now on a StandardInputSpool reads nothing: it is the driver's spool of that name.
void AdoptSpooledInput(const std::string& name);

}  // namespace zavrin
