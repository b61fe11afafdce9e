/*
 * Attaches one block of kit state to each Dear ImGui context: stored values, a pass counter,
 * repaint and discard requests, accessibility reports and plugins. The block is created on first
 * use by whichever call needs it and found again through a global list. Context hooks then drive
 * it, resetting the per-frame state before a new frame, ending the plugins' pass after it and
 * freeing everything at shutdown. Persisted values travel through the ini file as one line of text
 * each, written and read by a settings handler registered with the hooks.
 */
#include "kit/layer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include <imgui_internal.h>

#include "base/float_text.hpp"

namespace kit {

Id id_of(std::string_view text) { return ImHashStr(text.data(), text.size(), 0); }

// The parent is the hash seed, so the same suffix gives different ids under different parents.
Id derive(Id parent, std::string_view suffix) { return ImHashStr(suffix.data(), suffix.size(), parent); }

// ---- codecs -----------------------------------------------------------------

std::string MemoryCodec<std::string>::encode(const std::string& v) {
  // The ini file holds one entry per line, so a raw line break would cut the value short.
  // Backslashes are doubled so that decoding can tell them from escapes: a real line break becomes
  // \n, and a typed \n becomes \\n.
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> MemoryCodec<std::string>::decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the very end has nothing to escape, and like an unknown escape it rejects the
    // whole text rather than giving a partial value.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::string MemoryCodec<bool>::encode(bool v) { return v ? "true" : "false"; }

std::optional<bool> MemoryCodec<bool>::decode(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::string MemoryCodec<std::int64_t>::encode(std::int64_t v) { return std::to_string(v); }

std::optional<std::int64_t> MemoryCodec<std::int64_t>::decode(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must use up the whole text, so "12x", an empty string and a value out of range all
  // fail.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string MemoryCodec<double>::encode(double v) { return base::float_text(v); }

std::optional<double> MemoryCodec<double>::decode(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// ---- memory -----------------------------------------------------------------

Memory::Slot* Memory::find(Id id) {
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second;
}

void Memory::remove(Id id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  // Read before the erase, which invalidates the iterator. Text still waiting to be decoded counts
  // as persisted too, since it also came from the settings and has to disappear from them.
  bool persisted = it->second.persisted || it->second.pending;
  slots_.erase(it);
  if (persisted) mark_persisted_dirty();
}

bool Memory::is_persisted(Id id) const {
  auto it = slots_.find(id);
  return it != slots_.end() && (it->second.persisted || it->second.pending);
}

void Memory::clear() { slots_.clear(); }

void Memory::clear_persisted() {
  // Values that live only in memory stay.
  std::erase_if(slots_, [](const auto& e) { return e.second.persisted || e.second.pending; });
}

// An ini line does not say what type it holds, so the text is kept undecoded as pending. The old
// value, its type and its encoder are dropped so that nothing from before the load remains beside
// the new text.
void Memory::load_persisted_text(Id id, std::string text) {
  Slot& s = slot(id);
  s.value.reset();
  s.type = nullptr;
  s.encode = nullptr;
  s.persisted = true;
  s.pending = std::move(text);
}

void Memory::mark_persisted_dirty() {
  if (ctx_ == nullptr) return;
  // MarkIniSettingsDirty acts on the current context, so this memory's own context is made current
  // for the call and the caller's is put back afterwards. A memory without a context has no
  // settings to mark.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(ctx_);
  ImGui::MarkIniSettingsDirty();
  ImGui::SetCurrentContext(previous);
}

// ---- the per-context layer --------------------------------------------------

struct Layer {
  explicit Layer(ImGuiContext* ctx) { memory.ctx_ = ctx; }
  Memory memory;
  std::uint64_t pass = 0;
  RepaintRequest repaint;
  bool discard = false;
  bool record_access = false;
  std::vector<AccessReport> access;
  // Pairs of key and plugin in the order they were added. The plugins sit behind pointers, so
  // references to them stay valid when the vector grows.
  std::vector<std::pair<const void*, std::unique_ptr<Plugin>>> plugins;

  static void on_new_frame(ImGuiContext* ctx, ImGuiContextHook* hook);
  static void on_end_frame(ImGuiContext* ctx, ImGuiContextHook* hook);
  static void on_shutdown(ImGuiContext* ctx, ImGuiContextHook* hook);
};

namespace {

constexpr const char* kSettingsType = "QuelmKit";

// Guards the list only, not the layers it points to.
std::mutex g_layers_mutex;
std::vector<std::pair<ImGuiContext*, Layer*>> g_layers;

Layer* lookup(ImGuiContext* ctx) {
  std::lock_guard lock(g_layers_mutex);
  for (auto& [c, l] : g_layers)
    if (c == ctx) return l;
  return nullptr;
}

void* settings_open(ImGuiContext*, ImGuiSettingsHandler* handler, const char* name) {
  // Returning null makes Dear ImGui skip the lines of a section with any other name.
  return std::string_view(name) == "Memory" ? handler->UserData : nullptr;
}

void settings_line(ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* line) {
  auto* layer = static_cast<Layer*>(entry);
  std::string_view text(line);
  std::size_t eq = text.find('=');
  // The id is one to eight hex digits, as many as 32 bits need. Only the first equals sign
  // separates, so the value may contain more of them: "0000002A=a=b" gives id 42 and text "a=b". A
  // malformed line is skipped without affecting the others.
  if (eq == std::string_view::npos || eq == 0 || eq > 8) return;
  Id id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + eq, id, 16);
  if (ec != std::errc() || end != text.data() + eq) return;
  layer->memory.load_persisted_text(id, std::string(text.substr(eq + 1)));
}

void settings_write(ImGuiContext*, ImGuiSettingsHandler* handler, ImGuiTextBuffer* out) {
  auto* layer = static_cast<Layer*>(handler->UserData);
  out->appendf("[%s][Memory]\n", kSettingsType);
  layer->memory.for_each_persisted([&](Id id, std::string_view text) {
    // The view need not end in a null character, so its length is passed along.
    out->appendf("%08X=%.*s\n", id, static_cast<int>(text.size()), text.data());
  });
  out->append("\n");
}

void settings_clear(ImGuiContext*, ImGuiSettingsHandler* handler) {
  static_cast<Layer*>(handler->UserData)->memory.clear_persisted();
}

void add_hook(ImGuiContext* ctx, ImGuiContextHookType type, ImGuiContextHookCallback cb, Layer* layer) {
  // A local is enough, as Dear ImGui keeps its own copy of the hook.
  ImGuiContextHook hook;
  hook.Type = type;
  hook.Callback = cb;
  hook.UserData = layer;
  ImGui::AddContextHook(ctx, &hook);
}

Layer& layer_of(ImGuiContext* ctx) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  IM_ASSERT(ctx != nullptr && "kit: no Dear ImGui context");
  // Later calls end here, so the hooks and the settings handler are registered only when the layer
  // is created.
  if (Layer* l = lookup(ctx)) return *l;
  auto* layer = new Layer(ctx);
  {
    std::lock_guard lock(g_layers_mutex);
    g_layers.emplace_back(ctx, layer);
  }
  add_hook(ctx, ImGuiContextHookType_NewFramePre, &Layer::on_new_frame, layer);
  add_hook(ctx, ImGuiContextHookType_EndFramePost, &Layer::on_end_frame, layer);
  add_hook(ctx, ImGuiContextHookType_Shutdown, &Layer::on_shutdown, layer);
  ImGuiSettingsHandler handler;
  handler.TypeName = kSettingsType;
  handler.TypeHash = ImHashStr(kSettingsType);
  handler.ClearAllFn = settings_clear;
  handler.ReadOpenFn = settings_open;
  handler.ReadLineFn = settings_line;
  handler.WriteAllFn = settings_write;
  handler.UserData = layer;
  ctx->SettingsHandlers.push_back(handler);
  return *layer;
}

}  // namespace

void Layer::on_new_frame(ImGuiContext* ctx, ImGuiContextHook* hook) {
  auto* layer = static_cast<Layer*>(hook->UserData);
  ++layer->pass;
  // Last frame's requests are dropped here, so a host has to read them before it starts the next
  // frame. The reset comes before the plugins' begin_pass so that requests they make there
  // survive.
  layer->repaint = {};
  layer->discard = false;
  layer->access.clear();
  // begin_pass must not add a plugin to this context, because that could reallocate the vector
  // being walked.
  for (auto& [key, p] : layer->plugins) p->begin_pass(ctx);
}

void Layer::on_end_frame(ImGuiContext* ctx, ImGuiContextHook* hook) {
  auto* layer = static_cast<Layer*>(hook->UserData);
  for (auto& [key, p] : layer->plugins) p->end_pass(ctx);
}

void Layer::on_shutdown(ImGuiContext* ctx, ImGuiContextHook* hook) {
  auto* layer = static_cast<Layer*>(hook->UserData);
  {
    // The list entry goes before the layer is deleted, so that a lookup cannot return a freed
    // pointer.
    std::lock_guard lock(g_layers_mutex);
    std::erase_if(g_layers, [&](const auto& e) { return e.first == ctx; });
  }
  delete layer;
}

// Call this before the context's first frame if saved values matter: Dear ImGui loads the ini file
// in NewFrame and hands sections only to handlers registered by then.
void attach(ImGuiContext* ctx) { (void)layer_of(ctx); }

Memory& memory(ImGuiContext* ctx) { return layer_of(ctx).memory; }

std::uint64_t pass_number(ImGuiContext* ctx) { return layer_of(ctx).pass; }

void request_repaint(ImGuiContext* ctx) { layer_of(ctx).repaint.now = true; }

void request_repaint_after(double seconds, ImGuiContext* ctx) {
  if (!(seconds > 0.0)) {  // zero, negative or NaN: at once
    request_repaint(ctx);
    return;
  }
  auto& after = layer_of(ctx).repaint.after;
  // The shortest delay of the frame wins: requests for 2.0, 0.5 and 1.0 seconds leave 0.5.
  if (!after || seconds < *after) after = seconds;
}

RepaintRequest repaint_request(ImGuiContext* ctx) { return layer_of(ctx).repaint; }

void request_discard(ImGuiContext* ctx) { layer_of(ctx).discard = true; }

bool discard_requested(ImGuiContext* ctx) { return layer_of(ctx).discard; }

void set_access_recording(bool on, ImGuiContext* ctx) {
  Layer& l = layer_of(ctx);
  l.record_access = on;
  // Reports already gathered in this frame go at once instead of waiting for the next one.
  if (!on) l.access.clear();
}

bool access_recording(ImGuiContext* ctx) { return layer_of(ctx).record_access; }

void report_access(AccessReport report, ImGuiContext* ctx) {
  Layer& l = layer_of(ctx);
  if (l.record_access) l.access.push_back(std::move(report));
}

// Has to follow its widget directly, because the id and rectangle come from Dear ImGui's last
// item, which the next item overwrites.
void report_last_item(Role role, std::string_view label, bool enabled, std::optional<bool> selected,
                      std::optional<float> value) {
  Layer& l = layer_of(nullptr);
  if (!l.record_access) return;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  AccessReport r;
  r.id = g.LastItemData.ID;
  r.role = role;
  r.label = std::string(label);
  r.enabled = enabled;
  r.selected = selected;
  r.value = value;
  r.min = g.LastItemData.Rect.Min;
  r.max = g.LastItemData.Rect.Max;
  l.access.push_back(std::move(r));
}

// The span views the live vector, so it is good only until another report is added, recording is
// turned off or a new frame begins.
std::span<const AccessReport> access_reports(ImGuiContext* ctx) { return layer_of(ctx).access; }

namespace detail {

Plugin* find_plugin(ImGuiContext* ctx, const void* key) {
  for (auto& [k, p] : layer_of(ctx).plugins)
    if (k == key) return p.get();
  return nullptr;
}

Plugin& add_plugin(ImGuiContext* ctx, const void* key, std::unique_ptr<Plugin> plugin) {
  auto& list = layer_of(ctx).plugins;
  // Does not look for an existing key. With duplicates find_plugin returns the first one added, so
  // callers look there before adding.
  list.emplace_back(key, std::move(plugin));
  return *list.back().second;
}

}  // namespace detail

}  // namespace kit
