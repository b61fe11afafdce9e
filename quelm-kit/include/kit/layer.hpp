#pragma once
// What the kit adds to a Dear ImGui context and Dear ImGui lacks: typed
// per-id memory (temporary, or persisted in the .ini settings), a pass
// counter, repaint-now/repaint-after and discard requests, per-context plugins
// found by type, and accessibility reports recorded per frame.
//
// Every function takes the context explicitly; nullptr means the current one.
// Call kit::attach(ctx) after ImGui::CreateContext and before the first
// NewFrame so that persisted entries are read with the .ini file; any other
// call attaches lazily. The layer's state is freed with the context.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <imgui.h>

namespace kit {

using Id = ImGuiID;

// A global id made from a text alone.
Id id_of(std::string_view text);
// An id made from a widget's id and a suffix text.
Id derive(Id parent, std::string_view suffix);

// Text codecs of the types that may be persisted. Add a specialisation with
// encode/decode to persist another type.
template <class T>
struct MemoryCodec;
template <>
struct MemoryCodec<std::string> {
  static std::string encode(const std::string& v);
  static std::optional<std::string> decode(std::string_view text);
};
template <>
struct MemoryCodec<bool> {
  static std::string encode(bool v);
  static std::optional<bool> decode(std::string_view text);
};
template <>
struct MemoryCodec<std::int64_t> {
  static std::string encode(std::int64_t v);
  static std::optional<std::int64_t> decode(std::string_view text);
};
template <>
struct MemoryCodec<double> {
  static std::string encode(double v);
  static std::optional<double> decode(std::string_view text);
};

template <class T>
concept Persistable = requires(const T& v, std::string_view s) {
  { MemoryCodec<T>::encode(v) } -> std::same_as<std::string>;
  { MemoryCodec<T>::decode(s) } -> std::same_as<std::optional<T>>;
};

namespace detail {
template <class T>
const void* type_key() {
  static constexpr char key = 0;
  return &key;
}
}  // namespace detail

// Values keyed by id. A lookup with a type other than the stored one finds
// nothing. Persisted entries read from the settings stay as text until they
// are first read with their type.
class Memory {
public:
  template <class T>
  T* get(Id id) {
    Slot* s = find(id);
    if (s == nullptr) return nullptr;
    if (s->pending) {
      if constexpr (Persistable<T>) {
        std::optional<T> v = MemoryCodec<T>::decode(*s->pending);
        if (!v) return nullptr;
        s->pending.reset();
        assign(*s, std::move(*v), true);
      } else {
        return nullptr;
      }
    }
    return s->type == detail::type_key<T>() ? static_cast<T*>(s->value.get()) : nullptr;
  }

  template <class T>
  T& insert_temp(Id id, T value) {
    Slot& s = slot(id);
    s.pending.reset();
    return assign(s, std::move(value), false);
  }

  template <Persistable T>
  T& insert_persisted(Id id, T value) {
    Slot& s = slot(id);
    s.pending.reset();
    T& stored = assign(s, std::move(value), true);
    mark_persisted_dirty();
    return stored;
  }

  // The stored value of type T, or a temporary entry made from `initial`.
  template <class T>
  T& get_temp_or(Id id, T initial) {
    if (T* v = get<T>(id)) return *v;
    return insert_temp(id, std::move(initial));
  }

  void remove(Id id);
  bool contains(Id id) const { return slots_.contains(id); }
  bool is_persisted(Id id) const;
  std::size_t size() const { return slots_.size(); }
  void clear();
  // Drops the persisted entries (the settings are being cleared or reloaded).
  void clear_persisted();

  // Settings text of every persisted entry as (id, text); used by the .ini handler.
  template <class F>
  void for_each_persisted(F&& f) const {
    for (const auto& [id, s] : slots_) {
      if (s.pending) f(id, std::string_view(*s.pending));
      else if (s.persisted && s.encode) f(id, std::string_view(s.encode(s.value.get())));
    }
  }
  // A persisted entry read from the settings, kept as text until typed.
  void load_persisted_text(Id id, std::string text);

private:
  struct Slot {
    const void* type = nullptr;
    std::unique_ptr<void, void (*)(void*)> value{nullptr, nullptr};
    std::string (*encode)(const void*) = nullptr;
    std::optional<std::string> pending;
    bool persisted = false;
  };

  template <class T>
  T& assign(Slot& s, T&& value, bool persisted) {
    if (s.type == detail::type_key<T>() && s.value) {
      *static_cast<T*>(s.value.get()) = std::move(value);
    } else {
      s.value = std::unique_ptr<void, void (*)(void*)>(new T(std::move(value)),
                                                     [](void* p) { delete static_cast<T*>(p); });
      s.type = detail::type_key<T>();
    }
    s.persisted = persisted;
    if constexpr (Persistable<T>) {
      s.encode = [](const void* p) { return MemoryCodec<T>::encode(*static_cast<const T*>(p)); };
    } else {
      s.encode = nullptr;
    }
    return *static_cast<T*>(s.value.get());
  }
  Slot* find(Id id);
  Slot& slot(Id id) { return slots_[id]; }
  void mark_persisted_dirty();

  std::unordered_map<Id, Slot> slots_;
  ImGuiContext* ctx_ = nullptr;
  friend struct Layer;
};

// A per-context extension, created on first use and found by its type. The
// pass hooks run at the start of every NewFrame and the end of every EndFrame.
class Plugin {
public:
  virtual ~Plugin() = default;
  virtual void begin_pass(ImGuiContext*) {}
  virtual void end_pass(ImGuiContext*) {}
};

enum class Role : std::uint8_t { Button, Checkbox, Link, TextEditor, ProgressIndicator, Label, Other };

struct AccessReport {
  Id id = 0;
  Role role = Role::Other;
  std::string label;
  bool enabled = true;
  std::optional<bool> selected;  // selected or checked, for kinds that have it
  std::optional<float> value;    // progress fraction
  ImVec2 min{}, max{};
};

struct RepaintRequest {
  bool now = false;
  std::optional<double> after;  // the smallest delay asked for, in seconds
};

void attach(ImGuiContext* ctx = nullptr);
Memory& memory(ImGuiContext* ctx = nullptr);

// Counts NewFrame calls on the context, starting at 1 with the first frame.
std::uint64_t pass_number(ImGuiContext* ctx = nullptr);

// Requests collected during the frame in progress (or the last one, once it
// ended); cleared when the next frame begins. The application waits for
// events no longer than they ask.
void request_repaint(ImGuiContext* ctx = nullptr);
void request_repaint_after(double seconds, ImGuiContext* ctx = nullptr);
RepaintRequest repaint_request(ImGuiContext* ctx = nullptr);

// A measuring pass asks for its frame to be thrown away and laid out again:
// the application then ends the frame with ImGui::EndFrame instead of
// rendering it and runs the frame once more.
void request_discard(ImGuiContext* ctx = nullptr);
bool discard_requested(ImGuiContext* ctx = nullptr);

// Accessibility reports of the frame in progress (or the last one). Nothing is
// recorded unless recording is switched on.
void set_access_recording(bool on, ImGuiContext* ctx = nullptr);
bool access_recording(ImGuiContext* ctx = nullptr);
void report_access(AccessReport report, ImGuiContext* ctx = nullptr);
// Reports Dear ImGui's last item (its id and rectangle) in the current context.
void report_last_item(Role role, std::string_view label, bool enabled = true, std::optional<bool> selected = {},
                      std::optional<float> value = {});
std::span<const AccessReport> access_reports(ImGuiContext* ctx = nullptr);

namespace detail {
Plugin* find_plugin(ImGuiContext* ctx, const void* key);
Plugin& add_plugin(ImGuiContext* ctx, const void* key, std::unique_ptr<Plugin> plugin);
}  // namespace detail

template <std::derived_from<Plugin> P>
P* find_plugin(ImGuiContext* ctx = nullptr) {
  return static_cast<P*>(detail::find_plugin(ctx, detail::type_key<P>()));
}

template <std::derived_from<Plugin> P>
P& plugin(ImGuiContext* ctx = nullptr) {
  if (P* p = find_plugin<P>(ctx)) return *p;
  return static_cast<P&>(detail::add_plugin(ctx, detail::type_key<P>(), std::make_unique<P>()));
}

}  // namespace kit
