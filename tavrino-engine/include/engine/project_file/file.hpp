#pragma once
// The file side of project files: atomic replacement (shared with the
// preferences and recovery) and the bounded read behind `load`.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace engine::project_file {

inline constexpr std::size_t kProjectLimit = 2'097'152;
inline constexpr std::string_view kExceedsLimit = "Project exceeds the 2 MiB limit";
inline constexpr std::string_view kNotRegular = "The project is not a regular file";
inline constexpr std::string_view kChangedType = "The project changed type while opening";
inline constexpr std::string_view kUnsupportedSchema = "Unsupported project schema ";

// Replaces or creates `destination` with exactly `bytes` through a hidden
// temporary sibling that is flushed and renamed over it; a symbolic link to a
// regular file has its target replaced and stays. A destination that is a
// directory, a dangling link or a link to anything but a regular file is
// refused with "The destination is not a regular file; it was preserved".
// Creates no folders. On failure the
// destination is as it was and no temporary file remains; the system's texts
// are passed on unclamped. A save of the user's file records its temporary
// in the program's `temporaries` ledger.
std::expected<void, std::string> write_atomic(const std::filesystem::path& destination, std::string_view bytes,
                                              const base::fs::TemporaryLedger* temporaries = nullptr);

// The bytes of a project file at `path` (a link to a regular file is
// followed): at most the project limit, or the failure text of `load`.
std::expected<std::string, std::string> read_project_bytes(const std::filesystem::path& path);

} // namespace engine::project_file
