#pragma once
// Expecting an error: the text of what a call raises, compared with EXPECT_EQ.
//
//   EXPECT_EQ(ErrorOf([&] { s.ReadByte(); }), "Error 1009");
//   EXPECT_EQ(ErrorOf<koException>([&] { flv->LoadFromFile(name); }), "Cannot open file " + name);
//
// A call that raises nothing gives "", so the comparison with the expected text fails; an
// exception of a type other than E passes through and fails the test as unexpected.
#include <exception>
#include <string>

namespace zavrin::test {

template <class E = std::exception, class F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

}  // namespace zavrin::test
