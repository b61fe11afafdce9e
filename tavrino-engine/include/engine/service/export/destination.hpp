#pragma once
// One whole export to a path: prepared, checked, written into a new hidden
// temporary file beside the destination (".<name>.tmp" and six characters), synced, measured and only then
// moved into place. A refused or failed export leaves no half-written file
// and no damaged earlier file behind.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/service/export/cancel.hpp"
#include "engine/service/export/records.hpp"

namespace engine::exports {

inline constexpr std::string_view kPersistFailed = "failed to persist temporary file: ";
inline constexpr std::string_view kNotRegularDestination =
    "The export destination is not a regular file; it was preserved";

// The steps a test may make fail.
enum class DestinationStep : std::uint8_t { Create, Write, Sync, Measure, Move };

struct DestinationRun {
  // Checked before and after preparing, before every WAV block and before the move.
  CancelFlags cancel{};
  // Where the program records the temporaries it makes for the user's files;
  // none for an export of the program's own.
  const base::fs::TemporaryLedger* temporaries = nullptr;
  // Test seam: a text returned here fails the export at that step.
  std::optional<std::string> (*fault)(DestinationStep step, void* context) = nullptr;
  void* context = nullptr;
};

// "Choose a .{} destination for this export" unless the destination's
// extension (ASCII case ignored) is the format's; MIDI takes "midi" too.
std::expected<void, std::string> check_extension(const std::filesystem::path& destination, ExportFormat format);

// Refuses anything but a regular file or nothing at the destination, without
// following a link: folders, links, FIFOs, sockets and devices alike.
std::expected<void, std::string> check_destination_kind(const std::filesystem::path& destination);

// Without `replace_existing`, anything at the destination is refused before
// any work: "failed to persist temporary file: File exists (os error 17) at
// path " and the destination in double quotes, the text of the final move.
std::expected<void, std::string> check_destination_free(const std::filesystem::path& destination,
                                                        bool replace_existing);

// The temporary is made beside the destination, named after it, before any
// content is produced (removing the temporaries that killed exports of the
// same destination left, and with a ledger every unheld one it records), so a
// missing or unwritable folder is refused before rendering. Every failure text that names a file names the destination.
// With `replace_existing` an existing regular file is replaced; without it
// the move fails when anything appeared at the destination, however late.
std::expected<ExportReport, std::string> export_to_destination(const domain::Document& document,
                                                               const ExportOptions& options,
                                                               const std::filesystem::path& destination,
                                                               bool replace_existing, const DestinationRun& run = {});

}  // namespace engine::exports
