#pragma once
// Whether a frame's draw data equals the last one presented. A frame that
// would put the same pixels on the screen is not rasterized again: with
// software OpenGL that is nearly all of an idle window's processor time.
#include <vector>

struct ImDrawData;

namespace app::shell {

class DrawSignature {
public:
  // True when `data` draws exactly what the last recorded frame drew; the
  // frame is recorded either way.
  bool unchanged(const ImDrawData& data);
  // The next frame counts as changed (the window was exposed or resized, a
  // texture's pixels changed).
  void forget() noexcept { valid_ = false; }

private:
  std::vector<unsigned char> last_, next_;
  bool valid_ = false;
};

} // namespace app::shell
