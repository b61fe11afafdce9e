#pragma once
// The recovery records: the state and dismissal marker, the snapshot
// envelope and the stored path, with their strict readers and exact writers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace engine::recovery {

inline constexpr std::size_t kSnapshotLimit = 2162688; // 2 MiB + 64 KiB
inline constexpr std::size_t kMarkerLimit = 16384;

inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kDismissedFile = "dismissed.json";
inline constexpr std::string_view kSnapshotFile = "snapshot.recovery.json";
inline constexpr std::string_view kLockFile = "ownership.lock";
// What the session's last save was about to write; older sessions have none.
inline constexpr std::string_view kSaveFile = "saving.json";
inline constexpr std::size_t kSaveRecordLimit = 65536;

inline constexpr std::string_view kInvalidIdentity = "Invalid recovery identity";
inline constexpr std::string_view kRecordTooLarge =
    "Recovery record exceeds its bounded size; the previous snapshot was preserved";
inline constexpr std::string_view kNoDocumentSchema = "Recovery document has no valid schema; snapshot preserved";

enum class Disposition : std::uint8_t { Unsaved = 0, Saved = 1, Discarded = 2 };
std::string_view name(Disposition d) noexcept;

// "session-" and then ASCII letters, digits, '-' and '_', 8 to 80 bytes.
bool is_valid_identity(std::string_view identity) noexcept;

struct Marker {
  std::uint32_t schema = 1;
  std::string session_id;
  std::uint64_t through_revision = 0;
  Disposition disposition = Disposition::Unsaved;

  // Saved or Discarded through at least `revision`.
  bool settles(std::uint64_t revision) const noexcept {
    return disposition != Disposition::Unsaved && through_revision >= revision;
  }
  friend bool operator==(const Marker&, const Marker&) = default;
};

// A path with its encoding: text, raw bytes, or UTF-16 code units.
struct StoredPath {
  std::variant<std::string, std::vector<std::uint8_t>, std::vector<std::uint16_t>> value;
  friend bool operator==(const StoredPath&, const StoredPath&) = default;
};

// "Utf8" for a path that is valid UTF-8, else "UnixBytes".
StoredPath stored_path(const std::filesystem::path& path);
// The platform path, or nullopt when the stored form names none here.
std::optional<std::filesystem::path> platform_path(const StoredPath& stored);

struct Envelope {
  std::uint32_t schema = 1;
  std::string session_id;
  std::uint64_t revision = 0;
  std::uint64_t saved_at_unix_ms = 0;
  std::optional<StoredPath> source;
  json::Value document;
};

// What a save of a session was about to write into a project file: written
// into the session folder before the file is replaced, so that a later run
// can tell a project file that holds this session's newer work from one that
// does not (the save was killed first, or the file was written since).
struct SaveRecord {
  std::uint32_t schema = 1;
  std::string session_id;
  std::uint64_t revision = 0; // the document revision the save wrote
  StoredPath path;            // the project file, as an absolute path
  std::uint64_t bytes = 0;    // the length of what was written
  std::string sha256;         // its digest, 64 lower-case hexadecimal characters
  friend bool operator==(const SaveRecord&, const SaveRecord&) = default;
};

// A session folder of this run, where a save records what it writes.
struct SessionFolder {
  std::filesystem::path folder;
  std::string identity;
  friend bool operator==(const SessionFolder&, const SessionFolder&) = default;
};

// Compact marker text.
std::expected<std::string, std::string> encode_marker(const Marker& marker);
// Pretty envelope text; refused when 2,162,689 bytes or longer.
std::expected<std::string, std::string> encode_envelope(const Envelope& envelope);

// Marker rules: reader errors, then schema and identity. `path` is named in
// the messages.
std::expected<Marker, std::string> decode_marker(std::string_view text, const std::filesystem::path& path,
                                                 std::string_view expected_identity);

// Compact save-record text.
std::expected<std::string, std::string> encode_save_record(const SaveRecord& record);
// The marker's rules for the save record: reader errors ("Unreadable
// recovery save record '" path "': " error "; file preserved"), then schema
// and identity ("Unsupported or mismatched recovery save record '" path "';
// file preserved").
std::expected<SaveRecord, std::string> decode_save_record(std::string_view text, const std::filesystem::path& path,
                                                          std::string_view expected_identity);

// Snapshot rules up to the document's schema check; the document value is
// left for the project decoder.
struct CheckedEnvelope {
  Envelope envelope;
  std::uint32_t document_schema = 0;
};
std::expected<CheckedEnvelope, std::string> decode_envelope(std::string_view text, const std::filesystem::path& path,
                                                            std::string_view expected_identity);

// Milliseconds since 1970 of the system clock, 0 before then.
std::uint64_t unix_ms_now();

} // namespace engine::recovery
