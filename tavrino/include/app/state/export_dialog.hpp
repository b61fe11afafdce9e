#pragma once
// The export dialog's state: the options it edits, the typed destination,
// the outcome of the last export and of the last preview request, and
// whether an export it started still awaits the file worker's reply. The
// dialog itself is drawn by app::export_view.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/state/export.hpp"
#include "engine/domain/model/document.hpp"

namespace app {

inline constexpr std::string_view kExportCancelled = "Export cancelled";
inline constexpr std::string_view kExportNotStarted = "The file operation could not start";
inline constexpr std::string_view kPreviewWhileBusy = "Wait for the file operation before previewing sound.";
inline constexpr std::string_view kPreviewFormats = "Only WAV audio and MIDI have a sound preview.";

// What the file worker answered to an export.
struct ExportCancelledOutcome {};
struct ExportFailedOutcome {
  std::string message;
};
using ExportOutcome = std::variant<ExportReport, ExportCancelledOutcome, ExportFailedOutcome>;

struct ExportPreviewState {
  enum : std::uint8_t { Requested = 0, StopRequested = 1, None = 2 };
  std::uint8_t state = None;
  ExportFormat format = ExportFormat::Wav;
  std::uint32_t sample_rate = 48000;
  friend bool operator==(const ExportPreviewState&, const ExportPreviewState&) = default;
};

struct ExportDialog {
  std::optional<ExportReport> report;
  ExportOptions options = default_options();
  std::string destination;
  std::optional<std::string> error;
  std::optional<std::string> preview_message;
  ExportPreviewState preview_state;
  std::optional<std::string_view> status;
  bool open = false;
  bool job_running = false;

  // "Tavrino practice", the default sound, 48,000 Hz, a 1,000 ms tail, the
  // whole progression played together, WAV, once, 4 beats.
  static ExportOptions default_options();

  // Shows the dialog; unless a job runs, the scope follows whether the
  // document has steps and the beats the selected step (4 for the draft).
  void open_for(const engine::domain::Document& document);
  // The file worker accepted the export.
  void reset();
  void apply_result(const ExportOutcome& outcome);
  // The preview's refusal or failure text, none when it started.
  void set_preview_outcome(const ExportOptions& requested, const std::optional<std::string>& refusal);

  friend bool operator==(const ExportDialog&, const ExportDialog&) = default;
};

} // namespace app
