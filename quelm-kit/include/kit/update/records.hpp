#pragma once
// What the update dialog reads, fills and hands back to the updater: the
// state snapshot of one frame, the release download record, the dialog's
// texts and the actions the user took in a frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kit::update {

// One release download as the update service describes it.
struct Download {
  std::string version;
  std::string file_name;
  std::uint64_t size = 0;  // bytes
  std::string sha256;
  std::string url;
  std::string platform;
  std::string architecture;
  std::string kind;
  friend bool operator==(const Download&, const Download&) = default;
};

namespace release {
Download copy_record(const Download& record);
}  // namespace release

namespace state {
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
  Download release;
};
struct Downloading {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};
struct Downloaded {
  Download release;
  std::string installer_path;
  std::optional<std::string> error;  // a failed hand-off
};
struct Installing {};
struct HandedOff {};
struct Failed {
  std::string error;
};
struct Incomplete {};
}  // namespace state

using UpdateState = std::variant<state::Idle, state::Checking, state::UpToDate, state::Available, state::Downloading,
                                 state::Downloaded, state::Installing, state::HandedOff, state::Failed,
                                 state::Incomplete>;

// The dialog's texts in one language; the views live as long as the program.
struct UpdateTexts {
  std::string_view title;
  std::string_view automatic;
  std::string_view check;
  std::string_view checking;
  std::string_view up_to_date;
  std::string_view new_version;
  std::string_view download;
  std::string_view downloading;
  std::string_view reveal;
  std::string_view install;
  std::string_view preparing;
  std::string_view ready;
  std::string_view failed;

  static const UpdateTexts& english();
};

namespace action {
struct SetAutomatic {
  bool value = false;
};
struct CheckNow {};
struct StartDownload {
  Download release;
};
struct StartInstall {
  Download release;
  std::string installer_path;
};
struct RevealInstaller {
  std::string installer_path;
};
}  // namespace action

using UpdateAction = std::variant<action::SetAutomatic, action::CheckNow, action::StartDownload, action::StartInstall,
                                  action::RevealInstaller>;

// "v" followed by the version.
std::string version_label(std::string_view version);
// Bytes in decimal megabytes with one decimal, then " MB" (12,345,678 -> "12.3 MB").
std::string size_label(std::uint64_t bytes);

}  // namespace kit::update
