#pragma once

namespace app::shell {

// Enables Xlib's thread support; call before any other X call of the process.
void prepare_x11_threads();

} // namespace app::shell
