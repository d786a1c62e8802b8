// The checked-in encodings of tests/data/golden/.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "paths.hpp"

namespace pexor::test {

// The bytes of tests/data/golden/NAME.bin (empty when it is missing).
inline std::string golden(const std::string &name) {
    std::ifstream in(data_dir() + "/golden/" + name + ".bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace pexor::test
