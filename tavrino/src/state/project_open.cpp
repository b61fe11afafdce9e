#include "app/state/project_open.hpp"

#include <charconv>

#include "engine/project_file/project_file.hpp"

namespace app::project_open {
namespace {

bool only_white_space(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// "Unsupported project schema N" with N above the schema this build writes.
bool from_a_newer_version(std::string_view reason) {
  const std::string_view head = engine::project_file::kUnsupportedSchema;
  if (reason.substr(0, head.size()) != head) return false;
  const std::string_view digits = reason.substr(head.size());
  std::uint64_t schema = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), schema);
  return ec == std::errc{} && end == digits.data() + digits.size() && schema > engine::domain::kProjectSchema;
}

} // namespace

std::string failure_text(std::string_view bytes, std::string_view reason) {
  const std::string_view words = only_white_space(bytes)        ? kEmpty
                                 : from_a_newer_version(reason) ? kNewer
                                                                : kDamaged;
  return std::string(words) + " " + std::string(reason);
}

std::expected<engine::domain::Document, std::string> load(const std::filesystem::path& path) {
  auto bytes = engine::project_file::read_project_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto document = engine::project_file::decode(*bytes);
  if (!document) return std::unexpected(failure_text(*bytes, document.error()));
  return document;
}

} // namespace app::project_open
