/*
 * Exports a document so that the destination receives only finished content: the input is prepared
 * and checked, a temporary file beside the destination is filled, synced and measured, and then it
 * is moved into place. The first error ends the export and is returned as display text.
 * Cancellation is tested around the preparation and once more before the move, and the WAV render
 * receives the same cancel flag. The run's fault hook can make a chosen step fail with its own
 * text.
 */
#include "engine/service/export/destination.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "engine/service/export/charts.hpp"
#include "engine/service/export/midi.hpp"
#include "engine/service/export/prepare.hpp"
#include "engine/service/export/wav.hpp"

namespace engine::exports {
namespace {

// Lowercases ASCII letters only, so "song.MID" gives "mid". A missing extension or one that is not
// valid UTF-8 gives an empty string, which matches no format.
std::string lower_extension(const std::filesystem::path& destination) {
  std::string ext = destination.extension().string();
  if (ext.empty() || !base::utf8::is_valid(ext)) return {};
  ext.erase(0, 1);  // the dot
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Without a hook every step passes. Otherwise the hook is asked just before the step is carried
// out, and a text it returns becomes that step's error.
std::expected<void, std::string> fault(const DestinationRun& run, DestinationStep step) {
  if (run.fault == nullptr) return {};
  if (auto text = run.fault(step, run.context)) return std::unexpected(std::move(*text));
  return {};
}

std::expected<void, std::string> not_cancelled(const DestinationRun& run) {
  if (auto text = cancellation_text(run.cancel)) return std::unexpected(std::move(*text));
  return {};
}

// Writes the format's content into the temporary file; WAV fills in its figures.
std::expected<void, std::string> produce(const domain::Document& document, const ExportOptions& options,
                                         const PreparedExport& prepared, base::fs::TempFile& file,
                                         const DestinationRun& run, ExportReport& report) {
  switch (options.format) {
  case ExportFormat::SvgDiagrams:
  case ExportFormat::PracticeSheet: {
    // The whole chart is built in memory first, so a rendering error is returned before anything
    // is written to the file.
    auto text = charts::render_chart_document(document, options);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto failed = fault(run, DestinationStep::Write); !failed) return failed;
    return file.write(std::span<const char>(text->data(), text->size()));
  }
  case ExportFormat::Midi:
    if (auto failed = fault(run, DestinationStep::Write); !failed) return failed;
    return midi::export_smf(prepared, file);
  case ExportFormat::Wav: {
    if (auto failed = fault(run, DestinationStep::Write); !failed) return failed;
    auto written = wav::export_wav(prepared, options, file, wav::WavRun{run.cancel});
    if (!written) return std::unexpected(std::move(written.error()));
    // Only WAV sets the sample rate, frame count and peak; they stay unset for the other formats.
    // The duration is replaced because the written frames include the tail: at 48000 Hz, 96000
    // musical frames plus a 48000 frame tail give 3 seconds, while the musical duration stays at
    // 2.
    report.sample_rate = prepared.sample_rate;
    report.rendered_frames = written->frames;
    report.peak = written->peak;
    report.duration_seconds = static_cast<double>(written->frames) / prepared.sample_rate;
    return {};
  }
  }
  return {};
}

}  // namespace

// The comparison ignores ASCII case, and MIDI is the one format with two accepted spellings, "mid"
// and "midi".
std::expected<void, std::string> check_extension(const std::filesystem::path& destination, ExportFormat format) {
  const std::string ext = lower_extension(destination);
  const std::string_view wanted = extension(format);
  if (ext == wanted || (format == ExportFormat::Midi && ext == "midi")) return {};
  return std::unexpected("Choose a ." + std::string(wanted) + " destination for this export");
}

std::expected<void, std::string> check_destination_kind(const std::filesystem::path& destination) {
  struct stat st {};
  // A destination that cannot be looked at (usually: not there yet) is
  // settled by the move, which never follows or replaces a folder.
  if (::lstat(destination.c_str(), &st) != 0) return {};
  // Because lstat describes a link itself and not its target, a symbolic link is refused here even
  // when it points to a regular file.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularDestination));
  return {};
}

std::expected<void, std::string> check_destination_free(const std::filesystem::path& destination,
                                                        bool replace_existing) {
  struct stat st {};
  // With replacement allowed there is nothing to look up. Otherwise any entry found counts as
  // taken, including a link whose target is gone.
  if (replace_existing || ::lstat(destination.c_str(), &st) != 0) return {};
  // The lstat call succeeded, so errno says nothing useful and EEXIST is passed explicitly to
  // build the text.
  return std::unexpected(std::string(kPersistFailed) + base::fs::error_at(EEXIST, destination));
}

std::expected<ExportReport, std::string> export_to_destination(const domain::Document& document,
                                                               const ExportOptions& options,
                                                               const std::filesystem::path& destination,
                                                               bool replace_existing, const DestinationRun& run) {
  if (auto c = not_cancelled(run); !c) return std::unexpected(std::move(c.error()));
  // Preparation comes before the destination checks, so a problem in the document or options is
  // reported ahead of one in the chosen path.
  auto prepared = prepare_export(document, options);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto c = not_cancelled(run); !c) return std::unexpected(std::move(c.error()));
  if (auto ok = check_extension(destination, options.format); !ok) return std::unexpected(std::move(ok.error()));
  // The kind is checked before the name is tested for being free, so a folder is reported as not
  // being a regular file and not merely as already existing.
  if (auto ok = check_destination_kind(destination); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_destination_free(destination, replace_existing); !ok) return std::unexpected(std::move(ok.error()));

  // Made before any content, so a missing or unwritable folder is refused
  // before the render; its texts name the destination, not the hidden file.
  if (auto failed = fault(run, DestinationStep::Create); !failed) return std::unexpected(std::move(failed.error()));
  auto file = base::fs::TempFile::create_beside(destination, destination, run.temporaries);
  if (!file) return std::unexpected(std::move(file.error()));

  ExportReport report;
  report.path = destination;
  report.format = options.format;
  report.repeats = options.repeats;
  report.note_count = prepared->note_count;
  report.beats = prepared->beats;
  report.all_rest = prepared->all_rest;
  report.musical_duration_seconds = static_cast<double>(prepared->total_frames) / prepared->sample_rate;
  // Both durations start out equal; produce changes this one for WAV, where the tail adds time.
  report.duration_seconds = report.musical_duration_seconds;

  if (auto made = produce(document, options, *prepared, *file, run, report); !made)
    return std::unexpected(std::move(made.error()));
  if (auto failed = fault(run, DestinationStep::Sync); !failed) return std::unexpected(std::move(failed.error()));
  if (auto synced = file->sync(); !synced) return std::unexpected(std::move(synced.error()));
  if (auto failed = fault(run, DestinationStep::Measure); !failed) return std::unexpected(std::move(failed.error()));
  // The size is read once all content is written and synced, and before the move, so a failure
  // here still leaves the destination untouched.
  auto size = file->size();
  if (!size) return std::unexpected(std::move(size.error()));
  report.bytes = *size;
  // This is the last point at which cancellation is honoured. Once the move has succeeded the
  // export counts as done.
  if (auto c = not_cancelled(run); !c) return std::unexpected(std::move(c.error()));
  if (auto failed = fault(run, DestinationStep::Move); !failed) return std::unexpected(std::move(failed.error()));
  // Another file may have appeared at the destination since the early check, so replace_existing
  // has to select the kind of move as well.
  auto moved = replace_existing ? file->persist(destination) : file->persist_noreplace(destination);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return report;
}

}  // namespace engine::exports
