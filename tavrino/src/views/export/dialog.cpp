/*
 * Draws the export dialog for audio, MIDI, diagrams and practice sheets, and turns its buttons
 * into intents. Each frame show() lays out a body, where settings() edits the options in place and
 * outcome() prints the latest results, and a row of actions that append to the intent list. No
 * file is written and no sound is played here: progress and results are read from fields of
 * ExportDialog. slot() connects show() to the workspace frame.
 */
#include "app/views/export/dialog.hpp"

#include <array>
#include <cctype>
#include <cstdio>

#include <imgui.h>

#include "app/i18n/tr.hpp"
#include "app/views/controls.hpp"
#include "base/num.hpp"
#include "base/utf8.hpp"
#include "kit/components/button.hpp"
#include "kit/components/notice.hpp"
#include "kit/dialogs/modal.hpp"
#include "kit/layer.hpp"

namespace app::export_view {
namespace {

// Both limits count Unicode scalar values, not bytes: 160 letters "é" fit, although they take 320
// bytes in UTF-8.
constexpr std::size_t kTitleLimit = 160;
constexpr std::size_t kDestinationLimit = 4096;
constexpr std::array<std::uint32_t, 3> kRates{44100, 48000, 96000};

std::string text(ImGuiContext* ctx, std::string_view literal) { return std::string(i18n::tr_ui(ctx, literal)); }

void notice(std::string_view message, kit::Tone tone) { kit::Notice::show({.message = message, .tone = tone}); }

// Keeps at most `limit` Unicode scalar values.
void cut_to_scalars(std::string& value, std::size_t limit) {
  // After each decoded scalar, pos stands at the start of the next one, so the cut never splits a
  // character. With limit 2, "aéb" stops at byte 3 and loses the "b". A decoding failure ends the
  // loop early, and the text from pos onward is dropped.
  std::size_t pos = 0, count = 0;
  while (pos < value.size() && count < limit) {
    if (!base::utf8::decode_next(value, pos)) break;
    ++count;
  }
  if (pos < value.size()) value.resize(pos);
}

// A single-line field over a std::string, cut to `limit` scalar values,
// reported to assistive tools under `label` (the text shown above it).
void text_field(const char* id, std::string_view label, std::string& value, std::size_t limit, const char* hint) {
  ImGui::SetNextItemWidth(-1.0f);
  const int flags = ImGuiInputTextFlags_CallbackResize;
  // ImGui calls this when the text needs a different buffer size. Resizing may move the string's
  // storage, so Buf must be pointed at the new data.
  auto resize = [](ImGuiInputTextCallbackData* data) -> int {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
      auto* s = static_cast<std::string*>(data->UserData);
      s->resize(static_cast<std::size_t>(data->BufTextLen));
      data->Buf = s->data();
    }
    return 0;
  };
  // The size given to ImGui includes the terminating zero, hence capacity() + 1. The string itself
  // travels as user data for the resize callback.
  const bool changed = hint ? ImGui::InputTextWithHint(id, hint, value.data(), value.capacity() + 1, flags, resize, &value)
                            : ImGui::InputText(id, value.data(), value.capacity() + 1, flags, resize, &value);
  // Describes the item drawn last, so nothing may be drawn between the input and this call.
  kit::report_last_item(kit::Role::TextEditor, label);
  // The limit is applied on edits only. A longer string set by other code stays whole until the
  // user changes it.
  if (changed) cut_to_scalars(value, limit);
}

// Returns the click and leaves the caller to store the choice. The id is pushed separately because
// the visible label is translated.
bool choice(ImGuiContext* ctx, const char* id, std::string_view label, bool selected, bool enabled = true) {
  ImGui::PushID(id);
  ImGui::BeginDisabled(!enabled);
  const std::string shown = text(ctx, label);
  // A Selectable given no width stretches across the row. Sizing it to its text lets several
  // choices sit side by side.
  const ImVec2 size = ImGui::CalcTextSize(shown.c_str());
  const bool clicked = ImGui::Selectable(shown.c_str(), selected, 0, size) && enabled;
  kit::report_last_item(kit::Role::Other, shown, enabled, selected);
  ImGui::EndDisabled();
  ImGui::PopID();
  return clicked;
}

// The bounds must lie within 0 to 255. drag_int clamps to them, so narrowing the result back to
// eight bits loses nothing.
void drag_u8(const char* id, std::uint8_t& value, int low, int high, const std::string& format) {
  ImGui::SetNextItemWidth(140.0f);
  int v = value;
  views::drag_int(id, v, low, high, format);
  value = static_cast<std::uint8_t>(v);
}

// Dear ImGui formats with printf: a literal percent sign is doubled.
std::string printf_safe(std::string_view s) {
  // For example "50%" becomes "50%%", which drag_int steps over when it looks for "%d".
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The fields shown depend on the format and scope, and hidden ones keep their values. Format comes
// first, so a click on it already shapes the rest of the same frame.
void settings(ImGuiContext* ctx, ExportDialog& dialog, const engine::domain::Document& document) {
  ExportOptions& o = dialog.options;
  views::wrapped_text(text(ctx, "Export the exact shapes you have chosen, including tuning, capo and rests."));

  // Format.
  struct FormatChoice {
    const char* id;
    std::string_view label;
    ExportFormat format;
  };
  static constexpr std::array<FormatChoice, 4> kFormats{{{"export-format-wav", "WAV audio", ExportFormat::Wav},
                                                         {"export-format-midi", "MIDI", ExportFormat::Midi},
                                                         {"export-format-svg", "SVG diagrams", ExportFormat::SvgDiagrams},
                                                         {"export-format-html", "Practice sheet",
                                                          ExportFormat::PracticeSheet}}};
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    if (choice(ctx, kFormats[i].id, kFormats[i].label, o.format == kFormats[i].format)) {
      // Must run before o.format is overwritten: the old format tells which extension to look for
      // in the typed path.
      dialog.destination = destination_for_format(dialog.destination, o.format, kFormats[i].format);
      o.format = kFormats[i].format;
    }
  }

  // Scope, beats and repeats.
  if (choice(ctx, "export-scope-current", "Current shape", o.scope == ExportScope::Current)) o.scope = ExportScope::Current;
  ImGui::SameLine();
  // Greyed out while the document has no steps, so an empty progression cannot be picked here.
  if (choice(ctx, "export-scope-progression", "Whole progression", o.scope == ExportScope::Progression,
             !document.steps.empty()))
    o.scope = ExportScope::Progression;
  if (o.scope == ExportScope::Current) {
    // Only the translated part is escaped. Escaping the joined string would turn "%d" into "%%d",
    // and the number would not be printed.
    drag_u8("##export-beats", o.beats, 1, 16, "%d" + printf_safe(text(ctx, " beats")));
    // Kept inside the branch so that the repeats field starts its own row when the beats field is
    // hidden.
    ImGui::SameLine();
  }
  drag_u8("##export-repeats", o.repeats, 1, 16, printf_safe(text(ctx, "Repeat ")) + "%d" + printf_safe(text(ctx, "×")));

  // Title.
  const std::string title_label = text(ctx, "Title");
  ImGui::TextUnformatted(title_label.c_str());
  text_field("##export-title", title_label, o.title, kTitleLimit, nullptr);

  // Play style, sample rate and tail shape sound, so the two visual formats show a note instead.
  if (o.format == ExportFormat::SvgDiagrams || o.format == ExportFormat::PracticeSheet) {
    views::wrapped_text(
        text(ctx, "SVG is a standalone vector diagram. The HTML practice sheet opens in a browser for printing."));
  } else {
    if (choice(ctx, "export-style-together", "Together", o.style == PlayStyle::Together)) o.style = PlayStyle::Together;
    ImGui::SameLine();
    if (choice(ctx, "export-style-strum", "Strum", o.style == PlayStyle::Strum)) o.style = PlayStyle::Strum;
    ImGui::SameLine();
    if (choice(ctx, "export-style-arpeggio", "Arpeggio", o.style == PlayStyle::Arpeggio)) o.style = PlayStyle::Arpeggio;
    if (o.format == ExportFormat::Wav) {
      views::wrapped_text(text(ctx, "WAV uses the current audition tone. Starting export captures it."));
      ImGui::SetNextItemWidth(110.0f);
      const std::string current = std::to_string(o.sample_rate) + text(ctx, " Hz");
      // The closed combo shows the stored rate even if it is not one of kRates; the list merely
      // offers those three.
      if (ImGui::BeginCombo("##export-sample-rate", current.c_str())) {
        for (std::uint32_t rate : kRates) {
          const std::string label = std::to_string(rate) + text(ctx, " Hz");
          if (ImGui::Selectable(label.c_str(), o.sample_rate == rate)) o.sample_rate = rate;
        }
        ImGui::EndCombo();
      }
      ImGui::SameLine();
      const std::string format = "%d" + printf_safe(text(ctx, " ms tail"));
      ImGui::SetNextItemWidth(160.0f);
      // drag_int works on an int, so the 16-bit tail goes through a copy. The upper bound of 5000
      // fits when it is cast back.
      int tail = o.tail_ms;
      views::drag_int("##export-tail", tail, 0, 5000, format);
      o.tail_ms = static_cast<std::uint16_t>(tail);
    }
    const std::string bpm = std::to_string(document.bpm);
    views::wrapped_text(
        i18n::tr_format(ctx, "{bpm} BPM · finite repeats · the complete chosen duration is exported", {{"bpm", bpm}}));
    views::wrapped_text(text(ctx, o.format == ExportFormat::Wav
                                      ? "WAV preview requests the selected sample rate, timing and tone."
                                      : "MIDI preview checks notes and timing at the audio device rate; exported "
                                        "sound depends on the instrument."));
  }

  // Destination.
  ImGui::Separator();
  const std::string destination_label = text(ctx, "Destination (leave empty to browse)");
  ImGui::TextUnformatted(destination_label.c_str());
  // Held in a local so the pointer passed as the hint stays valid during the call.
  const std::string hint = destination_hint(o.format);
  text_field("##export-destination", destination_label, dialog.destination, kDestinationLimit, hint.c_str());
  views::wrapped_text(
      text(ctx, "A typed destination must be a new file. Use Browse to choose or replace an existing export."));
}

// Rounds to two places, so 7.5 gives "7.50". The buffer size bounds the output, and snprintf
// terminates it even when it has to shorten the text.
std::string two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// Status, error, report and preview are tested independently, so several can show at once. show()
// calls this outside its disabled block, which keeps the copy button usable while an export runs.
void outcome(ImGuiContext* ctx, ExportDialog& dialog) {
  if (dialog.status) ImGui::TextUnformatted(text(ctx, *dialog.status).c_str());
  if (dialog.error) notice(i18n::tr_ui_message(ctx, *dialog.error), kit::Tone::Danger);
  if (dialog.report) {
    const ExportReport& r = *dialog.report;
    ImGui::Separator();
    const std::string path = r.path.string();
    views::wrapped_text(i18n::tr_format(ctx, "Exported {path}", {{"path", path}}));
    const std::string notes = std::to_string(r.note_count), beats = std::to_string(r.beats),
                      seconds = two_decimals(r.duration_seconds), bytes = std::to_string(r.bytes);
    views::wrapped_text(i18n::tr_format(ctx, "{notes} notes · {beats} beats · {seconds} seconds · {bytes} bytes",
                                        {{"notes", notes}, {"beats", beats}, {"seconds", seconds}, {"bytes", bytes}}));
    for (const std::string& warning : r.warnings) notice(i18n::tr_ui_message(ctx, warning), kit::Tone::Warning);
    ImGui::PushID("export-copy-path");
    if (kit::Button::ui({.label = i18n::tr_ui(ctx, "Copy export path")}).clicked) ImGui::SetClipboardText(path.c_str());
    ImGui::PopID();
  }
  const ExportPreviewState& p = dialog.preview_state;
  // A message alone is enough to open this section, so a preview failure is still shown when the
  // state is None.
  if (p.state != ExportPreviewState::None || dialog.preview_message) {
    ImGui::Separator();
    ImGui::TextUnformatted(text(ctx, "Sound preview").c_str());
    // A stop request replaces the line about the requested preview, while any message below still
    // appears.
    if (p.state == ExportPreviewState::StopRequested) {
      ImGui::TextUnformatted(text(ctx, "Stop requested").c_str());
    } else if (p.state == ExportPreviewState::Requested) {
      if (p.format == ExportFormat::Wav) {
        const std::string rate = std::to_string(p.sample_rate);
        ImGui::TextUnformatted(i18n::tr_format(ctx, "Preview requested at {rate} Hz.", {{"rate", rate}}).c_str());
      } else {
        ImGui::TextUnformatted(text(ctx, "MIDI preview requested at the audio device rate.").c_str());
      }
    }
    if (dialog.preview_message) {
      notice(i18n::tr_ui_message(ctx, *dialog.preview_message), kit::Tone::Danger);
    }
  }
}

// Ends with SameLine so that actions line up in a row. The caller has to finish the row, as show()
// does with NewLine.
bool action(ImGuiContext* ctx, const char* id, std::string_view label, bool enabled) {
  ImGui::PushID(id);
  const bool clicked = views::gated_button({.label = i18n::tr_ui(ctx, label)}, enabled).clicked;
  ImGui::PopID();
  ImGui::SameLine();
  return clicked;
}

} // namespace

// Leaves a 32-unit gap but stays between 300 and 640: a height of 600 gives 568, and 1080 gives
// 640.
float max_height(float screen_height) { return base::fmax(base::fmin(640.0f, screen_height - 32.0f), 300.0f); }

std::string destination_hint(ExportFormat format) { return "/path/to/practice." + std::string(extension(format)); }

// Changes the extension only when the path ends in the one belonging to the old format. A path
// with another extension, or none, comes back as typed. Case is ignored in the typed text, which
// requires the extensions compared against to be lower case.
std::string destination_for_format(const std::string& destination, ExportFormat from, ExportFormat to) {
  if (from == to) return destination;
  const std::string_view trimmed = base::utf8::trim(destination);
  const auto ends_in = [&](std::string_view ext) {
    // There must be room for a dot before the extension, so a bare "midi" does not match while
    // "a.midi" does. The size test also keeps the index from running below zero.
    if (trimmed.size() <= ext.size() || trimmed[trimmed.size() - ext.size() - 1] != '.') return false;
    const std::string_view tail = trimmed.substr(trimmed.size() - ext.size());
    for (std::size_t i = 0; i < ext.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(tail[i])) != ext[i]) return false;
    return true;
  };
  std::string_view old_ext = extension(from);
  // The long spelling is accepted for MIDI too. old_ext then also sets how much is replaced, so
  // "song.midi" loses four letters.
  if (from == ExportFormat::Midi && ends_in("midi")) old_ext = "midi";
  if (!ends_in(old_ext)) return destination;
  // trimmed views into destination, so the pointer difference is the number of leading blanks
  // removed. For two spaces, "a.midi" and a trailing space, end is 2 + 6 = 8 and the replacement
  // starts at 4. The surrounding blanks are kept.
  const std::size_t end = static_cast<std::size_t>(trimmed.data() - destination.data()) + trimmed.size();
  std::string out = destination;
  out.replace(end - old_ext.size(), old_ext.size(), extension(to));
  return out;
}

// A blank field gives nullopt, the same value the Browse button sends, so exporting with no
// destination makes the same request as browsing.
std::optional<std::filesystem::path> typed_destination(const std::string& value) {
  const std::string_view trimmed = base::utf8::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

// Does nothing while the dialog is closed. Otherwise it draws one frame, updates the dialog in
// place and appends any requests to intents.
void show(ImGuiContext* ctx, ExportDialog& dialog, const engine::domain::Document& document, bool busy_operation,
          std::vector<Intent>& intents) {
  if (!dialog.open) return;
  // Another file operation blocks the settings and new exports just as this dialog's own job does.
  const bool busy = busy_operation || dialog.job_running;
  const std::string title = text(ctx, "Export practice material"), close_label = text(ctx, "Cancel");
  kit::ModalOptions options;
  options.max_height = max_height(ImGui::GetIO().DisplaySize.y);
  options.id = ImGui::GetID("practice-export");
  options.title = title;
  options.close_label = close_label;
  options.width = 560.0f;
  // The dialog keeps one size while it is open, so that an outcome or a
  // message appearing does not move the buttons under the pointer.
  options.fill_height = true;
  // Set inside the action callback and read after the modal returns, so closing takes effect once
  // the whole frame is drawn.
  bool closed = false;
  const kit::ModalResult result = kit::Modal::show(
      ctx, options,
      [&] {
        ImGui::PushID("export-settings-body");
        // Freezes the settings while work is running. The outcome below stays outside, so its text
        // is not greyed.
        ImGui::BeginDisabled(busy);
        settings(ctx, dialog, document);
        ImGui::EndDisabled();
        outcome(ctx, dialog);
        ImGui::PopID();
      },
      [&] {
        ImGui::PushID("export-fixed-actions");
        const bool preview_format = dialog.options.format == ExportFormat::Wav || dialog.options.format == ExportFormat::Midi;
        if (action(ctx, "export-action-export", "Export file", !busy))
          intents.emplace_back(intent::StartExport{document, dialog.options, typed_destination(dialog.destination)});
        if (action(ctx, "export-action-browse", "Browse…", !busy))
          intents.emplace_back(intent::StartExport{document, dialog.options, std::nullopt});
        // Only WAV and MIDI can be heard, so the button is disabled for the visual formats.
        if (action(ctx, "export-action-preview", "Preview sound", !busy && preview_format))
          intents.emplace_back(intent::PreviewExport{document, dialog.options});
        // Stop stays enabled even when busy. The state is set right here, so the dialog can show
        // the request without waiting for a reply.
        if (action(ctx, "export-action-stop", "Stop", true)) {
          intents.emplace_back(intent::StopPlayback{});
          dialog.preview_state.state = ExportPreviewState::StopRequested;
        }
        if (action(ctx, "export-action-cancel", "Cancel", true)) closed = true;
        if (dialog.job_running) {
          kit::ProgressBar::show({.id_salt = 0xe4907, .height = 6.0f, .busy = true});
          ImGui::SameLine();
          ImGui::TextUnformatted(text(ctx, "Writing export…").c_str());
          ImGui::SameLine();
          // Cancels the export but keeps the dialog open, unlike the plain Cancel above, which
          // also closes it.
          if (action(ctx, "export-action-cancel-file", "Cancel export", true))
            intents.emplace_back(intent::CancelFileOperation{});
        }
        ImGui::NewLine();
        ImGui::PopID();
      });
  // Dismissing the modal and pressing Cancel have the same effect. Leaving during this dialog's
  // own job cancels it too; when only busy_operation is set, no cancel request is sent.
  if (result.dismissed || closed) {
    dialog.open = false;
    if (dialog.job_running) intents.emplace_back(intent::CancelFileOperation{});
  }
}

// The lambda captures nothing and takes its state from the frame, so the slot can be kept and
// called again.
workspace::Slot slot() {
  return [](workspace::Frame& frame) {
    show(ImGui::GetCurrentContext(), frame.view.export_dialog, frame.document, frame.input.file_operation_active,
         frame.intents);
  };
}

} // namespace app::export_view
