/*
 * Draws the settings dialog: cards for preferences, tone and output device whose controls write
 * straight into ViewState, so there is no apply step and closing undoes nothing. Refreshing the
 * devices and resetting the saved settings go out as intents instead. A workspace slot calls the
 * dialog with the current model; it asks for the device list once per opening, draws the modal,
 * and acts on reset and close after the modal returns. Small helpers work out labels, choices and
 * heights without drawing.
 */
#include "app/views/shell/settings.hpp"

#include <array>

#include <imgui.h>

#include "app/i18n/tr.hpp"
#include "app/state/audio.hpp"
#include "app/views/controls.hpp"
#include "base/num.hpp"
#include "kit/components/button.hpp"
#include "kit/components/card.hpp"
#include "kit/components/notice.hpp"
#include "kit/dialogs/modal.hpp"

namespace app::settings {
namespace {

// The values offered in the combo boxes. A stored value that is not listed still shows as the
// combo's preview, but no row is marked.
constexpr std::array<std::uint32_t, 3> kRates{44100, 48000, 96000};
constexpr std::array<std::uint32_t, 6> kBuffers{64, 128, 256, 512, 1024, 2048};

// Makes an owned string, because ImGui calls that take a C string need the terminating null a
// string_view does not promise.
std::string text(ImGuiContext* ctx, std::string_view literal) { return std::string(i18n::tr_ui(ctx, literal)); }

// On true the caller must call EndTable, on false it must not. The padding applies above and below
// a row, so a row_spacing of 10 is passed as 5. The style is popped on both paths, leaving the
// caller only the table to close.
bool begin_grid(const char* id, float row_spacing) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {12.0f, row_spacing / 2.0f});
  const bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
  if (open) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 110.0f);
    ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);
  }
  ImGui::PopStyleVar();
  return open;
}

// Starts a row and leaves the cursor in the second column, ready for the control. An empty literal
// leaves the label cell blank, so a checkbox or button lines up with the controls above it.
void grid_label(ImGuiContext* ctx, std::string_view literal) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  if (!literal.empty()) ImGui::TextUnformatted(text(ctx, literal).c_str());
  ImGui::TableNextColumn();
}

// Must be called inside an open grid. The number format and the translated suffix are joined into
// one printf format, so "%.1f" and " s" show 3.5 as "3.5 s"; a suffix with a percent sign would
// need it doubled.
void slider(ImGuiContext* ctx, std::string_view label, const char* id, float& value, float low, float high,
            std::string_view suffix, const char* number) {
  grid_label(ctx, label);
  const std::string format = std::string(number) + text(ctx, suffix);
  ImGui::SetNextItemWidth(230.0f);
  // AlwaysClamp also covers values typed in with Ctrl+click. The value is written only when
  // edited, so a stored one outside the range stays as it is until the user moves the slider.
  if (ImGui::SliderFloat(id, &value, low, high, format.c_str(), ImGuiSliderFlags_AlwaysClamp))
    value = base::fclamp(value, low, high);
}

void card(ImGuiContext* ctx, std::string_view title, const std::function<void()>& body) {
  const std::string translated = text(ctx, title);
  // The title is passed as a view, so the translated string has to live until the card is done.
  kit::Card::show({.title = std::string_view(translated), .bordered = true}, {}, true, body);
  ImGui::Dummy({0.0f, 12.0f});
}

void notice(std::string_view message, kit::Tone tone) {
  kit::Notice::show({.message = message, .tone = tone});
}

} // namespace

// Leaves 48 units of the screen free but does not go below 140: a height of 900 gives 852, while
// 150 gives 140 rather than 102.
float max_height(float screen_height) { return base::fmax(screen_height - 48.0f, 140.0f); }

// What remains for the body after header, footer and fixed spacing. With a maximum of 852, a
// header of 60, a footer of 50 and the normal layout, that is 852 - 60 - 36 - 50 - 3 = 703. A
// dialog too small for its frame gives zero, not a negative height.
float body_height(float maximum, float header_height, bool compact_layout, float footer_height) {
  return base::fmax(maximum - header_height - (compact_layout ? 30.0f : 36.0f) - footer_height - 3.0f, 0.0f);
}

std::string_view preset_label(ImGuiContext* ctx, std::uint8_t index) {
  static constexpr std::array<std::string_view, 4> kNames{"Balanced", "Warm", "Bright", "tone.muted"};
  // Any index from 4 up reads as Custom, which is how tone_label copes with a sound whose
  // preset_index is none of the four.
  return index < kNames.size() ? i18n::tr_ui(ctx, kNames[index]) : i18n::tr_ui(ctx, "Custom");
}

std::string tone_label(ImGuiContext* ctx, const engine::SoundSettings& sound) {
  return std::string(preset_label(ctx, sound.preset_index()));
}

std::string sample_rate_label(ImGuiContext* ctx, const std::optional<std::uint32_t>& rate) {
  // An absent rate is the automatic choice itself, not an error; device_label treats an absent
  // device the same way.
  if (!rate) return text(ctx, "Automatic");
  return std::to_string(*rate) + text(ctx, " Hz");
}

std::string device_label(ImGuiContext* ctx, const std::optional<std::string>& device) {
  return device ? *device : text(ctx, "Default device");
}

// The default comes first, so the device at position i in audio.devices is at i + 1 here.
std::vector<std::string> device_choices(ImGuiContext* ctx, const AudioDevices& audio) {
  std::vector<std::string> out{text(ctx, "Default device")};
  out.insert(out.end(), audio.devices.begin(), audio.devices.end());
  return out;
}

std::optional<std::string> output_line(ImGuiContext* ctx, const AudioDevices& audio) {
  // With no output open there is no line, and the device card then leaves out the dropout count as
  // well.
  if (!audio.open_output) return std::nullopt;
  std::string line = *audio.open_output;
  // The queue beside the buffer: it grows after dropouts and steps back.
  if (audio.queued_ms)
    line += " \u00B7 " + i18n::tr_format(ctx, "{ms} ms queued", {{"ms", std::to_string(*audio.queued_ms)}});
  return line;
}

void preferences_card(ViewState& state) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  card(ctx, "Preferences", [&] {
    if (ImGui::BeginChild("settings-preferences", {0.0f, 110.0f}, false)) {
      if (begin_grid("settings-general-fields", 10.0f)) {
        grid_label(ctx, "Language");
        // The order must follow the values of engine::AppLanguage, as the position is cast to it
        // and the current value is cast back.
        static constexpr std::array<std::string_view, 3> kLanguages{"System", "English", "Simplified Chinese"};
        const auto current = static_cast<std::size_t>(state.language);
        ImGui::SetNextItemWidth(230.0f);
        // The remainder keeps the lookup inside the array: a value of 3 would preview as System.
        // The rows compare with the unreduced value, so in that case none is marked.
        if (ImGui::BeginCombo("##settings-language", text(ctx, kLanguages[current % 3]).c_str())) {
          for (std::size_t i = 0; i < kLanguages.size(); ++i)
            if (ImGui::Selectable(text(ctx, kLanguages[i]).c_str(), i == current))
              state.language = static_cast<engine::AppLanguage>(i);
          ImGui::EndCombo();
        }
        grid_label(ctx, "Appearance");
        // Both radio buttons show one bool, so exactly one of them is on.
        if (ImGui::RadioButton(text(ctx, "Dark").c_str(), state.dark)) state.dark = true;
        ImGui::SameLine();
        if (ImGui::RadioButton(text(ctx, "Light").c_str(), !state.dark)) state.dark = false;
        grid_label(ctx, "");
        ImGui::Checkbox(text(ctx, "Auto audition").c_str(), &state.auto_audition);
        ImGui::EndTable();
      }
    }
    // Due even when BeginChild returned false, so it sits outside the branch.
    ImGui::EndChild();
  });
}

void audition_card(ViewState& state) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  card(ctx, "Audition", [&] {
    if (begin_grid("settings-tone-preset", 10.0f)) {
      grid_label(ctx, "Tone");
      ImGui::SetNextItemWidth(230.0f);
      const std::uint8_t current = state.sound.preset_index();
      if (ImGui::BeginCombo("##settings-tone", tone_label(ctx, state.sound).c_str())) {
        // Covers just the presets that preset_label names, so a new one needs both places changed.
        // Custom is not offered, as there is nothing to apply for it.
        for (std::uint8_t i = 0; i < 4; ++i)
          if (ImGui::Selectable(std::string(preset_label(ctx, i)).c_str(), i == current)) state.sound.apply_preset(i);
        ImGui::EndCombo();
      }
      ImGui::EndTable();
    }
    ImGui::TextUnformatted(text(ctx, "Use the main playback controls to hear this tone.").c_str());
    ImGui::Dummy({0.0f, 8.0f});
    if (begin_grid("settings-tone-values", 8.0f)) {
      // The same object the preset combo changes. The combo runs earlier in the frame, so the
      // sliders already show what apply_preset left behind.
      engine::SoundSettings& s = state.sound;
      slider(ctx, "Brightness", "##brightness", s.brightness, 0.0f, 1.0f, "", "%.2f");
      slider(ctx, "Damping", "##damping", s.damping, 0.0f, 1.0f, "", "%.2f");
      slider(ctx, "Decay", "##decay", s.decay_s, 1.5f, 10.0f, " s", "%.1f");
      slider(ctx, "Body", "##body", s.body, 0.0f, 1.0f, "", "%.2f");
      slider(ctx, "Pick position", "##pick-position", s.pick_position, 0.02f, 0.40f, "", "%.2f");
      slider(ctx, "Release", "##release", s.release_ms, 20.0f, 400.0f, " ms", "%.0f");
      slider(ctx, "Stereo width", "##stereo-width", s.stereo_width, 0.0f, 2.0f, "", "%.2f");
      slider(ctx, "Level", "##level", s.level_db, -36.0f, 0.0f, " dB", "%.1f");
      ImGui::EndTable();
    }
  });
}

void output_device_card(ViewState& state, const AudioDevices& audio, std::vector<Intent>& intents) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  card(ctx, "Output device", [&] {
    if (begin_grid("settings-output-fields", 10.0f)) {
      grid_label(ctx, "Output device");
      ImGui::SetNextItemWidth(280.0f);
      if (ImGui::BeginCombo("##settings-output", device_label(ctx, state.output.device).c_str())) {
        // Clearing the optional is what selects the default device.
        if (ImGui::Selectable(text(ctx, "Default device").c_str(), !state.output.device)) state.output.device.reset();
        // An empty optional never equals a name, so no device row is marked while the default is
        // chosen. A stored device that is no longer listed remains selected and shows in the
        // preview.
        for (const std::string& name : audio.devices)
          if (ImGui::Selectable(name.c_str(), state.output.device == name)) state.output.device = name;
        ImGui::EndCombo();
      }
      grid_label(ctx, "Sample rate");
      ImGui::SetNextItemWidth(230.0f);
      if (ImGui::BeginCombo("##settings-output-rate", sample_rate_label(ctx, state.output.sample_rate).c_str())) {
        if (ImGui::Selectable(text(ctx, "Automatic").c_str(), !state.output.sample_rate))
          state.output.sample_rate.reset();
        for (std::uint32_t rate : kRates)
          if (ImGui::Selectable(sample_rate_label(ctx, rate).c_str(), state.output.sample_rate == rate))
            state.output.sample_rate = rate;
        ImGui::EndCombo();
      }
      grid_label(ctx, "Buffer frames");
      ImGui::SetNextItemWidth(230.0f);
      if (ImGui::BeginCombo("##settings-output-buffer", std::to_string(state.output.buffer_frames).c_str())) {
        for (std::uint32_t frames : kBuffers)
          if (ImGui::Selectable(std::to_string(frames).c_str(), state.output.buffer_frames == frames))
            state.output.buffer_frames = frames;
        ImGui::EndCombo();
      }
      grid_label(ctx, "");
      // Off while a search is running, so clicks cannot pile up further requests; the busy bar
      // beside the button takes its place as feedback.
      const bool refresh_enabled = !audio.discovering;
      const kit::Response refresh =
          views::gated_button({.label = i18n::tr_ui(ctx, "Refresh devices")}, refresh_enabled);
      if (refresh.clicked) intents.push_back(intent::RefreshAudioDevices{});
      if (audio.discovering) {
        ImGui::SameLine();
        kit::ProgressBar::show({.id_salt = 0x5e771c, .busy = true});
      }
      ImGui::EndTable();
    }
    ImGui::TextUnformatted(text(ctx, "Output changes take effect on the next play.").c_str());
    if (const auto line = output_line(ctx, audio)) {
      ImGui::TextUnformatted(line->c_str());
      ImGui::TextUnformatted(
          i18n::tr_format(ctx, "Dropouts since the output opened: {count}", {{"count", std::to_string(audio.dropouts)}})
              .c_str());
    }
    // The two errors are independent and can show together, the discovery error as a warning and
    // the last error as a danger.
    if (audio.discovery_error) notice(i18n::tr_ui_message(ctx, *audio.discovery_error), kit::Tone::Warning);
    if (audio.last_error) notice(i18n::tr_ui_message(ctx, *audio.last_error), kit::Tone::Danger);
  });
}

// Returns true in the frame in which a reset is asked for, and leaves sending the intent to show.
// Until the preferences are loaded, the cards and the reset button are drawn but disabled.
bool show_body(ViewState& state, const PreferencesStatus& status, const AudioDevices& audio,
               std::vector<Intent>& intents) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (!status.loaded) ImGui::BeginDisabled();
  preferences_card(state);
  audition_card(state);
  output_device_card(state, audio, intents);
  // Testing loaded here as well means a click counts only once there are loaded settings to reset.
  const bool reset = kit::Button::ui({.label = i18n::tr_ui(ctx, "Reset saved settings")}).clicked && status.loaded;
  // Tests the same constant flag as the BeginDisabled above, so the two stay paired. Ending the
  // scope here keeps the loading bar and the messages below from being greyed out.
  if (!status.loaded) ImGui::EndDisabled();
  if (!status.loaded) {
    kit::ProgressBar::show({.id_salt = 0x10ad, .busy = true});
    ImGui::TextUnformatted(text(ctx, "Loading preferences…").c_str());
  }
  if (status.message) notice(i18n::tr_ui_message(ctx, *status.message), kit::Tone::Warning);
  if (status.preserved)
    ImGui::TextWrapped("%s", text(ctx, "Saved settings will be preserved until you reset them.").c_str());
  return reset;
}

bool show_footer() {
  return kit::Button::ui({.label = i18n::tr_ui(ImGui::GetCurrentContext(), "Close")}).clicked;
}

void show(ViewState& state, const PreferencesStatus& status, const AudioDevices& audio, std::vector<Intent>& intents) {
  // While closed, this only rearms the device request, so the next opening asks again.
  if (!state.settings_open) {
    state.settings_devices_asked = false;
    return;
  }
  // Opening the settings lists the output devices anew, on the session's
  // discovery thread: the list fills in while the dialog shows.
  if (!state.settings_devices_asked) {
    // Set even when no request is sent: a search already under way will fill the list, and asking
    // again each frame would flood the intents.
    state.settings_devices_asked = true;
    if (!audio.discovering) intents.push_back(intent::RefreshAudioDevices{});
  }
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  // The subtitle is handed over as a view, so these strings are kept as locals that outlive the
  // modal call.
  const std::string title = text(ctx, "Settings"), subtitle = text(ctx, "Settings are stored separately from the project.");
  const std::string close_label = text(ctx, "Close");
  kit::ModalOptions options;
  options.max_height = max_height(ImGui::GetIO().DisplaySize.y);
  // The ID is hashed from the ID stack at this point, so show has to be called from the same
  // window and scope in each frame to keep it stable.
  options.id = ImGui::GetID("tavrino-settings");
  options.title = title;
  options.close_label = close_label;
  options.subtitle = std::string_view(subtitle);
  options.width = 600.0f;
  options.icon = static_cast<kit::IconKind>(195);
  bool reset = false, closed = false;
  const kit::ModalResult result = kit::Modal::show(
      ctx, options, [&] { reset = show_body(state, status, audio, intents); }, [&] { closed = show_footer(); });
  // Handled after the modal returns, so settings_open does not change while the body is still
  // being drawn. The close button, the footer button and any other dismissal end in the same flag.
  if (reset) intents.push_back(intent::ResetPreferences{});
  if (result.dismissed || closed) state.settings_open = false;
}

PreferencesStatus status_of(const ViewModel& model) {
  // Filled by position, so the order must follow the fields of PreferencesStatus.
  return {model.preferences_loaded, model.writes_held, model.preferences_message};
}

workspace::Slot slot(const ViewModel& model) {
  // Holds the model by reference, so the model must outlive the returned slot; in exchange, each
  // call reads its current state.
  return [&model](workspace::Frame& frame) {
    show(frame.view, status_of(model), model.audio_devices, frame.intents);
  };
}

} // namespace app::settings
