#pragma once
// Reveals a downloaded installer in the desktop's file browser after
// checking that it is still there as a regular file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "update/desktop/open_path.hpp"

namespace update::update_dialog {

enum class DeliveryFailure : std::uint8_t { NotFound, NotAFile, Unresolvable, OpenFailed };

struct DesktopDeliveryError {
  DeliveryFailure failure = DeliveryFailure::NotFound;
  std::filesystem::path path; // as received; absolute for OpenFailed
  std::string error;          // the system's text (Unresolvable, OpenFailed)
  desktop::PathAction action = desktop::PathAction::Reveal;
};

// One line, as the dialog shows it.
std::string display_text(const DesktopDeliveryError& error);

std::expected<void, DesktopDeliveryError> reveal_installer(const std::filesystem::path& installer);
std::expected<void, DesktopDeliveryError> reveal_installer(const std::filesystem::path& installer,
                                                           const desktop::Launch& how);

} // namespace update::update_dialog
