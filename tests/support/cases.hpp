// Table cases print as their names in test output (their other fields may
// hold bytes, callbacks or padding). A suite declares
// `using pexor::test::PrintTo;` in the namespace of its case types.
#pragma once

#include <ostream>
#include <string>

namespace pexor::test {

template <typename Case>
    requires requires(const Case &c) { std::string(c.name); }
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

}  // namespace pexor::test
