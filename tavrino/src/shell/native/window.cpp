#include "app/shell/window.hpp"

#include <SDL2/SDL.h>
#include <SDL_opengl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include "app/frame_loop/app.hpp"
#include "app/platform/adapter.hpp"
#include "app/platform/host.hpp"
#include "app/shell/draw_signature.hpp"
#include "app/shell/pacing.hpp"
#include "base/num.hpp"
#include "engine/fs.hpp"
#include "engine/paths.hpp"
#include "kit/fonts.hpp"
#include "kit/layer.hpp"
#include "kit/settle.hpp"
#include "kit/window/sdl_window.hpp"
#include "shell/native/end_signals.hpp"
#include "shell/native/x11_threads.hpp"

extern "C" const unsigned char tavrino_mono_begin[];
extern "C" const unsigned char tavrino_mono_end[];

namespace app::shell {
namespace {

constexpr int kMaxPasses = 4;             // a discarded pass is laid out again, a few times at most
constexpr std::size_t kIniLimit = 1 << 20; // the settings file is read back at most this long
constexpr float kTextSize = 15.0f;

constexpr std::uint16_t kTextRanges[] = {
    0x0020, 0x024F, // Basic Latin, Latin-1, Latin Extended-A and -B
    0x0250, 0x02FF, // IPA and spacing modifiers
    0x0300, 0x036F, // combining marks
    0x0370, 0x03FF, // Greek
    0x0400, 0x052F, // Cyrillic
    0x1E00, 0x1FFF, // Latin Extended Additional, Greek Extended
    0x2000, 0x206F, // punctuation: dashes, bullets, ellipsis
    0x2070, 0x20CF, // super- and subscripts, currency
    0x2100, 0x218F, // letterlike symbols, number forms
    0x2190, 0x21FF, // arrows
    0x2200, 0x22FF, // mathematical operators
    0x25A0, 0x25FF, // geometric shapes
    0x2600, 0x26FF, // miscellaneous symbols (♭ ♮ ♯)
    0,
};

std::span<const std::uint8_t> embedded(const unsigned char* begin, const unsigned char* end) {
  return {reinterpret_cast<const std::uint8_t*>(begin), static_cast<std::size_t>(end - begin)};
}

SDL_Window* g_window = nullptr;
bool g_frame_drawn = false; // the back buffer holds this frame

// Rasterizes the current draw data into the back buffer.
void draw_frame() {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(g_window, &w, &h);
  glViewport(0, 0, w, h);
  const std::array<float, 4> clear = clear_colour();
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  g_frame_drawn = true;
}

class SdlHost final : public Host {
public:
  SdlHost(ImGuiContext* ctx, Uint32 repaint_event) : ctx_(ctx), repaint_event_(repaint_event) {}

  ImGuiContext* context() override { return ctx_; }

  ImTextureID create_texture(std::string_view, const adapter::Icon& image) override {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    texture_changed_ = true;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture));
  }

  void destroy_texture(ImTextureID texture) override {
    const GLuint id = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(texture));
    glDeleteTextures(1, &id);
    texture_changed_ = true;
  }

  void install_fonts(std::span<const std::string_view> texts) override {
    kit::fonts::install_cjk_fallback(ctx_, texts);
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    texture_changed_ = true;
  }

  std::function<void()> repaint_hook() override {
    const Uint32 type = repaint_event_;
    // Pushing an event is safe from any thread; the UI thread wakes from its wait.
    return [type] {
      SDL_Event event{};
      event.type = type;
      SDL_PushEvent(&event);
    };
  }

  bool close_requested() const override { return close_requested_; }
  void cancel_close() override { close_cancelled_ = true; }
  void close() override { close_commanded_ = true; }
  std::span<const std::filesystem::path> dropped_files() const override { return dropped_; }
  bool maximised() const override { return native_ != nullptr && native_->maximised(); }
  bool focused() const override { return native_ != nullptr && native_->is_foreground(); }
  int pass() const override { return pass_; }

  void set_native(kit::window::SdlWindow* native) { native_ = native; }
  void set_pass(int pass) { pass_ = pass; }
  void add_dropped(std::filesystem::path path) { dropped_.push_back(std::move(path)); }
  void ask_close() { close_requested_ = true; }
  // Whether a texture was created, replaced or deleted since the last call.
  bool take_texture_change() { return std::exchange(texture_changed_, false); }
  // Whether the window closes at the end of this frame; clears the frame's requests.
  bool end_frame() {
    const bool closes = close_commanded_ || (close_requested_ && !close_cancelled_);
    close_requested_ = close_cancelled_ = false;
    dropped_.clear();
    return closes;
  }

private:
  ImGuiContext* ctx_;
  Uint32 repaint_event_;
  kit::window::SdlWindow* native_ = nullptr;
  std::vector<std::filesystem::path> dropped_;
  int pass_ = 0;
  bool close_requested_ = false;
  bool close_cancelled_ = false;
  bool close_commanded_ = false;
  bool texture_changed_ = false;
};

void load_settings(const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  auto text = engine::fs::read_bounded_regular(*path, kIniLimit);
  if (!text || text->size() > kIniLimit) return;
  ImGui::LoadIniSettingsFromMemory(text->data(), text->size());
}

void save_settings(const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  std::size_t size = 0;
  const char* text = ImGui::SaveIniSettingsToMemory(&size);
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (engine::fs::write_atomic(*path, std::string_view(text, size))) ImGui::GetIO().WantSaveIniSettings = false;
}

// Everything SDL, OpenGL and the toolkit hold, released in reverse.
struct Toolkit {
  bool sdl = false;
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  ImGuiContext* ctx = nullptr;
  bool sdl_backend = false, gl_backend = false;

  ~Toolkit() {
    if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
    if (sdl_backend) ImGui_ImplSDL2_Shutdown();
    if (ctx != nullptr) ImGui::DestroyContext(ctx);
    if (gl != nullptr) SDL_GL_DeleteContext(gl);
    if (window != nullptr) SDL_DestroyWindow(window);
    g_window = nullptr;
    if (sdl) SDL_Quit();
  }
};

// The refresh rate of the display the window is on; 0 when unknown.
double refresh_rate(SDL_Window* window) {
  SDL_DisplayMode mode{};
  const int display = SDL_GetWindowDisplayIndex(window);
  if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0) return 0.0;
  return static_cast<double>(mode.refresh_rate);
}

bool hidden(SDL_Window* window) {
  return (SDL_GetWindowFlags(window) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0;
}

// Whether the frame's batch takes this event (see InputBatch).
bool admitted(InputBatch& batch, const SDL_Event& event) {
  switch (event.type) {
  case SDL_KEYDOWN:
  case SDL_KEYUP:
    return batch.admit(InputBatch::Kind::Key, event.key.keysym.scancode, event.type == SDL_KEYDOWN);
  case SDL_MOUSEBUTTONDOWN:
  case SDL_MOUSEBUTTONUP:
    return batch.admit(InputBatch::Kind::Button, event.button.button, event.type == SDL_MOUSEBUTTONDOWN);
  default: return true;
  }
}

// The modifiers as they were at a key event. The SDL back end reads them
// from SDL's current state, which already holds the releases of every event
// queued so far: Ctrl released in the same batch as E would make E a plain E.
void take_modifiers(Uint16 mod) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyCtrl = (mod & KMOD_CTRL) != 0;
  io.KeyShift = (mod & KMOD_SHIFT) != 0;
  io.KeyAlt = (mod & KMOD_ALT) != 0;
  io.KeySuper = (mod & KMOD_GUI) != 0;
}

std::string sdl_error(std::string_view what) {
  const char* text = SDL_GetError();
  return text != nullptr && *text != '\0' ? std::string(text) : std::string(what);
}

} // namespace

WindowOptions window_options() {
  WindowOptions options;
  options.native = kit::window::options_for_title("Tavrino");
  options.native.app_id = "com.braviksoftware.tavrino";
  options.native.min_width = 800.0f;
  options.native.min_height = 640.0f;
  return options;
}

std::array<float, 4> clear_colour() {
  const float c = 12.0f * 180.0f / 255.0f / 255.0f;
  return {c, c, c, 180.0f / 255.0f};
}

std::span<const std::uint16_t> text_glyph_ranges() { return kTextRanges; }

std::optional<std::filesystem::path> ui_memory_path() {
  const auto preferences = engine::paths::preferences_file();
  if (!preferences) return std::nullopt;
  return preferences->parent_path() / "ui-memory.ini";
}

std::vector<std::uint8_t> read_window_pixels(int& width, int& height) {
  width = height = 0;
  if (g_window == nullptr) return {};
  if (!g_frame_drawn) draw_frame(); // a frame that was not rasterized, as it was unchanged
  SDL_GL_GetDrawableSize(g_window, &width, &height);
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> pixels(row * static_cast<std::size_t>(height));
  glFinish();
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  std::vector<std::uint8_t> image(pixels.size());
  for (int y = 0; y < height; ++y)
    std::copy_n(&pixels[static_cast<std::size_t>(height - 1 - y) * row], row, &image[static_cast<std::size_t>(y) * row]);
  return image;
}

std::optional<std::string> missing_display(const char* display, const char* wayland_display,
                                           const char* video_driver) {
  const auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
  if (set(display) || set(wayland_display) || set(video_driver)) return std::nullopt;
  return std::string("no graphical display was found (DISPLAY and WAYLAND_DISPLAY are not set); "
                     "start Tavrino in a desktop session, or set DISPLAY to a running X server");
}

std::expected<void, std::string> run_window(const std::optional<std::string>& project, const RunHooks& hooks) {
  if (auto missing = missing_display(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                                     std::getenv("SDL_VIDEODRIVER")))
    return std::unexpected(std::move(*missing));
  const WindowOptions options = window_options();
  Toolkit tk;
  // SDL reads the window class from the environment; a caller's own value stays.
  setenv("SDL_VIDEO_X11_WMCLASS", options.native.app_id->c_str(), 0);
  setenv("SDL_VIDEO_WAYLAND_WMCLASS", options.native.app_id->c_str(), 0);
  // Only a desktop display will do: SDL's off-screen and console drivers
  // would run a window nobody sees.
  if (std::getenv("DISPLAY") != nullptr) prepare_x11_threads();
  if (std::getenv("SDL_VIDEODRIVER") == nullptr)
    SDL_SetHint(SDL_HINT_VIDEODRIVER, std::getenv("WAYLAND_DISPLAY") != nullptr ? "wayland,x11" : "x11");
  // SDL would turn SIGINT and SIGTERM into the window's close request, which
  // asks about unsaved changes; the loop handles them itself (EndSignals).
  SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1", SDL_HINT_OVERRIDE);
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    const char* display = std::getenv("WAYLAND_DISPLAY") != nullptr ? "WAYLAND_DISPLAY" : "DISPLAY";
    const char* value = std::getenv(display);
    return std::unexpected("the graphical display could not be opened (" + std::string(display) + "=" +
                           std::string(value != nullptr ? value : "") + "): " + sdl_error("SDL could not start"));
  }
  tk.sdl = true;
  const Uint32 repaint_event = SDL_RegisterEvents(1);
  // A request to end from outside the window wakes the loop as a repaint does.
  EndSignals end_signals([repaint_event] {
    SDL_Event event{};
    event.type = repaint_event;
    SDL_PushEvent(&event);
  });

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  tk.window = SDL_CreateWindow(options.native.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                               options.width, options.height,
                               kit::window::SdlWindow::window_flags(options.native) | SDL_WINDOW_SHOWN);
  if (tk.window == nullptr) return std::unexpected(sdl_error("the window could not be created"));
  g_window = tk.window;
  SDL_SetWindowMinimumSize(tk.window, static_cast<int>(*options.native.min_width),
                           static_cast<int>(*options.native.min_height));
  tk.gl = SDL_GL_CreateContext(tk.window);
  if (tk.gl == nullptr) return std::unexpected(sdl_error("the OpenGL context could not be created"));
  SDL_GL_MakeCurrent(tk.window, tk.gl);
  const bool vsync = SDL_GL_SetSwapInterval(1) == 0;

  adapter::Icon icon = adapter::product_icon();
  if (SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(icon.rgba.data(), static_cast<int>(icon.width),
                                                                static_cast<int>(icon.height), 32,
                                                                static_cast<int>(icon.width * 4), SDL_PIXELFORMAT_RGBA32)) {
    SDL_SetWindowIcon(tk.window, surface);
    SDL_FreeSurface(surface);
  }

  tk.ctx = ImGui::CreateContext();
  ImGui::SetCurrentContext(tk.ctx);
  kit::attach(tk.ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  const std::optional<std::filesystem::path> settings = ui_memory_path();
  load_settings(settings);

  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  // The proportional face is the kit's own Latin fallback (Noto Sans), one
  // copy in the program.
  const auto sans = kit::fonts::load_latin_font();
  const auto mono = embedded(tavrino_mono_begin, tavrino_mono_end);
  const ImWchar* ranges = reinterpret_cast<const ImWchar*>(kTextRanges);
  if (sans.empty() || io.Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(sans.data()), static_cast<int>(sans.size()), kTextSize,
                                     &config, ranges) == nullptr ||
      io.Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(mono.data()), static_cast<int>(mono.size()), kTextSize,
                                     &config, ranges) == nullptr)
    return std::unexpected(std::string("the interface fonts could not be loaded"));

  if (!ImGui_ImplSDL2_InitForOpenGL(tk.window, tk.gl)) return std::unexpected(std::string("the SDL back end did not start"));
  tk.sdl_backend = true;
  if (!ImGui_ImplOpenGL3_Init("#version 130")) return std::unexpected(std::string("the OpenGL back end did not start"));
  tk.gl_backend = true;

  kit::window::SdlWindow native(tk.window);
  kit::window::install_native(tk.ctx, &native);
  SdlHost host(tk.ctx, repaint_event);
  host.set_native(&native);
  // A wait longer than this is the loop idling, not pacing an animation.
  constexpr int kIdleWaitMs = 100;
  constexpr double kBlinkMargin = 0.002;
  // The event that begins the next frame's batch (see InputBatch); a batch
  // always admits its first event, so at most one is ever held.
  std::optional<SDL_Event> held;
  InputBatch batch;

  {
    ServiceFactory services;
    std::optional<std::filesystem::path> path;
    if (project) path = std::filesystem::path(*project);
    std::unique_ptr<App> app = App::create(host, services, std::move(path));

    using Clock = std::chrono::steady_clock;
    auto next_save = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.settings_interval_seconds));
    const Clock::time_point epoch = Clock::now();
    const auto seconds = [epoch] { return std::chrono::duration<double>(Clock::now() - epoch).count(); };
    double frame_start = 0.0, swap_end = 0.0;
    DrawSignature presented;
    std::uint64_t frames = 0;
    bool running = true;
    while (running) {
      // Wait for events until the next frame is due; without a repaint
      // request, until an event or the next settings save.
      const kit::RepaintRequest repaint = kit::repaint_request(tk.ctx);
      SDL_Event event;
      bool have = false;
      double wait = 0.0;
      if (frames > 0) {
        PaceInput pace;
        pace.vsync = vsync;
        pace.refresh_hz = refresh_rate(tk.window);
        pace.frame_start = frame_start;
        pace.swap_end = swap_end;
        pace.now = seconds();
        pace.hidden = hidden(tk.window);
        pace.repaint_now = repaint.now;
        pace.repaint_after = repaint.after;
        wait = std::chrono::duration<double>(next_save - Clock::now()).count();
        if (const std::optional<double> paced = next_frame_wait(pace)) wait = base::fmin(wait, *paced);
      }
      // Events held back from the last frame are this frame's first.
      if (held) wait = 0.0;
      const int ms = static_cast<int>(std::ceil(base::fclamp(wait, 0.0, 3600.0) * 1000.0));
      if (ms > kIdleWaitMs && hooks.before_wait) hooks.before_wait(frames);
      const auto next_event = [&](SDL_Event& e) {
        if (!held) return SDL_PollEvent(&e) != 0;
        e = *held;
        held.reset();
        return true;
      };
      if (held) have = next_event(event);
      else have = (ms > 0 ? SDL_WaitEventTimeout(&event, ms) : SDL_PollEvent(&event)) != 0;
      const bool had_input = have;
      batch.clear();
      while (have) {
        if (!admitted(batch, event)) {
          held = event;
          break;
        }
        ImGui_ImplSDL2_ProcessEvent(&event);
        if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) take_modifiers(event.key.keysym.mod);
        if (event.type == SDL_WINDOWEVENT) presented.forget(); // exposed, resized, shown…
        if (event.type == SDL_QUIT) host.ask_close();
        else if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
                 event.window.windowID == SDL_GetWindowID(tk.window))
          host.ask_close();
        else if (event.type == SDL_DROPFILE && event.drop.file != nullptr) {
          host.add_dropped(std::filesystem::path(event.drop.file));
          SDL_free(event.drop.file);
        }
        have = next_event(event);
      }
      // Nobody may be at the window to answer a prompt (a logout, a
      // shutdown): the application ends without asking.
      if (end_signals.take() != 0) app->end_unattended();

      frame_start = seconds();
      for (int pass = 0; pass < kMaxPasses; ++pass) {
        host.set_pass(pass);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        app->update(host);
        if (hooks.draw) hooks.draw();
        if (hooks.inspect) hooks.inspect(*app);
        if (kit::discard_requested(tk.ctx) && pass + 1 < kMaxPasses) {
          ImGui::EndFrame();
          continue;
        }
        ImGui::Render();
        break;
      }
      // A frame that draws what is already on the screen is laid out but not
      // rasterized or swapped again.
      if (host.take_texture_change()) presented.forget();
      g_frame_drawn = false;
      const bool changed = !presented.unchanged(*ImGui::GetDrawData());
      if (changed) draw_frame();
      // A frame after input or one that changed the picture is followed by
      // one more, and so is every frame while the toolkit settles (a popup
      // or window appearing or measuring itself, a click's release); once a
      // frame repeats the last one with nothing left to settle, the loop waits.
      if (had_input || changed || kit::settling(tk.ctx)) kit::request_repaint(tk.ctx);
      // The caret of the field being edited turns on and off; the frame comes
      // just after it turns.
      if (const std::optional<double> blink = kit::caret_blink_wait(tk.ctx))
        kit::request_repaint_after(*blink + kBlinkMargin, tk.ctx);
      ++frames;
      if (hooks.after_frame) hooks.after_frame(host, frames);
      if (g_frame_drawn) {
        SDL_GL_SwapWindow(tk.window);
        if (hooks.presented) hooks.presented(frames);
      }
      swap_end = seconds();

      if (host.end_frame()) running = false;
      if (Clock::now() >= next_save) {
        save_settings(settings);
        next_save = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options.settings_interval_seconds));
      }
    }
    save_settings(settings);
    // The application goes first: its textures need the OpenGL context and
    // its workers the event queue their repaint hook pushes into.
    app.reset();
  }
  kit::window::install_native(tk.ctx, nullptr);
  return {};
}

} // namespace app::shell
