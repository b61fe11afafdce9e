/*
 * Shows a downloaded installer through the desktop's launcher and puts failures into words.
 * `reveal_installer` checks the path, resolves it and then opens it; each step has its own kind of
 * failure, which `display_text` turns into a message. The launcher is a parameter, so a caller can
 * put another in its place.
 */
#include "update/ui/reveal.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>

namespace update::update_dialog {

std::string display_text(const DesktopDeliveryError& e) {
  const std::string path = desktop::display_path(e.path);
  switch (e.failure) {
  case DeliveryFailure::NotFound: return "desktop delivery path does not exist: " + path;
  case DeliveryFailure::NotAFile: return "desktop delivery path is not a file: " + path;
  case DeliveryFailure::Unresolvable: return "could not resolve desktop delivery path " + path + ": " + e.error;
  case DeliveryFailure::OpenFailed:
    return "could not " + std::string(desktop::display_text(e.action)) + " desktop delivery " + path + ": " + e.error;
  }
  // Reached only by a value outside the four kinds above.
  return path;
}

std::expected<void, DesktopDeliveryError> reveal_installer(const std::filesystem::path& installer) {
  return reveal_installer(installer, desktop::launch);
}

std::expected<void, DesktopDeliveryError> reveal_installer(const std::filesystem::path& installer,
                                                           const desktop::Launch& how) {
  struct stat seen {};
  if (::stat(installer.c_str(), &seen) != 0) return std::unexpected(DesktopDeliveryError{DeliveryFailure::NotFound, installer, {}});
  // `stat` follows symbolic links, so a link to a regular file passes, while a folder does not.
  if (!S_ISREG(seen.st_mode)) return std::unexpected(DesktopDeliveryError{DeliveryFailure::NotAFile, installer, {}});
  char resolved[PATH_MAX];
  if (::realpath(installer.c_str(), resolved) == nullptr) {
    return std::unexpected(
        DesktopDeliveryError{DeliveryFailure::Unresolvable, installer, std::system_category().message(errno)});
  }
  // Absolute and free of links; a failure to open names this path, the earlier ones name the path
  // as given.
  const std::filesystem::path absolute(resolved);
  if (auto opened = desktop::open_path({absolute, desktop::PathAction::Reveal}, how); !opened) {
    return std::unexpected(
        DesktopDeliveryError{DeliveryFailure::OpenFailed, absolute, std::move(opened.error()), desktop::PathAction::Reveal});
  }
  return {};
}

} // namespace update::update_dialog
