#pragma once
// What the application tells the updater about itself. The updater itself
// (its dialog, jobs and Help-menu row) is update-kit's.
#include <string_view>

namespace app {

inline constexpr std::string_view kProductIdentity = "tavrino";
inline constexpr std::string_view kProductVersion = "0.2.2";

} // namespace app
