#pragma once
// Counts heap allocations made by the calling thread (the test binary
// replaces the global operator new).
#include <cstddef>

namespace kit::test {

std::size_t allocations();

}  // namespace kit::test
