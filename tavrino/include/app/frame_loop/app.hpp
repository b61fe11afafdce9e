#pragma once
// The application state that the toolkit owns and drives once per frame:
// the document and its history, every worker's handle, the view state, the
// status texts and the bookkeeping of requests in flight. Fields are declared
// in teardown order.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/i18n/language.hpp"
#include "app/platform/host.hpp"
#include "app/state/audio.hpp"
#include "app/state/file_worker.hpp"
#include "app/state/intent.hpp"
#include "app/state/services.hpp"
#include "app/state/view_model.hpp"
#include "app/state/view_state.hpp"
#include "engine/domain/model/history.hpp"
#include "engine/infra/recovery/state.hpp"
#include "engine/service/preferences/service.hpp"
#include "engine/service/recommendations/records.hpp"
#include "engine/service/search/arrangement.hpp"
#include "engine/service/search/candidate.hpp"

namespace app {

namespace transformation {
struct Cache;
}

struct FrameSnapshot {
  ViewModel model;
  ViewState view;
  std::vector<Intent> pending_intents;
  bool applied = false;
};

// The one action held back because it would lose unsaved changes.
namespace decision {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct NewDocument {
  friend bool operator==(const NewDocument&, const NewDocument&) = default;
};
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
struct AdoptOpened {
  engine::domain::Document document;
  std::filesystem::path path;
  friend bool operator==(const AdoptOpened&, const AdoptOpened&) = default;
};
struct RestoreRecovered {
  engine::domain::Document document;
  std::string session;
  friend bool operator==(const RestoreRecovered&, const RestoreRecovered&) = default;
};
} // namespace decision
using PendingDecision =
    std::variant<decision::None, decision::RestoreRecovered, decision::NewDocument, decision::Close, decision::AdoptOpened>;
enum class HandNotice : std::uint8_t { Cleared, Adjusted };


// What a shape search was last asked for.
struct SearchDraft {
  engine::domain::Shape shape;
  engine::domain::VoicingIntent intent;
};

// A texture registered with the host, released with it.
class HostTexture {
public:
  HostTexture(Host* host, ImTextureID id) : host_(host), id_(id) {}
  HostTexture(HostTexture&& other) noexcept : host_(std::exchange(other.host_, nullptr)), id_(other.id_) {}
  HostTexture& operator=(HostTexture&&) = delete;
  ~HostTexture() {
    if (host_ != nullptr) host_->destroy_texture(id_);
  }
  ImTextureID id() const noexcept { return id_; }

private:
  Host* host_;
  ImTextureID id_;
};

struct RecommendationState {
  struct Request {
    engine::domain::Document document;
    engine::RecommendationQuery query;
    engine::SearchOptions options;
  };
  std::optional<Request> last_request;
  std::optional<engine::RecommendationPage> page;
  std::optional<std::string> message;
  bool pending = false;
  std::unique_ptr<RecommendationPort> service;
};

struct PreferenceState {
  engine::AppPreferences applied{};
  std::optional<std::string> message;
  std::unique_ptr<engine::PreferencesService> service;
  bool loaded = true;
  bool writes_held = false;
};

struct App {
  std::optional<FrameSnapshot> frame;
  ViewState view = ViewState::create();
  engine::domain::Model model;
  std::shared_ptr<const DocumentToken> document_token = std::make_shared<const DocumentToken>();
  std::unique_ptr<SearchPort> search;
  std::vector<engine::search::Candidate> shape_candidates;
  std::optional<std::string> search_message;
  std::unique_ptr<AudioSession> audio;
  std::optional<std::string> notice;
  // The refusal of an edit while it is the notice, and the chord text it
  // refused (if any): it goes once the document changes or that text is
  // corrected, so it never outlives the state it describes.
  std::optional<std::string> edit_refusal;
  std::optional<std::string> refused_chord_text;
  std::unique_ptr<FileWorker> file_worker;
  std::optional<std::filesystem::path> project_path;
  PendingDecision pending_decision = decision::None{};
  std::optional<HostTexture> icon_texture;
  std::optional<engine::search::PhraseArrangement> arrangement;
  std::optional<engine::recovery::RecoveryState> recovery;
  RecommendationState recommendations;
  PreferenceState preferences;

  std::optional<std::uint64_t> pending_file_request;
  // The open of the project named on the command line, while it is pending.
  std::optional<std::uint64_t> command_line_open;
  std::optional<std::filesystem::path> command_line_project;
  std::optional<SearchStats> search_stats;
  std::optional<HandNotice> hand_notice;
  bool hand_notice_covered = false;
  bool search_running = false;
  bool arrangement_running = false;
  bool closing = false;
  bool close_waiting_for_file = false;
  // The program was asked to end from outside the window (end_unattended).
  bool ending_unattended = false;
  Language system_language = Language::English;
  std::uint64_t file_request_count = 0;
  // The audio session's notices already taken into the view.
  std::uint64_t audio_notices_seen = 0;
  std::optional<SearchDraft> searched_draft;
  // The looping preference the running or delivered arrangement was asked with.
  bool arrangement_looping = false;
  // The shape transformation dialog's preview between frames.
  std::shared_ptr<transformation::Cache> transformation_cache;
  // The About dialog's emblem, painted for the appearance it was made in.
  std::optional<HostTexture> about_mark;
  bool about_mark_dark = true;
  // Drawn after the workspace in every pass, with the pass's intent list.
  std::function<void(FrameSnapshot&, std::vector<Intent>&)> extra_views;
  // Whether the recovery service's first scan was seen to end.
  bool recovery_scan_seen = false;
  // The window's toolkit context (its UI memory holds the active language).
  ImGuiContext* ui_context = nullptr;

  App() = default;
  // Releases the fields in their declared order; the file worker's release
  // dismisses an open dialog and joins the thread.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The default state with the workers started and the first shape search asked for.
  static std::unique_ptr<App> start_services(ServiceFactory& services);
  // The whole start-up: fonts, services, icon, repaint hooks, recovery,
  // language, preferences and the command line's project. Never fails.
  static std::unique_ptr<App> create(Host& host, ServiceFactory& services,
                                     std::optional<std::filesystem::path> project);

  // One frame: `run_frame`, then the updater's hook.
  void update(Host& host);
  // One layout pass of the frame.
  void run_frame(Host& host);
  // Folds what the workers published into the state (first pass only).
  void poll_workers();
  // The status line in the frame's language.
  std::string status_text() const;
  ViewModel build_view_model() const;
  // The frame loop's handling of one intent: its own intents, then the gate.
  void dispatch(Intent intent, Host& host);
  void apply_intent(Intent intent);
  // Drops the notice of a refused edit once its chord text was corrected.
  void drop_corrected_refusal();

  void request_search();
  void cancel_recommendations();
  // The text in the application's language (the preference, else the system's).
  std::string translate(std::string_view text) const;
  // True when the file worker accepted the request.
  bool send_file_request(FileRequest request);
  // save false: an Open through the dialog.
  void start_save(bool save, bool save_as);
  void open_project_path(const std::filesystem::path& path);
  // Hands the current document to recovery.
  void note_recovery();

  // Any dialog or editor of the workspace that takes the window's input.
  static bool any_overlay_open(const ViewState& view);
  bool decision_pending() const { return !std::holds_alternative<decision::None>(pending_decision); }
  void keep_shape_in_view(const fret::Frets& frets);
  void play(PlaybackScope scope, std::uint64_t step, PlayStyle style);
  void play_harmony_preview(const engine::domain::Document* candidate, PlayStyle style);
  void play_harmony_candidate(const engine::domain::Document& candidate);
  struct ComparisonPlay {
    engine::domain::Document document;
    bool looping = false;
  };
  std::expected<ComparisonPlay, std::string> comparison_document(bool proposed) const;
  void apply_string_action(const AuthoringTarget& target, std::size_t string,
                           std::optional<engine::domain::StringAction> action,
                           std::optional<engine::domain::StringAction> return_action);
  void apply_preferences(const engine::AppPreferences& preferences);
  void reset_preferences();
  void persist_preferences();
  // The preferences as the application holds them now.
  engine::AppPreferences current_preferences() const;
  void close_now();

  void resolve_pending_decision();
  void adopt_opened_document(const std::filesystem::path& path, engine::domain::Document document);
  void request_close();
  // What every close does first: the hand's notice goes and the
  // preferences are kept; with a file request under way the close waits for
  // it (false), else a recovery offer is declined and any decision dropped.
  bool begin_close();
  // The program is asked to end from outside the window (a logout, a
  // shutdown, an interrupt from the terminal), where nobody may answer a
  // prompt: unsaved changes are left to recovery, which keeps this run's
  // session for the next start to offer as after a crash, and the window
  // closes without asking. A dialog that is up is dismissed; a save or an
  // open under way is waited for, an export stopped. Only when recovery is
  // not running, so that nothing would keep the changes, is the user asked
  // as a close asks.
  void end_unattended();
  void decline_recovery_offer();
  // One run of the close sequence; true once the window was told to close.
  bool run_close_sequence(Host& host);

private:
  std::uint64_t recovery_revision() const;
};

} // namespace app
