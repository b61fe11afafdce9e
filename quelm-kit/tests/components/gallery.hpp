#pragma once
// One of each kit component, laid out in the current window; used by the
// screenshot test.
#include "kit/theme.hpp"

namespace kit::test {
void gallery(const Theme& theme);
}
