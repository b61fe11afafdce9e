/*
 * Turns a frame's draw data into one flat byte sequence and compares it with the sequence from the
 * previous call, so a repeated picture can be recognised without rasterizing it. Every call
 * replaces the remembered frame, whatever the answer. Textures enter by identifier only, so a
 * caller that changes pixels behind an identifier must call forget().
 */
#include "app/shell/draw_signature.hpp"

#include <cstring>

#include <imgui.h>

namespace app::shell {
namespace {

template <class T>
void put(std::vector<unsigned char>& out, const T& value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

void put_bytes(std::vector<unsigned char>& out, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  out.insert(out.end(), p, p + size);
}

} // namespace

bool DrawSignature::unchanged(const ImDrawData& data) {
  next_.clear();
  put(next_, data.DisplayPos.x);
  put(next_, data.DisplayPos.y);
  put(next_, data.DisplaySize.x);
  put(next_, data.DisplaySize.y);
  put(next_, data.FramebufferScale.x);
  put(next_, data.FramebufferScale.y);
  put(next_, data.CmdListsCount);
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    // Each length goes in ahead of its array, so bytes cannot slide from one array into the next
    // and still match.
    put(next_, list.VtxBuffer.Size);
    put_bytes(next_, list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    put(next_, list.IdxBuffer.Size);
    put_bytes(next_, list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    put(next_, list.CmdBuffer.Size);
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      put(next_, cmd.ClipRect);
      put(next_, cmd.TextureId);
      put(next_, cmd.VtxOffset);
      put(next_, cmd.IdxOffset);
      put(next_, cmd.ElemCount);
      put(next_, cmd.UserCallback);
      put(next_, cmd.UserCallbackData);
    }
  }
  const bool same = valid_ && last_.size() == next_.size() && std::memcmp(last_.data(), next_.data(), last_.size()) == 0;
  // Swapping keeps both allocations for reuse; next_ then holds the older frame until the next
  // clear.
  last_.swap(next_);
  valid_ = true;
  return same;
}

} // namespace app::shell
