#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "engine/service/acceptance/evidence.hpp"

namespace engine::acceptance {

bool actions_equal(const synth::AppliedAction& a, const synth::AppliedAction& b) noexcept {
  using Kind = synth::AppliedAction::Kind;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
  case Kind::Attack: return a.key == b.key && a.detune_cents == b.detune_cents && a.velocity == b.velocity;
  case Kind::Release: return a.key == b.key;
  case Kind::Choke:
  case Kind::Unexpected: return true;
  }
  return false;
}

namespace {

// What is not a regular file is never opened: a FIFO would block the read and
// a device would feed it without end, past the size bound taken from the
// metadata. A folder is refused with the file system's own text for reading
// one; anything else names the path.
std::string not_regular_text(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return base::fs::system_error_text(EISDIR);
  return "Evidence is not a regular file: " + path.string();
}

// The whole file when it is at most `limit` bytes, else `too_large`.
std::expected<std::vector<std::uint8_t>, std::string> read_evidence(const std::filesystem::path& path,
                                                                    std::size_t limit, const char* too_large) {
  auto read = base::fs::read_bounded_regular(path, limit);
  if (!read) {
    switch (read.error().failure) {
    case base::fs::ReadFailure::TooLarge: return std::unexpected(std::string(too_large));
    case base::fs::ReadFailure::NotRegular:
    case base::fs::ReadFailure::ChangedType: return std::unexpected(not_regular_text(path));
    case base::fs::ReadFailure::Missing:
    case base::fs::ReadFailure::BrokenLink:
    case base::fs::ReadFailure::System: return std::unexpected(std::move(read.error().text));
    }
  }
  if (read->size() > limit) return std::unexpected(std::string(too_large));
  std::vector<std::uint8_t> bytes(read->size());
  if (!bytes.empty()) std::memcpy(bytes.data(), read->data(), bytes.size());
  return bytes;
}

} // namespace

namespace render {

std::expected<ObservedRender, std::string> decode_wav_evidence(const std::filesystem::path& path) {
  auto bytes = read_evidence(path, kMaxWavEvidenceBytes, "WAV evidence exceeds its bounded decoder size");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_wav_bytes(*bytes);
}

} // namespace render

namespace midi_evidence {

std::expected<SmfEvidence, std::string> decode_smf(const std::filesystem::path& path) {
  auto bytes = read_evidence(path, kMaxSmfEvidenceBytes, "MIDI evidence exceeds the bounded independent decoder size");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_smf_bytes(*bytes);
}

} // namespace midi_evidence
} // namespace engine::acceptance
