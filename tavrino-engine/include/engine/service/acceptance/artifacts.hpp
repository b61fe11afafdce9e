#pragma once
// The self-test's output folder: receipts (generic JSON values, written
// pretty-printed with their keys in ascending byte order and no final line
// break) and the budget that bounds the folder to 256 files and 256 MiB while
// keeping room for the final report.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace engine::acceptance {

inline constexpr std::uint64_t kMaxArtifactFiles = 256;
inline constexpr std::uint64_t kMaxArtifactBytes = 268435456;
// The output folder is level 0; a folder at this level is refused.
inline constexpr std::uint32_t kRefusedArtifactLevel = 9;
inline constexpr std::uint64_t kFinalReportFiles = 1;
inline constexpr std::uint64_t kFinalReportBytes = 1048576;

inline constexpr const char* kDepthExceededText = "Acceptance artifact directory depth exceeded";
inline constexpr const char* kSymlinkRefusedText = "Acceptance artifacts must be regular files; symlinks refused";
inline constexpr const char* kFileCountOverflowText = "Acceptance file count overflow";
inline constexpr const char* kByteCountOverflowText = "Acceptance byte count overflow";
inline constexpr const char* kBudgetExceededText = "Acceptance artifacts exceeded 256 files or 256 MiB";
inline constexpr const char* kNoRoomForReportText = "Acceptance artifact budget cannot contain its final report";

// A receipt number: the double itself, or null when it is not finite.
json::Value receipt_number(double value);

// The written form of a receipt; the serializer's text when a value has no
// JSON form.
std::expected<std::string, std::string> receipt_text(const json::Value& value);

namespace artifacts {

// Creates or truncates the file at `path` (its folder must exist; a link at
// the path is refused by the system) and writes the receipt's written form.
std::expected<void, std::string> write_json_artifact(const std::filesystem::path& path, const json::Value& value);

// Writes bytes to `path`, created or truncated, retrying interrupted writes.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes);

// Creates `folder` as a new directory; an existing one is an error. The
// system's text on failure.
std::expected<void, std::string> create_new_folder(const std::filesystem::path& folder);

// The whole content of a regular file of at most `limit` bytes; the file
// system's text otherwise.
std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& path,
                                                                 std::size_t limit);

} // namespace artifacts

struct ArtifactTally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

class ArtifactBudget {
public:
  // Walks `folder` at nesting `level`, adding every file met to `tally`. Links
  // are refused without reading their targets; subfolders are walked deeper.
  static std::expected<void, std::string> scan(const std::filesystem::path& folder, std::uint32_t level,
                                               ArtifactTally& tally);

  // Walks the output folder afresh and checks that the reserved files and
  // bytes still fit; gives the six-key budget record.
  static std::expected<json::Value, std::string> reserve_final_report(const std::filesystem::path& output,
                                                                      std::uint64_t reserved_files,
                                                                      std::uint64_t reserved_bytes);
};

} // namespace engine::acceptance
