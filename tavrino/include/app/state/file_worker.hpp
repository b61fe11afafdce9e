#pragma once
// The one thread that runs the application's file operations and native file
// dialogs. The UI thread submits one request at a time without waiting and
// polls for its reply once a frame; requests and replies carry whole
// documents, so the worker shares nothing of the application.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/state/export.hpp"
#include "base/channel.hpp"
#include "base/fs.hpp"
#include "base/thread.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/infra/recovery/records.hpp"

namespace app {

inline constexpr std::string_view kFileWorkerThread = "tavrino-file-worker";

struct FileRequest {
  struct Open {
    std::string label;
    std::optional<std::filesystem::path> path;
  };
  struct Save {
    engine::domain::Document document;
    std::string label;
    std::optional<std::filesystem::path> path;
    // This run's recovery session, told what the save writes before it
    // replaces the file (none without recovery).
    std::optional<engine::recovery::SessionFolder> session{};
  };
  struct Export {
    engine::domain::Document document;
    ExportOptions options;
    std::string label;
    std::optional<std::filesystem::path> destination;
  };
  std::variant<Open, Save, Export> kind;
  std::uint64_t revision = 0;
  // The current project's file, if it has one: the dialogs start in its
  // folder and a save proposes its name.
  std::optional<std::filesystem::path> project{};
};

struct FileReply {
  struct Saved {
    engine::domain::Document document;
    std::filesystem::path path;
  };
  struct Opened {
    engine::domain::Document document;
    std::filesystem::path path;
  };
  struct Exported {
    ExportReport report;
  };
  struct Cancelled {};
  struct Failed {
    std::string message;
  };
  std::variant<Saved, Opened, Exported, Cancelled, Failed> kind;
  std::uint64_t id = 0;
  std::uint64_t revision = 0;
};

// Native open and save dialogs with one named filter of one extension. They
// run on the worker thread; `dismiss` may be called from any thread and
// closes a dialog that is up (as if the user had dismissed it).
class FileDialogs {
public:
  virtual ~FileDialogs() = default;
  // A chosen path, none when dismissed, or why the dialog could not be shown.
  // The dialog starts in `folder` (the toolkit's choice when empty).
  virtual std::expected<std::optional<std::filesystem::path>, std::string>
  save(std::string_view filter_name, std::string_view extension, std::string_view proposed_name,
       const std::filesystem::path& folder) = 0;
  virtual std::expected<std::optional<std::filesystem::path>, std::string>
  open(std::string_view filter_name, std::string_view extension, const std::filesystem::path& folder) = 0;
  virtual void dismiss() = 0;
};

// The desktop's dialogs (GTK 3's native file chooser, the portal where present).
std::unique_ptr<FileDialogs> desktop_file_dialogs();

// Test seams, called on the worker thread.
struct FileWorkerHooks {
  std::function<void()> before_wait; // at the top of every pass of the loop
  std::function<void(const FileRequest&)> on_job; // a job was taken, before it is handled
  // True: the thread ends at once without replying to this job.
  std::function<bool(std::uint64_t id)> vanish_before_reply;
  // A save has recorded what it writes and is about to replace this file.
  std::function<void(const std::filesystem::path&)> before_replace;
};

class FileWorker {
public:
  struct Shared {
    std::atomic<bool> shutdown_requested{false};
    std::atomic<bool> stopped{false};
    std::mutex repaint_mutex;
    std::function<void()> repaint;
  };
  struct Job {
    FileRequest request;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::uint64_t id = 0;
  };
  struct Wake {};
  using Message = std::variant<Wake, Job>;

  // Starts "tavrino-file-worker"; the system's reason when the thread cannot
  // start. With a `temporaries` record, the temporaries of saves and exports
  // are recorded there, and the thread first deletes those that no writer
  // holds (a run that ended without removing them).
  static std::expected<std::unique_ptr<FileWorker>, std::string>
  spawn(std::unique_ptr<FileDialogs> dialogs, FileWorkerHooks hooks = {},
        std::optional<std::filesystem::path> temporaries = std::nullopt);
  ~FileWorker();
  FileWorker(const FileWorker&) = delete;
  FileWorker& operator=(const FileWorker&) = delete;

  void set_repaint(std::function<void()> repaint);
  // The request's id, or why it was refused.
  std::expected<std::uint64_t, std::string> submit(FileRequest request);
  std::optional<FileReply> poll();
  void cancel_active();
  // Closes a dialog that is up, as if dismissed, and every later one at once.
  void dismiss_dialogs();
  void request_shutdown();
  // Asks for shutdown; true once nothing is active and the thread has ended and is joined.
  bool try_finish();
  // Dismisses an open dialog, asks for shutdown and joins.
  void shutdown();

  std::uint64_t next_id() const noexcept { return next_id_; }
  bool active() const noexcept { return active_.has_value(); }
  std::optional<std::uint64_t> active_id() const noexcept {
    return active_ ? std::optional<std::uint64_t>(active_->id) : std::nullopt;
  }
  void set_next_id_for_testing(std::uint64_t id) noexcept { next_id_ = id; }

private:
  FileWorker() = default;

  struct Active {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::uint64_t id = 0;
    std::uint64_t revision = 0;
  };

  base::channel::Sender<Message> requests_;
  base::channel::Receiver<FileReply> replies_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<FileDialogs> dialogs_;
  std::uint64_t next_id_ = 1;
  std::optional<Active> active_;
  base::NamedThread thread_;
};

namespace file_worker {

// One job's reply (without id and revision); a throwing job is a failed one.
// Saves and exports record their temporaries in `temporaries` when given.
FileReply handle(FileRequest& request, const std::atomic<bool>& cancel, const std::atomic<bool>& shutdown,
                 FileDialogs& dialogs, const FileWorkerHooks& hooks = {},
                 const base::fs::TemporaryLedger* temporaries = nullptr);

} // namespace file_worker
} // namespace app
