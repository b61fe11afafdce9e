#pragma once
// The settings dialog: its modal geometry, the three cards of its body and
// the footer. Every control edits the view state in place; the shell's
// preference synchronisation notices the changes after the frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/audio.hpp"
#include "app/state/intent.hpp"
#include "app/state/view_state.hpp"
#include "app/views/workspace.hpp"

struct ImGuiContext;

namespace app::settings {

struct PreferencesStatus {
  bool loaded = false;    // the preferences service delivered its first snapshot
  bool preserved = false; // the stored file stays unchanged until a reset
  std::optional<std::string> message;
};

// What the dialog reads of the audio session.
using AudioDevices = AudioDeviceState;

// The modal's maximum height: the screen height less 48, never below 140.
float max_height(float screen_height);
// The body's available height inside the modal.
float body_height(float max_height, float header_height, bool compact_layout, float footer_height);

// The tone choice's text: the recognised preset's name, else "Custom".
std::string tone_label(ImGuiContext* ctx, const engine::SoundSettings& sound);
// The preset names in the choice's order.
std::string_view preset_label(ImGuiContext* ctx, std::uint8_t index);
// The sample rate as shown: "{rate} Hz", or "Automatic".
std::string sample_rate_label(ImGuiContext* ctx, const std::optional<std::uint32_t>& rate);
std::string device_label(ImGuiContext* ctx, const std::optional<std::string>& device);
// "Default device" followed by every discovered device.
std::vector<std::string> device_choices(ImGuiContext* ctx, const AudioDevices& audio);
// The open output's line: "{device} · {rate} Hz · {frames} frames", and
// " · {ms} ms queued" after it while the output tells its queue; none
// while no output is open.
std::optional<std::string> output_line(ImGuiContext* ctx, const AudioDevices& audio);

// The three cards; each returns nothing and edits `state` in place.
void preferences_card(ViewState& state);
void audition_card(ViewState& state);
void output_device_card(ViewState& state, const AudioDevices& audio, std::vector<Intent>& intents);
// The whole body; true when "Reset saved settings" was clicked.
bool show_body(ViewState& state, const PreferencesStatus& status, const AudioDevices& audio,
               std::vector<Intent>& intents);
// True when "Close" was clicked.
bool show_footer();
// The kit modal around body and footer while `settings_open` is set; pushes
// `ResetPreferences` when the body asked for it.
void show(ViewState& state, const PreferencesStatus& status, const AudioDevices& audio, std::vector<Intent>& intents);

// The status the dialog shows, read from the frame's view model (held
// writes are the preserved file).
PreferencesStatus status_of(const ViewModel& model);
// `show` as the workspace's dialog slot; `model` must outlive the slot's
// calls. The output card reads the session's devices from the view model.
workspace::Slot slot(const ViewModel& model);

} // namespace app::settings
