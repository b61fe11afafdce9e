/*
 * Stands in for the window, the background services and the audio device, so that tests can run
 * the application headless and check what it asked for. FakeServices creates the fakes and owns
 * the EventLog they write to, so one list shows the order of calls across services. The file
 * worker it spawns is the application's own, with scripted dialogs and a hook that logs its jobs.
 * HarnessHost counts repaint requests under a mutex, because workers may ask for them from other
 * threads. Fakes and hooks refer back to the log and the host, so both must outlive the
 * application under test.
 */
#pragma once
// A host over the kit's headless harness and a service factory of fakes
// that log what the application asks of them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/host.hpp"
#include "app/state/services.hpp"
#include "engine/paths.hpp"
#include "file_fakes.hpp"
#include "fret/pitch/class/string_fret.hpp"
#include "harness.hpp"
#include "test_support/deadline.hpp"

namespace app::test {

// The open C major shape, x 3 2 0 1 0.
inline const fret::Frets kCMajor = {fret::StringFret::mute(), fret::StringFret::at(3), fret::StringFret::at(2),
                                    fret::StringFret::open(),  fret::StringFret::at(1), fret::StringFret::open()};

// A list of events that several threads may append to. The order is the one in which the callers
// got the mutex, so events of two threads are ordered only if the threads are.
class EventLog {
public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy made under the lock, so a test can walk through it while workers go on logging.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

private:
  // Mutable so that the const reader can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A host without a window: frames go to the kit's harness, and calls that a real host would act on
// are counted or recorded. Only the repaint count is guarded; the other members are plain and must
// stay on the thread that runs the frames.
class HarnessHost final : public Host {
  // Declared before the harness so they outlive its context: a worker may
  // still ask for a repaint while the context is torn down.
  std::mutex mutex_;
  std::condition_variable cv_;
  int repaints_ = 0;

public:
  kit::test::Harness harness;
  std::vector<std::string> textures;
  int destroyed_textures = 0;
  std::size_t font_texts = 0;

  ImGuiContext* context() override { return harness.ctx(); }
  // Records name and size as one text, such as "product-icon 128x128". The id is the new count
  // plus 100, so the first texture gets 101: distinct and not zero, but with no real texture
  // behind it.
  ImTextureID create_texture(std::string_view name, const adapter::Icon& image) override {
    textures.push_back(std::string(name) + " " + std::to_string(image.width) + "x" + std::to_string(image.height));
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(textures.size() + 100));
  }
  void destroy_texture(ImTextureID) override { ++destroyed_textures; }
  void install_fonts(std::span<const std::string_view> texts) override { font_texts = texts.size(); }
  // The hook captures this host and must not be called once the host is gone. The count rises
  // under the mutex and the notice goes out after its release, so a woken waiter does not run
  // straight into a held lock.
  std::function<void()> repaint_hook() override {
    return [this] {
      {
        std::lock_guard lock(mutex_);
        ++repaints_;
      }
      cv_.notify_all();
    };
  }
  // Waits until at least `n` repaints were asked for.
  void wait_repaints(int n) {
    // The count does not go back, so repaints asked for before the wait began are enough to
    // satisfy it. There is no limit here: if the repaint does not come, this blocks.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return repaints_ >= n; });
  }
  // As `wait_repaints`, for at most `limit`.
  bool wait_repaints_for(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // False means the limit passed with the count still below `n`. The predicate keeps a spurious
    // wake-up from ending the wait early.
    return cv_.wait_for(lock, limit, [&] { return repaints_ >= n; });
  }
  int repaints() {
    std::lock_guard lock(mutex_);
    return repaints_;
  }
  // Nothing in the host sets this; a test does, to play a close request from the system.
  bool system_close = false;
  int cancelled_closes = 0;
  int closes = 0;
  // The host does not advance this by itself; it stays at what the test sets.
  int pass_index = 0;
  bool close_requested() const override { return system_close; }
  void cancel_close() override { ++cancelled_closes; }
  void close() override { ++closes; }
  std::span<const std::filesystem::path> dropped_files() const override { return {}; }
  bool maximised() const override { return false; }
  bool focused() const override { return true; }
  int pass() const override { return pass_index; }
};

// Searches nothing: `submit` logs the job, and `poll` hands out what the test queued, whatever was
// submitted. With an empty queue a search stays unanswered.
class FakeSearch final : public SearchPort {
public:
  explicit FakeSearch(EventLog& log) : log_(log) {}
  void submit(const engine::domain::Document&, const engine::SearchOptions&, engine::search::SearchJob job) override {
    // The job is logged as its enumerator's integer, hence texts such as "search 2" in the tests.
    log_.add("search " + std::to_string(static_cast<int>(job)));
  }
  std::optional<engine::search::SearchOutcome> poll() override {
    if (outcomes.empty()) return std::nullopt;
    auto next = std::move(outcomes.front());
    outcomes.pop_front();
    return next;
  }
  void cancel() override {}
  void set_repaint(std::function<void()> repaint) override { log_.add("repaint search"), hook = std::move(repaint); }
  std::function<void()> hook;
  std::deque<engine::search::SearchOutcome> outcomes; // handed out by poll, in order

private:
  EventLog& log_;
};

// Gives no recommendations at all. Unlike the fake search it logs cancels, which tests may have to
// filter out before they compare the log.
class FakeRecommendations final : public RecommendationPort {
public:
  explicit FakeRecommendations(EventLog& log) : log_(log) {}
  void submit(const engine::domain::Document&, const engine::RecommendationQuery&, const engine::SearchOptions&) override {
    log_.add("recommend");
  }
  std::optional<engine::RecommendationOutcome> poll() override { return std::nullopt; }
  void cancel() override { log_.add("recommend cancel"); }
  void set_repaint(std::function<void()> repaint) override {
    log_.add("repaint recommendations");
    hook = std::move(repaint);
  }
  std::function<void()> hook;

private:
  EventLog& log_;
};

// A scripted session: playback is accepted (nothing sounds), devices are
// listed at once.
class ScriptedAudio final : public AudioSession {
public:
  // Throughout this interface a returned string is the error text and an empty optional means
  // success.
  std::optional<std::string> apply_settings(const engine::OutputSettings&, const engine::SoundSettings&) override {
    return std::nullopt;
  }
  std::optional<std::string> audition(const engine::domain::Document&, bool, PlayStyle, bool) override {
    ++auditions;
    return std::nullopt;
  }
  bool reap_worker() override { return true; }
  std::optional<std::string> refresh_devices() override {
    // The list is empty until the first refresh; later ones replace it instead of adding to it.
    devices_.devices = {"default"};
    return std::nullopt;
  }
  void set_waker(std::function<void()>) override {}
  AudioStatus status() const override { return status_; }
  AudioDeviceState devices() const override { return devices_; }
  void stop_playback() override {}
  // Public, so a test can set what `status` reports.
  AudioStatus status_;
  std::optional<std::string> preview(const engine::domain::Document&, const ExportOptions&) override {
    ++previews;
    return std::nullopt;
  }
  int auditions = 0;
  int previews = 0;

private:
  AudioDeviceState devices_;
};

// The scripted audio session, logging the hook it gets, its stops and what
// it auditions.
class LoggingAudio final : public AudioSession {
public:
  explicit LoggingAudio(EventLog& log) : log_(log), inner_(std::make_unique<ScriptedAudio>()) {}
  std::optional<std::string> apply_settings(const engine::OutputSettings& o, const engine::SoundSettings& s) override {
    return inner_->apply_settings(o, s);
  }
  std::optional<std::string> audition(const engine::domain::Document& d, bool p, PlayStyle st, bool l) override {
    // The tempo tells apart which document was played: a project at 150 gives "audition at 150
    // bpm".
    log_.add("audition at " + std::to_string(d.bpm) + " bpm");
    return inner_->audition(d, p, st, l);
  }
  bool reap_worker() override { return inner_->reap_worker(); }
  std::optional<std::string> refresh_devices() override { return inner_->refresh_devices(); }
  void set_waker(std::function<void()> wake) override {
    log_.add("repaint audio");
    // Copied before the next line moves `wake` into the inner session; the other way round the
    // hook would be left unspecified.
    hook = wake;
    inner_->set_waker(std::move(wake));
  }
  AudioStatus status() const override { return inner_->status(); }
  AudioDeviceState devices() const override { return inner_->devices(); }
  void stop_playback() override {
    log_.add("stop");
    inner_->stop_playback();
  }
  std::optional<std::string> preview(const engine::domain::Document& d, const ExportOptions& o) override {
    return inner_->preview(d, o);
  }
  // The cast holds because the constructor makes a ScriptedAudio and nothing replaces it. Another
  // kind of inner session would make it undefined.
  ScriptedAudio& scripted() { return static_cast<ScriptedAudio&>(*inner_); }
  std::function<void()> hook;

private:
  EventLog& log_;
  std::unique_ptr<AudioSession> inner_;
};

// Not final, so that tests can derive from it and replace single services.
class FakeServices : public ServiceFactory {
public:
  EventLog log;
  TempDir dir;
  // The three switches are read when the application asks for the service in question, so set them
  // before it is created.
  bool worker_fails = false;
  bool no_config = false;
  bool no_data = false;

  std::unique_ptr<SearchPort> start_search() override { return std::make_unique<FakeSearch>(log); }
  std::unique_ptr<RecommendationPort> start_recommendations() override {
    return std::make_unique<FakeRecommendations>(log);
  }
  std::unique_ptr<AudioSession> start_audio() override { return std::make_unique<LoggingAudio>(log); }
  std::expected<std::unique_ptr<FileWorker>, std::string> spawn_file_worker() override {
    if (worker_fails) return std::unexpected(std::string("Resource temporarily unavailable"));
    FileWorkerHooks hooks;
    // The hook captures this factory, which must therefore outlive the worker. An open with a path
    // is logged as "open [path]" and one without as "open dialog"; the brackets make an empty path
    // visible as "open []".
    hooks.on_job = [this](const FileRequest& request) {
      if (const auto* open = std::get_if<FileRequest::Open>(&request.kind))
        log.add("open " + (open->path ? "[" + open->path->string() + "]" : std::string("dialog")));
      else log.add("file job");
    };
    return FileWorker::spawn(std::make_unique<ScriptedDialogs>(), std::move(hooks),
                             dir.path / "data" / "temporaries.list");
  }
  std::expected<std::filesystem::path, std::string> recovery_folder() override {
    if (no_data) return std::unexpected(std::string(engine::paths::kNoLocalDataDirectory));
    return dir.path / "data" / "recovery";
  }
  std::expected<std::filesystem::path, std::string> preferences_path() override {
    if (no_config) return std::unexpected(std::string(engine::paths::kNoSettingsDirectory));
    return dir.path / "config" / "preferences.json";
  }
  Language system_language() override { return Language::English; }
};

// Frames of `state` on `host` until `done` holds; false once `limit` has
// passed (a bound for a hang, within the test's deadline).
template <class State, class Done>
bool run_frames_until(HarnessHost& host, State& state, Done done, std::chrono::seconds limit) {
  // `done` is tested before the first frame, so a condition that holds already draws nothing. The
  // limit is looked at between frames and does not interrupt one that hangs.
  const auto end = test_support::wait_end(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    host.harness.frame([&] { state.update(host); });
    // Leaves the workers time to answer instead of drawing frames without a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

} // namespace app::test
