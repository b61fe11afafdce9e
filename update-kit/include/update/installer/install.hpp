#pragma once
// Hands a verified installer to a detached shell script that waits for this
// program to exit, checks the installer's SHA-256 again and puts it in place
// of the running bundle, then starts it.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "update/release/platform.hpp"

namespace update::install {

inline constexpr std::string_view kVerificationFailed = "The saved installer failed verification.";
inline constexpr const char* kShell = "/bin/sh";

// The script run by kShell; it reads its data only from the environment.
extern const std::string_view kScript;

struct ScriptInputs {
  pid_t parent = 0;                  // BRAVIK_UPDATE_PARENT
  std::filesystem::path installer;   // BRAVIK_UPDATE_INSTALLER
  std::string sha256;                // BRAVIK_UPDATE_SHA
  std::filesystem::path target;      // BRAVIK_UPDATE_TARGET
};

struct Started {
  pid_t script = 0; // the detached script's process; not ours to wait for
};

// $APPIMAGE when it names an absolute regular file, else this executable.
std::expected<std::filesystem::path, std::string> running_target();

// Starts the script in a new session, detached, and returns without waiting for it.
std::expected<Started, std::string> start_script(const ScriptInputs& inputs);

// Verifies the installer, checks that the target's folder can be written,
// then starts the script for this process and the running bundle.
std::expected<Started, std::string> hand_off(const std::filesystem::path& installer, const Download& record);
std::expected<Started, std::string> hand_off(const std::filesystem::path& installer, const Download& record,
                                             pid_t parent, const std::filesystem::path& target);

} // namespace update::install
