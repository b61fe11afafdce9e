/*
 * Lets tests drive the file worker without a real toolkit dialog and line their steps up with its
 * thread. A test fills in the scripted answer before it submits a request, the worker's thread
 * calls save or open, and both record what they were given before they share one path to the
 * result. A gate holds either thread at a chosen point. The plain fields have no lock, so a test
 * touches them only while no dialog call can be using them; the atomic ones may be read at any
 * time.
 */
#pragma once
// Scripted file dialogs, a one-shot gate and a temporary folder for the
// file worker's and the application's tests.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/state/file_worker.hpp"
#include "test_support/deadline.hpp"

namespace app::test {

// Once open it stays open, so a wait that comes after the open returns at once and the two sides
// may arrive in either order.
class Gate {
public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ScriptedDialogs final : public FileDialogs {
public:
  std::function<void()> on_dialog;
  std::optional<std::filesystem::path> answer;
  std::optional<std::string> failure;
  bool block_until_dismissed = false;
  std::string proposed;
  std::filesystem::path folder; // where the last dialog started
  std::atomic<int> dialogs_shown{0};
  std::atomic<bool> dismissed{false};

  std::expected<std::optional<std::filesystem::path>, std::string>
  save(std::string_view, std::string_view, std::string_view proposed_name,
       const std::filesystem::path& start) override {
    proposed = proposed_name;
    folder = start;
    return show();
  }
  std::expected<std::optional<std::filesystem::path>, std::string> open(std::string_view, std::string_view,
                                                                          const std::filesystem::path& start) override {
    folder = start;
    return show();
  }
  void dismiss() override {
    {
      // Set under the mutex so that show() cannot check the flag, miss the notification and then
      // sleep for good.
      std::lock_guard lock(mutex_);
      dismissed = true;
    }
    cv_.notify_all();
  }

private:
  // The hook runs first and may block or throw. A blocking dialog then ends as dismissed whatever
  // failure and answer hold; otherwise failure wins over answer, and an empty answer means the
  // user dismissed it.
  std::expected<std::optional<std::filesystem::path>, std::string> show() {
    ++dialogs_shown;
    if (on_dialog) on_dialog();
    if (block_until_dismissed) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return dismissed.load(); });
      return std::optional<std::filesystem::path>();
    }
    if (failure) return std::unexpected(*failure);
    return answer;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrino-app-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, hence the writable string.
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error code a failed removal is ignored rather than thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Polls as the frame loop does until the reply arrives; a reply that has not
// come in a minute (a hang) is a failure that says so.
inline FileReply wait_reply(FileWorker& worker) {
  const auto end = test_support::wait_end(std::chrono::minutes(1));
  while (std::chrono::steady_clock::now() < end) {
    if (auto reply = worker.poll()) return std::move(*reply);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return FileReply{FileReply::Failed{"the file worker sent no reply within a minute"}, 0, 0};
}

} // namespace app::test
