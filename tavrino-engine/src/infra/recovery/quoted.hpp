#pragma once
// A path as the recovery messages quote it: between single quotes.
#include <filesystem>
#include <string>

namespace engine::recovery {

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace engine::recovery
