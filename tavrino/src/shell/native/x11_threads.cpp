// The window (SDL, UI thread) and the file dialogs (GTK, file worker) each
// open their own X connection from their own thread; Xlib must be told so
// before its first call.
#include <X11/Xlib.h>

#include "shell/native/x11_threads.hpp"

namespace app::shell {

void prepare_x11_threads() {
  static const bool prepared = XInitThreads() != 0;
  (void)prepared;
}

} // namespace app::shell
