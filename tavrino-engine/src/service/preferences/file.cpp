/*
 * Loads and saves the preferences file, turning failures into text for the caller. A missing file
 * loads as default preferences, while one that is not regular, too large, undecodable or invalid
 * is an error. Unless a reset is requested, saving first loads what is on disk and stops if that
 * fails, so an unreadable file is not overwritten. The encoded bytes then go out in one atomic
 * write.
 */
#include <system_error>

#include "engine/fs.hpp"
#include "engine/service/preferences/service.hpp"

namespace engine::preferences {

std::string file_message(const std::filesystem::path& path, std::string_view what) {
  std::string text = "Settings file \"";
  text += path.string();
  text += '"';
  text += what;
  return text;
}

std::expected<AppPreferences, std::string> load(const std::filesystem::path& path) {
  auto bytes = fs::read_bounded_regular(path, kFileLimit);
  if (!bytes) {
    switch (bytes.error().failure) {
    // A first run has no file yet. Returning defaults here also lets the first save() pass its
    // check of the existing file.
    case fs::ReadFailure::Missing: return AppPreferences{};
    case fs::ReadFailure::NotRegular:
    case fs::ReadFailure::BrokenLink:
    case fs::ReadFailure::ChangedType: return std::unexpected(file_message(path, kNotRegular));
    case fs::ReadFailure::TooLarge: return std::unexpected(file_message(path, kTooLarge));
    case fs::ReadFailure::System: return std::unexpected(std::move(bytes.error().text));
    }
  }
  if (bytes->size() > kFileLimit) return std::unexpected(file_message(path, kTooLarge));
  auto decoded = decode(*bytes);
  if (!decoded) return std::unexpected(file_message(path, std::string(kNotValid) + decoded.error()));
  if (auto valid = decoded->validate(); !valid) {
    return std::unexpected(file_message(path, std::string(kNotValid) + std::string(display_text(valid.error()))));
  }
  return *decoded;
}

// The flag in SaveError is true just when the existing file failed to load and was therefore left
// alone; the other failures carry false.
std::expected<void, SaveError> save(const std::filesystem::path& path, const AppPreferences& preferences, bool reset) {
  if (auto valid = preferences.validate(); !valid) {
    return std::unexpected(SaveError{std::string(display_text(valid.error())), false});
  }
  if (!reset) {
    if (auto existing = load(path); !existing) {
      return std::unexpected(SaveError{std::string(kUnverifiedPrefix) + existing.error(), true});
    }
  }
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected(SaveError{file_message(path, kNeedParentDirectory), false});
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(SaveError{fs::error_at(ec.value(), folder), false});
  auto bytes = encode(preferences);
  if (!bytes) return std::unexpected(SaveError{std::move(bytes.error()), false});
  // load() refuses content above kFileLimit, so writing it would produce a file that the next
  // start could not read.
  if (bytes->size() > kFileLimit) return std::unexpected(SaveError{file_message(path, kWouldBeTooLarge), false});
  if (auto written = fs::write_atomic(path, *bytes); !written) {
    if (written.error() == fs::kDestinationNotRegular) {
      return std::unexpected(SaveError{file_message(path, kNotRegularPreserved), false});
    }
    return std::unexpected(SaveError{std::move(written.error()), false});
  }
  return {};
}

} // namespace engine::preferences
