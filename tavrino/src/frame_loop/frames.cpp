// The frame loop: polls once a frame, one snapshot, the views drawn from it,
// and the collected intents applied once after the last kept pass.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/i18n/tr.hpp"
#include "app/platform/updates.hpp"
#include "update/ui/dialog.hpp"
#include "app/frame_loop/app.hpp"
#include "app/state/audio.hpp"
#include "app/views/authoring/editors.hpp"
#include "app/views/authoring/personal_shapes.hpp"
#include "app/views/authoring/transformation.hpp"
#include "app/views/export/dialog.hpp"
#include "app/views/panels/recommendations/harmony.hpp"
#include "app/views/phrase/comparison.hpp"
#include "app/views/shell/about.hpp"
#include "app/views/shell/settings.hpp"
#include "app/views/shell/slots.hpp"
#include "app/views/workspace.hpp"
#include "engine/infra/audio/session/model.hpp"
#include "kit/layer.hpp"

namespace app {
namespace {

// Stored in notice untranslated; status_text translates it when it is shown.
constexpr std::string_view kObsoleteReply = "An obsolete file completion was ignored";
constexpr std::string_view kHandCleared =
    "Authored hand annotations were cleared because the target or fret positions changed. Undo restores them.";
constexpr std::string_view kHandAdjusted =
    "The authored hand was adjusted for the open string or removed barre. Undo restores it.";

// Every view of the workspace, bound to this frame's view model.
workspace::Slots frame_slots(const ViewModel& model, transformation::Cache& cache, std::optional<ImTextureID> mark) {
  workspace::Slots slots = workspace::default_slots();
  shell_views::fill(slots, model);
  slots.voicing_intent = [](workspace::Frame& f) {
    authoring::show_intent(ImGui::GetCurrentContext(), f.view.editors.intent, f.document, f.input.token, f.intents);
  };
  slots.custom_tuning = [](workspace::Frame& f) {
    authoring::show_tuning(ImGui::GetCurrentContext(), f.view.editors.tuning, f.document, f.input.token, f.intents);
  };
  slots.personal_shapes = personal_shapes::slot;
  slots.hand_editor = [](workspace::Frame& f) {
    authoring::show_hand(ImGui::GetCurrentContext(), f.view.editors.hand, f.document, f.input.token, f.intents);
  };
  const ViewModel* m = &model;
  slots.phrase_comparison = [m](workspace::Frame& f) {
    if (!m->arrangement) return;
    views::phrase_comparison::show(ImGui::GetCurrentContext(),
                                   {&*m->arrangement, static_cast<PlaybackScope>(f.view.transport_scope),
                                    std::nullopt, f.view.dialog_area},
                                   f.intents);
  };
  slots.harmony = [m](workspace::Frame& f) {
    // Null pointers tell the panel that there is no page or no message, and the pending flag
    // travels separately, so a page can be absent while a request is still running.
    const views::harmony_view::ShowInputs in{&f.document, m->recommendation_page ? &*m->recommendation_page : nullptr,
                                             m->recommendation_message ? &*m->recommendation_message : nullptr,
                                             m->recommendation_pending};
    views::harmony_view::show(ImGui::GetCurrentContext(), in, f.view, f.intents);
  };
  slots.transformation = transformation::slot(cache);
  slots.export_dialog = export_view::slot();
  slots.settings = settings::slot(model);
  if (mark) slots.about = about::slot(*mark);
  return slots;
}

// A clock set before 1970 gives no value instead of wrapping to a huge unsigned number.
std::optional<std::uint64_t> unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

} // namespace

bool App::any_overlay_open(const ViewState& view) { return workspace::any_overlay_open(view); }

// run_frame has several early returns, so the update dialog is drawn out here, where it appears on
// every pass.
void App::update(Host& host) {
  run_frame(host);
  update::update_dialog::show(host.context(), kProductIdentity, kProductVersion);
}

// Runs one drawing pass. The first pass of a frame polls the workers and builds a snapshot;
// further passes draw from that same snapshot. Views edit the snapshot's copy of the view and push
// intents, and both reach the app once, after a pass that is not discarded.
void App::run_frame(Host& host) {
  ImGuiContext* ctx = host.context();
  ui_context = ctx;
  // The window may not close by itself before closing is set; run_close_sequence calls
  // host.close() once the workers have finished.
  if (host.close_requested() && !closing) host.cancel_close();
  // Polling comes before build_view_model so that results which arrived since the last frame are
  // already in what gets drawn. Repeating it on a later pass could change the data between two
  // passes of one frame.
  if (host.pass() == 0) {
    i18n::sync_window_language(ctx, view.language, system_language);
    drop_corrected_refusal();
    poll_workers();
    FrameSnapshot next;
    next.model = build_view_model();
    next.view = view;
    frame = std::move(next);
  }
  if (!frame) return;
  // The snapshot is moved out while drawing, so each return below this point has to move it back
  // into frame, or a following pass would find nothing to draw.
  FrameSnapshot snapshot = std::move(*frame);
  frame.reset();
  if (!transformation_cache) transformation_cache = std::make_shared<transformation::Cache>();
  if (snapshot.view.about_open && (!about_mark || about_mark_dark != snapshot.view.dark)) {
    // The emblem is painted in the appearance's accent.
    about_mark.reset();
    about_mark.emplace(&host, host.create_texture("about-emblem",
                                                  about::emblem_image(36, 2, about::accent(snapshot.view.dark))));
    about_mark_dark = snapshot.view.dark;
  }
  const workspace::Slots slots = frame_slots(snapshot.model, *transformation_cache,
                                             about_mark ? std::optional(about_mark->id()) : std::nullopt);
  std::vector<Intent> pushed = workspace::show(
      workspace::input_of(snapshot.model, host.close_requested(), host.dropped_files()), snapshot.view, slots);
  if (extra_views) extra_views(snapshot, pushed);
  // A pass that comes after the intents were applied still draws, but what it pushed is dropped,
  // so a click cannot take effect twice.
  if (snapshot.applied) {
    frame = std::move(snapshot);
    return;
  }
  // Intents are gathered across discarded passes without duplicates. If the first pass pushes A
  // and is discarded, and the second pushes A and B, then A and B are applied once each. Equal
  // intents pushed within one pass are merged as well.
  for (Intent& intent : pushed) {
    if (std::find(snapshot.pending_intents.begin(), snapshot.pending_intents.end(), intent) ==
        snapshot.pending_intents.end()) {
      snapshot.pending_intents.push_back(std::move(intent));
    }
  }
  // Another pass follows, so the gathered intents wait in the snapshot and neither the view nor
  // the model changes yet.
  if (kit::discard_requested(ctx)) {
    frame = std::move(snapshot);
    return;
  }
  snapshot.applied = true;
  // A dismissed open-failure notice takes its copy in the status line along.
  if (view.open_failure && !snapshot.view.open_failure && notice == view.open_failure->reason) notice.reset();
  // The edited view replaces the live one before the intents run, because dispatch and the methods
  // it reaches read view. Changes poll_workers made to view are not lost, since the snapshot was
  // copied after polling.
  view = snapshot.view;
  if (auto refused = audio->apply_settings(view.output, view.sound)) notice = std::move(*refused);

  std::vector<Intent> intents = std::move(snapshot.pending_intents);
  // The snapshot goes back into frame below and must not carry intents that have been handled.
  snapshot.pending_intents.clear();
  const bool any = !intents.empty();
  for (Intent& intent : intents) dispatch(std::move(intent), host);

  // Checked after the intents, so an edit made in this frame already counts. A new request goes
  // out when the document, query or search options differ from the last one; otherwise the panel
  // would submit the same request every frame.
  if (view.harmony_open && !closing) {
    RecommendationState::Request key{model.document(), views::harmony_view::engine_query(view.harmony_query), view.search_options};
    const auto& last = recommendations.last_request;
    const bool same = last && last->document == key.document && last->query == key.query &&
                      last->options == key.options;
    if (!same) {
      // Selection, target and candidate belong to the page being replaced, and
      // play_harmony_preview would otherwise still find a candidate to play.
      view.harmony_selection.reset();
      view.harmony_target.reset();
      view.harmony_candidate.reset();
      if (recommendations.service) recommendations.service->submit(key.document, key.query, key.options);
      recommendations.last_request = std::move(key);
      recommendations.page.reset();
      recommendations.message.reset();
      recommendations.pending = true;
    }
  } else if (!view.harmony_open && recommendations.last_request) {
    cancel_recommendations();
  }

  // The order matters when closing: the document is handed to recovery before run_close_sequence
  // may ask the recovery writer to stop.
  note_recovery();
  persist_preferences();
  if (closing) run_close_sequence(host);
  // This frame was drawn from the state before the intents, so another is needed to show their
  // effect.
  if (any) kit::request_repaint(ctx);
  // A further pass of this frame draws with the updated view, while the snapshot's model stays as
  // it was until the next frame.
  snapshot.view = view;
  frame = std::move(snapshot);
}

// Takes in what the workers have finished since the last frame, without waiting for them. The file
// worker is handled before the deferred close and before recovery outcomes, because both depend on
// pending_file_request having been cleared.
void App::poll_workers() {
  // Preferences.
  if (preferences.service) {
    const engine::PreferencesSnapshot snap = preferences.service->snapshot();
    if (snap.ready) {
      preferences.message = snap.error;
      preferences.writes_held = snap.preserved;
      // Stored preferences are applied once; later snapshots update just the message and the hold,
      // so they cannot undo changes made in the window.
      if (!preferences.loaded) {
        apply_preferences(snap.current);
        // Read back from the view instead of copied from the snapshot, because apply_preferences
        // alters some values: a sample rate of 0 becomes unset. Copying would make
        // persist_preferences see a difference and write straight away.
        preferences.applied = current_preferences();
        preferences.loaded = true;
      }
    }
  }

  // Search.
  if (search) {
    // The outcome is taken even while closing, but then it is thrown away.
    if (auto outcome = search->poll()) {
      if (!closing) {
        search_running = false;
        arrangement_running = false;
        if (auto* failed = std::get_if<engine::search::SearchOutcome::Failed>(&outcome->value)) {
          notice = failed->message;
        } else if (auto* phrase = std::get_if<engine::search::PhraseArrangement>(&outcome->value)) {
          arrangement = std::move(*phrase);
        } else if (auto* shapes = std::get_if<engine::search::ShapeSearchResult>(&outcome->value)) {
          const engine::domain::Document& now = model.document();
          if (shapes->draft) {
            // Only while the draft is still what the search was asked for.
            const bool current = searched_draft && searched_draft->shape == now.draft &&
                                 searched_draft->intent == now.draft_intent;
            if (current) {
              // Frets the draft already has are kept; the first candidate fills an empty draft
              // only. This happens before the candidates are moved into shape_candidates.
              if (!now.draft.frets) {
                if (auto filled = model.fill_draft_realization(shapes->draft->candidates.front().frets); !filled)
                  search_message = display_text(filled.error());
              }
              search_stats = SearchStats{shapes->draft->examined, shapes->draft->nodes, shapes->draft->limit_reached};
              shape_candidates = std::move(shapes->draft->candidates);
            }
          } else {
            search_message = shapes->draft.error();
          }
          for (const auto& step : shapes->step_realizations) {
            const auto& steps = model.document().steps;
            // The document may have changed while the search ran, so a step that no longer exists
            // or has gained frets is skipped. The shape and intent the search worked from are
            // passed along with the frets.
            if (step.step >= steps.size() || steps[step.step].shape.frets) continue;
            if (auto filled = model.fill_step_realization(step.step, step.shape, step.intent, step.frets); !filled)
              notice = display_text(filled.error());
          }
        }
      }
    }
  }

  // File worker.
  if (file_worker) {
    if (auto reply = file_worker->poll()) {
      // Cleared before the reply is handled, so that the decisions resolved below and the deferred
      // close no longer see a file operation under way.
      const std::optional<std::uint64_t> expected = std::exchange(pending_file_request, std::nullopt);
      const bool from_command_line = command_line_open && expected == command_line_open && reply->id == *expected;
      // The start-up open counts for one reply; a failure of a later open is reported in notice
      // alone.
      command_line_open.reset();
      if (!expected || *expected != reply->id) {
        notice = std::string(kObsoleteReply);
      } else if (auto* saved = std::get_if<FileReply::Saved>(&reply->kind)) {
        model.mark_saved(std::move(saved->document));
        project_path = saved->path;
        if (recovery) (void)recovery->note_document(model, project_path);
        // The saved document can be older than the model if editing went on during the save. The
        // model is then still dirty, and the held decision keeps waiting instead of discarding
        // those edits.
        if (!model.is_dirty()) resolve_pending_decision();
      } else if (auto* opened = std::get_if<FileReply::Opened>(&reply->kind)) {
        // With a close waiting, an opened document is dropped, since adopting it would replace the
        // work that is about to be closed.
        if (!close_waiting_for_file) {
          if (model.is_dirty()) {
            // Held until the user decides about the unsaved changes; the current document stays in
            // place meanwhile.
            pending_decision = decision::AdoptOpened{std::move(opened->document), std::move(opened->path)};
          } else {
            adopt_opened_document(opened->path, std::move(opened->document));
          }
        }
      } else if (auto* exported = std::get_if<FileReply::Exported>(&reply->kind)) {
        view.export_dialog.apply_result(std::move(exported->report));
      } else if (std::holds_alternative<FileReply::Cancelled>(reply->kind)) {
        // Cancelled and Failed replies are shared by exports, saves and opens, so job_running
        // decides whether the export dialog is told.
        if (view.export_dialog.job_running) view.export_dialog.apply_result(ExportCancelledOutcome{});
      } else if (auto* failed = std::get_if<FileReply::Failed>(&reply->kind)) {
        if (view.export_dialog.job_running) view.export_dialog.apply_result(ExportFailedOutcome{failed->message});
        notice = failed->message;
        if (from_command_line && command_line_project) {
          // Nobody may be watching the status line at start-up: the window
          // holds the reason until dismissed and the caller's terminal gets it.
          const std::string path = command_line_project->string();
          view.open_failure = OpenFailure{path, failed->message};
          const std::string reason = i18n::tr_message(Language::English, failed->message, " ");
          std::fprintf(stderr, "Tavrino could not open the project %s: %s\n", path.c_str(), reason.c_str());
          std::fflush(stderr);
        }
      }
    }
  }

  // Deferred close.
  if (close_waiting_for_file && !pending_file_request) {
    // Cleared before the retry, because begin_close sets it again if a file request is still
    // pending.
    close_waiting_for_file = false;
    if (ending_unattended) end_unattended();
    else request_close();
  }

  // Recovery refresh and first status.
  if (recovery && recovery->service()) {
    recovery->refresh_adoption();
    // The recovery panel opens by itself at most once, on the first poll that finds the scan
    // finished. Closing it afterwards is respected even if candidates remain.
    if (!recovery_scan_seen) {
      const auto status = recovery->service()->status();
      if (!status.scanning) {
        recovery_scan_seen = true;
        if (!status.candidates.empty() || !status.notices.empty()) view.recovery_open = true;
      }
    }
  }

  // Recovery outcome.
  if (!decision_pending() && !pending_file_request && !closing && recovery && recovery->service()) {
    if (auto restored = recovery->service()->take_outcome()) {
      pending_decision =
          decision::RestoreRecovered{std::move(restored->document), std::move(restored->candidate.session_id)};
      // Without unsaved changes there is nothing to ask, so the restore goes ahead at once.
      if (!model.is_dirty()) resolve_pending_decision();
    }
  }

  // Recommendations.
  if (recommendations.service) {
    if (auto outcome = recommendations.service->poll()) {
      recommendations.pending = false;
      // The outer optional says whether a reply has arrived, the inner value whether it succeeded.
      if (!*outcome) {
        recommendations.message = outcome->error();
      } else {
        recommendations.page = std::move(**outcome);
        view.harmony_selection.reset();
        const auto& entries = recommendations.page->entries;
        // Preselects the first entry that has a realization. If entries 0 and 1 have none and
        // entry 2 does, index 2 is chosen; if none has one, nothing is selected.
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (entries[i].realization) {
            view.harmony_selection = i;
            break;
          }
        }
      }
    }
  }

  // A notice the audio session raised since the last pass stays in view.
  const AudioStatus status = audio->status();
  // Compared by count and not by text, so the same notice raised twice shows up again after being
  // dismissed.
  if (status.notices != audio_notices_seen) {
    audio_notices_seen = status.notices;
    if (status.notice) view.audio_notice = status.notice;
  }

  // Audio status and the authored-hand notice.
  if (!notice) {
    if (status.message || preferences.message) {
      if (hand_notice) hand_notice_covered = true;
    } else if (hand_notice_covered) {
      hand_notice.reset();
      hand_notice_covered = false;
    }
  } else if (hand_notice) {
    hand_notice_covered = true;
  }
}

// The order of the checks is the priority: the first match hides everything below it. Recovery
// trouble comes first, then messages, then ongoing work, and Ready is what remains.
std::string App::status_text() const {
  if (recovery && recovery->service()) {
    if (recovery->shutdown_outcome().kind == engine::recovery::ShutdownOutcome::Kind::Error)
      return translate("Recovery could not finish");
    const auto status = recovery->service()->status();
    // A recovery writer that stopped without being asked is a problem to report; after
    // stop_requested the same state is a normal part of closing.
    if (status.stopped && !recovery->stop_requested()) return translate("Recovery unavailable");
    if (recovery->last_error() || !status.notices.empty()) return translate("Recovery needs attention");
  }
  const Language language = i18n::effective_language(view.language, system_language);
  if (notice) return i18n::tr_message(language, *notice, " ");
  const AudioStatus audio_status = audio->status();
  if (audio_status.message) return i18n::tr_message(language, *audio_status.message, " ");
  if (audio_status.dropout_burst)
    return kit::catalog_format::format(translate(engine::audio::kDropoutBurst),
                                       {{"count", std::to_string(*audio_status.dropout_burst)}});
  if (preferences.message) return i18n::tr_message(language, *preferences.message, " ");
  if (hand_notice) return translate(*hand_notice == HandNotice::Cleared ? kHandCleared : kHandAdjusted);
  if (closing) return translate("Closing…");
  if (!preferences.loaded) return translate("Loading preferences…");
  if (pending_file_request) return translate("Waiting for file operation…");
  if (search_running || arrangement_running) return translate("Finding playable shapes…");
  if (audio_status.opening) return translate("Opening audio output…");
  if (audio_status.playing) return translate("Playing");
  return translate("Ready");
}

// Collects what the views may read during one frame. It runs after poll_workers and before the
// intents are applied, so the views see the state at the start of the frame.
ViewModel App::build_view_model() const {
  ViewModel m;
  m.document = model.document();
  m.token = document_token;
  m.dirty = model.is_dirty();
  m.can_undo = !model.undo_stack().empty();
  m.can_redo = !model.redo_stack().empty();
  m.audio = audio->status();
  m.audio_devices = audio->devices();
  m.shape_candidates = shape_candidates;
  m.search_stats = search_stats;
  m.search_running = search_running;
  m.arrangement_running = arrangement_running;
  m.search_message = search_message;
  m.arrangement = arrangement;
  m.recommendation_page = recommendations.page;
  m.recommendation_message = recommendations.message;
  m.recommendation_pending = recommendations.pending;
  if (icon_texture) m.icon = icon_texture->id();
  m.status = status_text();
  if (hand_notice) m.hand_notice = translate(*hand_notice == HandNotice::Cleared ? kHandCleared : kHandAdjusted);
  // The recovery block stays empty without a service, which lets views tell missing recovery from
  // recovery with nothing to report.
  if (recovery && recovery->service()) {
    RecoveryBlock block;
    block.status = recovery->service()->status();
    block.now_ms = unix_now_ms();
    block.last_error = recovery->last_error();
    if (recovery->shutdown_outcome().kind == engine::recovery::ShutdownOutcome::Kind::Error)
      block.shutdown_error = recovery->shutdown_outcome().error;
    m.recovery = std::move(block);
  }
  m.decision_pending = decision_pending();
  m.file_in_flight = pending_file_request.has_value();
  m.closing = closing;
  m.preferences_loaded = preferences.loaded;
  // True from the start-up open until the first file reply is taken in, whatever its result.
  m.opening_start_project = command_line_open.has_value();
  m.preferences_message = preferences.message;
  m.writes_held = preferences.writes_held;
  m.system_language = system_language;
  return m;
}

} // namespace app
