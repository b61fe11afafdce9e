#pragma once
// The two languages of the application's own texts.
#include <cstdint>

namespace app {

enum class Language : std::uint8_t { English = 0, SimplifiedChinese = 1 };

} // namespace app
