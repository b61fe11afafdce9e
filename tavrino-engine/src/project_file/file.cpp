/*
 * Reads and writes project files through the shared fs helpers, turning read failures into project
 * messages.
 */
#include "engine/project_file/file.hpp"

#include "engine/fs.hpp"

namespace engine::project_file {

std::expected<void, std::string> write_atomic(const std::filesystem::path& destination, std::string_view bytes,
                                              const base::fs::TemporaryLedger* temporaries) {
  return fs::write_atomic(destination, bytes, temporaries);
}

std::expected<std::string, std::string> read_project_bytes(const std::filesystem::path& path) {
  auto bytes = fs::read_bounded_regular(path, kProjectLimit);
  if (!bytes) {
    // Failures about the file itself get fixed messages; missing files, broken links and system
    // errors keep the text from the read.
    switch (bytes.error().failure) {
    case fs::ReadFailure::NotRegular: return std::unexpected(std::string(kNotRegular));
    case fs::ReadFailure::TooLarge: return std::unexpected(std::string(kExceedsLimit));
    case fs::ReadFailure::ChangedType: return std::unexpected(std::string(kChangedType));
    case fs::ReadFailure::Missing:
    case fs::ReadFailure::BrokenLink:
    case fs::ReadFailure::System: return std::unexpected(std::move(bytes.error().text));
    }
  }
  // A successful read is measured as well, so no caller receives more than kProjectLimit bytes.
  if (bytes->size() > kProjectLimit) return std::unexpected(std::string(kExceedsLimit));
  return std::move(*bytes);
}

} // namespace engine::project_file
