// The intent handler: the frame loop's own intents, the gate, and the edits,
// requests and dialog changes of every other intent.
#include <algorithm>

#include "app/frame_loop/app.hpp"
#include "app/views/progression/chord_entry.hpp"
#include "base/overloaded.hpp"

namespace app {
namespace {

using engine::domain::Document;
namespace in = intent;

// `clear_stale_text` compares the notice with this text, so it is stored untranslated; a
// translated copy would not be recognised and would stay on screen.
constexpr std::string_view kStale = "The authoring target changed; reopen or reload the editor before applying.";
constexpr std::string_view kStepChanged = "The selected step changed. Select it again before modifying its chord.";
constexpr std::string_view kChordEntryChanged = "The chord entry changed. Choose a bass again.";
constexpr std::string_view kShapeMissing = "Personal shape is missing";
constexpr std::string_view kStepMissing = "The selected step no longer exists";

// False for the six project and export intents, after which an earlier hand notice stays gone. For
// the others `apply_intent` may put it back when nothing changed.
bool keeps_notice(const Intent& i) {
  return !(std::holds_alternative<in::OpenProjectPath>(i) || std::holds_alternative<in::StartExport>(i) ||
           std::holds_alternative<in::SaveProject>(i) || std::holds_alternative<in::SaveProjectAs>(i) ||
           std::holds_alternative<in::OpenProject>(i) || std::holds_alternative<in::NewProject>(i));
}

// Intents after which `apply_intent` looks for fingerings lost through changed frets. A new intent
// that can replace frets belongs here, or such a loss goes unreported. SetStringState is left out
// because its handler sets its own hand notice.
bool checks_hands(const Intent& i) {
  return std::holds_alternative<in::ApplyHarmonyRecommendation>(i) ||
         std::holds_alternative<in::ApplyTransformPreview>(i) || std::holds_alternative<in::EnterChord>(i) ||
         std::holds_alternative<in::SetStepChord>(i) || std::holds_alternative<in::SetShapeFrets>(i) ||
         std::holds_alternative<in::PinString>(i) || std::holds_alternative<in::SetDraftIntent>(i) ||
         std::holds_alternative<in::ApplyVoicingIntentEditor>(i) || std::holds_alternative<in::ChooseBass>(i) ||
         std::holds_alternative<in::SetTuning>(i) || std::holds_alternative<in::SetCustomTuning>(i) ||
         std::holds_alternative<in::ApplyTuningEditor>(i) || std::holds_alternative<in::ApplyArrangement>(i);
}

// Different string states; a shape without frets differs unless both have none.
bool cells_differ(const std::optional<fret::Frets>& a, const std::optional<fret::Frets>& b) {
  if (!a && !b) return false;
  return !a || !b || *a != *b;
}

// True only when the fingering vanished together with a change of frets. A fingering removed while
// the frets stay equal gives false, so clearing a hand on purpose is not reported as a loss.
bool hand_dropped(const engine::domain::Shape& before, const engine::domain::Shape& after) {
  return before.authored_fingering && !after.authored_fingering && cells_differ(before.frets, after.frets);
}

// `fret` counts for kind 2 only: kind 2 with fret 5 gives a position at fret 5, while kind 0 with
// fret 5 is still a mute. Kinds from 3 up give no position.
std::optional<fret::StringFret> position_of(std::uint8_t kind, std::uint8_t fret) {
  switch (kind) {
  case 0: return fret::StringFret::mute();
  case 1: return fret::StringFret::open();
  case 2: return fret::StringFret::at(fret);
  default: return std::nullopt;
  }
}

// Unlike `position_of`, this has no empty result: each kind other than 0 and 1 becomes Fret, so
// kind 7 reads as 2 does.
fret::StringState state_of(std::uint8_t kind) {
  return kind == 0 ? fret::StringState::Mute : kind == 1 ? fret::StringState::Open : fret::StringState::Fret;
}

} // namespace

// Sorts intents into those that must work while the gate is shut (closing, decisions, recovery,
// cancelling a file operation) and the rest. A lambda for an exact type wins over the generic one,
// so an intent without its own lambda falls through to `apply_intent`, and only with the gate
// open.
void App::dispatch(Intent intent, Host& host) {
  // Read once before the visit, so a handler that changes the pending decision or `closing` does
  // not alter the gate for its own intent.
  const bool gate_open = !decision_pending() && !closing && preferences.loaded;
  std::visit(
      base::Overloaded{
          [&](in::RequestClose&) { request_close(); },
          [&](in::CancelPendingDecision&) {
            decline_recovery_offer();
            pending_decision = decision::None{};
          },
          [&](in::DiscardChanges&) {
            // Does nothing while a file request is pending. Otherwise the document is noted and
            // then marked as discarded before the decision is resolved, because resolving may
            // replace the document.
            if (pending_file_request) return;
            note_recovery();
            if (recovery) recovery->note_discarded();
            resolve_pending_decision();
          },
          [&](in::ReviewRecovery&) {
            if (!recovery || !recovery->service()) return;
            if (auto sent = recovery->service()->send(engine::recovery::RescanRequest{}); !sent)
              recovery->set_last_error(std::move(sent.error()));
          },
          [&](in::RestoreRecoverySession& r) {
            // Tests nearly the gate's conditions but not `preferences.loaded`, so a session can be
            // restored before the preferences arrive. A pending file request blocks it as well.
            if (!recovery || !recovery->service() || decision_pending() || pending_file_request || closing) return;
            if (auto sent = recovery->service()->send_review_request(r.session); !sent)
              recovery->set_last_error(std::move(sent.error()));
          },
          [&](in::DismissRecoverySession& r) {
            if (!recovery || !recovery->service() || decision_pending() || pending_file_request || closing) return;
            // The pending dismissal is cleared only once the request was sent; after a failure it
            // stays, so the user can try again.
            if (auto sent = recovery->service()->send_session_request(r.session); sent) view.pending_dismissal.reset();
            else recovery->set_last_error(std::move(sent.error()));
          },
          [&](in::KeepOpenAfterRecoveryError&) {
            // Applies only when the recovery shutdown ended in an error. A successful restart
            // clears `closing`, which lets the gate open again, and starts a new shape search.
            if (!recovery || recovery->shutdown_outcome().kind != engine::recovery::ShutdownOutcome::Kind::Error)
              return;
            if (auto restarted = recovery->restart(); restarted) {
              closing = false;
              ending_unattended = false;
              request_search();
            }
          },
          [&](in::CloseDespiteRecoveryError&) {
            if (!recovery || recovery->shutdown_outcome().kind != engine::recovery::ShutdownOutcome::Kind::Error)
              return;
            recovery->acknowledge_shutdown_error();
          },
          [&](in::CancelFileOperation&) {
            if (file_worker && pending_file_request) file_worker->cancel_active();
          },
          [&](in::SetStringAction& a) {
            // Passes the string action and leaves the return action empty; SetReturnAction does
            // the reverse through the same function.
            if (gate_open) apply_string_action(a.target, a.string, a.action, std::nullopt);
          },
          [&](in::SetReturnAction& a) {
            if (gate_open) apply_string_action(a.target, a.string, std::nullopt, a.action);
          },
          [&](in::SaveProject&) {
            // A save must also work while a decision is pending, for instance to answer the
            // unsaved-changes prompt, although the gate is then shut. It goes straight to
            // `start_save` and skips the bookkeeping of `apply_intent`.
            if (decision_pending()) {
              if (!closing && preferences.loaded) start_save(true, false);
            } else if (gate_open) {
              apply_intent(in::SaveProject{});
            }
          },
          [&](auto& other) {
            if (gate_open) apply_intent(std::move(other));
          },
      },
      intent);
  (void)host;
}

// Runs one intent in three phases: copy the document, token and notices; let the matching handler
// edit the model; then compare the document with the copy. The last phase settles the hand notice,
// the remembered refusal, the open editors, the harmony picks and a running arrangement, so
// handlers need not do this themselves.
void App::apply_intent(Intent intent) {
  // A full copy, since the model edits its document in place and the later comparisons need the
  // old state.
  const Document before = model.document();
  const TokenRef held_token = document_token;
  const std::optional<HandNotice> remembered = hand_notice;
  const bool remembered_covered = hand_notice_covered;
  // Cleared before the handler runs, so a notice present afterwards was set by this intent; the
  // old one is put back near the end if nothing changed.
  hand_notice.reset();
  hand_notice_covered = false;
  const bool keep = keeps_notice(intent);
  const bool hand_check = checks_hands(intent);
  const std::optional<std::string> notice_before = notice;
  bool edit_refused = false;
  // The symbol typed for this intent, empty for intents without one. It is kept beside a refusal
  // so `drop_corrected_refusal` can tell when the entry was corrected.
  std::optional<std::string> chord_text;

  auto stop = [&] { audio->stop_playback(); };
  auto refresh = [&] { request_search(); };
  auto in_view = [&] {
    if (const auto& frets = model.document().draft.frets) keep_shape_in_view(*frets);
  };
  // Returns true on success, despite its name, so callers leave with `if (!fail(...)) return;`. An
  // error becomes the notice and marks the edit as refused, which the final phase turns into
  // `edit_refusal`.
  auto fail = [&](const auto& result) {
    if (!result) {
      notice = display_text(result.error());
      edit_refused = true;
    }
    return result.has_value();
  };
  // Compares whole documents, so entering a chord that leaves the document as it was neither stops
  // playback nor starts a search.
  auto changed = [&] { return !(model.document() == before); };
  // The editor must be open, not forced stale, loaded with this very target,
  // and the target must still match the document.
  auto stale = [&](auto& slot, const AuthoringTarget& target) {
    const bool ok = slot.open && !slot.force_stale && slot.target && slot.target->same_target(target) &&
                    target.matches(model.document(), document_token);
    if (!ok) notice = std::string(kStale);
    return !ok;
  };
  auto clear_stale_text = [&] {
    if (notice == kStale) notice.reset();
  };

  // A `return` inside a handler leaves only that lambda; the checks after the visit still run for
  // it.
  std::visit(
      base::Overloaded{
          [&](in::SearchShapes&) { refresh(); },
          [&](in::RefreshAudioDevices&) {
            if (auto refused = audio->refresh_devices()) notice = std::move(*refused);
          },
          [&](in::ResetPreferences&) { reset_preferences(); },
          [&](in::OpenProjectPath& o) { open_project_path(o.path); },
          [&](in::OpenVoicingIntentEditor&) {
            view.editors.intent.load(model.document(), document_token);
          },
          [&](in::OpenHandEditor&) {
            view.editors.hand.load(model.document(), document_token);
          },
          [&](in::OpenContextualHarmony&) { view.harmony_open = true; },
          [&](in::OpenShapeTransformation&) { view.transformation_open = true; },
          [&](in::OpenExportDialog&) {
            ExportDialog& dialog = view.export_dialog;
            if (!dialog.job_running) {
              // The export sound follows the main sound until it was customised. While a job runs,
              // the dialog's options are left alone.
              if (!view.export_sound_customised) view.export_sound = view.sound;
              dialog.options.sound = view.export_sound;
            }
            dialog.open_for(model.document());
          },
          [&](in::StartExport& e) {
            if (pending_file_request) return;
            note_recovery();
            FileRequest request{FileRequest::Export{std::move(e.document), std::move(e.options),
                                                    translate("Practice export"), std::move(e.destination)},
                                recovery_revision(), project_path};
            if (send_file_request(std::move(request))) {
              view.export_dialog.reset();
              return;
            }
            // The document and options were moved into the request, so the dialog is told of the
            // failure with the notice that `send_file_request` left, or a general text when there
            // is none.
            view.export_dialog.apply_result(
                ExportFailedOutcome{notice ? *notice : translate(kExportNotStarted)});
          },
          [&](in::PreviewExport& p) {
            // The first reason wins: a busy file service or export, then a format other than Wav
            // and Midi, then whatever the audio side reports. An empty refusal passed to the
            // dialog means the preview was accepted.
            std::optional<std::string> refusal;
            if (pending_file_request || view.export_dialog.job_running) refusal = std::string(kPreviewWhileBusy);
            else if (p.options.format != ExportFormat::Wav && p.options.format != ExportFormat::Midi)
              refusal = std::string(kPreviewFormats);
            else refusal = audio->preview(p.document, p.options);
            view.export_dialog.set_preview_outcome(p.options, refusal);
          },
          [&](in::ApplyHarmonyRecommendation& r) {
            // The mode is capped at 3 before the cast, so a value such as 9 becomes 3 and does not
            // turn into an arbitrary enumerator.
            auto done = model.apply_harmony_recommendation(
                r.document, static_cast<engine::domain::PlacementMode>(std::min<std::uint64_t>(r.mode, 3)),
                static_cast<std::size_t>(r.position), r.shape, r.intent);
            if (!done) {
              // The refusal appears both in the recommendations and as the notice, and the harmony
              // view stays open. `edit_refused` is not set, so a later edit does not withdraw this
              // notice by itself.
              recommendations.message = display_text(done.error());
              notice = display_text(done.error());
              return;
            }
            stop();
            view.harmony_open = false;
            cancel_recommendations();
            refresh();
            in_view();
          },
          [&](in::PlayHarmonyCandidate& p) { play_harmony_candidate(p.candidate); },
          [&](in::ApplyTransformPreview& t) {
            if (!fail(model.apply_transform_preview(t.preview))) return;
            stop();
            view.transformation_open = false;
            refresh();
            in_view();
          },
          [&](in::EnterChord& e) {
            chord_text = e.symbol;
            if (!fail(model.enter_chord(e.symbol))) return;
            if (changed()) {
              stop();
              refresh();
            }
          },
          [&](in::SetStepChord& e) {
            // The target was taken when the view was drawn. If its cells no longer match, the
            // symbol would land on a different step, so nothing is applied.
            if (!e.target.matches_cells(model.document(), document_token)) {
              notice = translate(kStepChanged);
              return;
            }
            chord_text = e.symbol;
            if (!fail(model.set_step_chord(e.symbol))) return;
            if (changed()) {
              stop();
              refresh();
            }
          },
          [&](in::SelectDraft&) {
            if (!fail(model.select_current())) return;
            if (changed()) {
              stop();
              refresh();
            }
          },
          [&](in::SetShapeFrets& f) {
            if (!fail(model.choose_candidate(f.frets))) return;
            stop();
            // Uses the frets the model actually stored and falls back to the requested ones. No
            // search is requested here, so the shapes already found stay available for another
            // pick.
            keep_shape_in_view(model.document().draft.frets.value_or(f.frets));
          },
          [&](in::SetStringState& s) {
            auto edit = model.set_string_state(s.string, state_of(s.kind), s.fret);
            if (!edit) {
              notice = display_text(edit.error());
              edit_refused = true;
              return;
            }
            stop();
            // The edit succeeded but had to release fingers or barres, so the hand is reported as
            // adjusted and not as cleared.
            if (!edit->released_strings.empty() || !edit->removed_barres.empty()) {
              hand_notice = HandNotice::Adjusted;
              hand_notice_covered = false;
            }
            refresh();
            // Single-string audition of the clicked string.
            const Document& now = model.document();
            // The string index is tested here before it is used to index the frets below.
            if (!view.auto_audition || !now.draft.frets || s.string >= fret::kStringCount) return;
            const fret::StringFret clicked = (*now.draft.frets)[s.string];
            if (!clicked.sounds()) return;
            // Works on a separate document, so the project is not touched. The new shape carries
            // the clicked string, and the empty intent keeps the draft's own voicing intent out of
            // the sound.
            Document one = now.select_draft();
            fret::Frets frets{};
            frets[s.string] = clicked;
            one.draft = engine::domain::Shape{std::nullopt, frets, std::nullopt};
            one.draft_intent = engine::domain::VoicingIntent{};
            if (auto refused = audio->audition(one, false, PlayStyle::Together, false)) notice = std::move(*refused);
          },
          [&](in::PinString& p) {
            if (!fail(model.pin_string(p.string, position_of(p.kind, p.fret)))) return;
            stop();
            refresh();
          },
          [&](in::SetDraftIntent& d) {
            if (!fail(model.set_draft_intent(d.intent))) return;
            stop();
            refresh();
          },
          [&](in::ApplyVoicingIntentEditor& a) {
            // The order matters: a stale editor is refused before the model is touched, and a
            // refused edit leaves the editor open with the user's input. It closes only after
            // success.
            if (stale(view.editors.intent, a.target)) return;
            if (!fail(model.set_draft_intent(a.intent))) return;
            clear_stale_text();
            stop();
            view.editors.intent.open = false;
            refresh();
          },
          [&](in::ApplyHandEditor& a) {
            if (stale(view.editors.hand, a.target)) return;
            const Document current = model.document();
            if (!fail(model.apply_hand_editor(current, a.hand))) return;
            clear_stale_text();
            view.editors.hand.open = false;
          },
          [&](in::ChooseBass& b) {
            if (!b.target.matches_cells(model.document(), document_token)) {
              notice = translate(b.step ? kStepChanged : kChordEntryChanged);
              return;
            }
            std::optional<harmony::PitchClass> bass;
            // Values from 12 up mean no bass: 7 selects pitch class 7, while 12 leaves `bass`
            // empty and so clears the choice.
            if (b.bass < 12) bass = harmony::PitchClass::from_semitones(b.bass);
            bool ok = false;
            // For a step the bass goes into a copy of the draft intent, which keeps its other
            // fields. Without a step it becomes the bass target of the chord entry.
            if (b.step) {
              engine::domain::VoicingIntent intent = model.document().draft_intent;
              intent.bass = bass;
              ok = fail(model.set_draft_intent(intent));
            } else {
              ok = fail(model.set_bass_target(bass));
            }
            if (ok && changed()) {
              stop();
              refresh();
            }
          },
          [&](in::SetKey& k) {
            // The key affects the search but playback goes on, unlike a change of tuning.
            auto done = model.commit_app_edit([&](Document& d) { d.key = k.key; });
            if (fail(done)) refresh();
          },
          [&](in::SetTuning& t) {
            if (!fail(model.set_tuning(t.name, std::nullopt, t.capo))) return;
            stop();
            // The strings or capo changed, so the shown fret window goes back to its start.
            view.stage_first_fret = 1;
            refresh();
          },
          [&](in::SetCustomTuning& t) {
            if (!fail(model.set_custom_tuning(t.pitches, t.capo))) return;
            stop();
            view.stage_first_fret = 1;
            refresh();
          },
          [&](in::ApplyTuningEditor& t) {
            if (stale(view.editors.tuning, t.target)) return;
            // The strings already sound these pitches over this capo: applying
            // them changes nothing, so the project stays as it is.
            const auto& current = model.document();
            if (current.open_pitches() == t.pitches && current.capo == t.target.snapshot->capo) {
              clear_stale_text();
              view.editors.tuning.open = false;
              return;
            }
            if (!fail(model.set_custom_tuning(t.pitches, t.target.snapshot->capo))) return;
            clear_stale_text();
            stop();
            view.editors.tuning.open = false;
            view.stage_first_fret = 1;
            refresh();
          },
          [&](in::SavePersonalShape& s) {
            // The typed name stays in the field until the library took the shape.
            if (auto saved = model.save_personal_shape(s.name); !saved) notice = display_text(saved.error());
            else view.personal_shape_name.clear();
          },
          [&](in::RecallPersonalShape& r) {
            if (!fail(model.recall_personal_shape(r.id, r.mode == 1))) return;
            stop();
            refresh();
            in_view();
          },
          [&](in::DeletePersonalShape& d) {
            const auto& library = model.document().library;
            const bool present = std::any_of(library.begin(), library.end(),
                                             [&](const engine::domain::SavedShape& s) { return s.id == d.id; });
            if (!present) {
              notice = std::string(kShapeMissing);
              return;
            }
            model.delete_personal_shape(d.id);
          },
          [&](in::AddStep&) {
            if (!fail(model.add_chord_step())) return;
            stop();
            refresh();
          },
          [&](in::SelectStep& s) {
            // `select_step` gives no result to test, so the range is checked here. With four
            // steps, index 3 is the last one accepted and 4 gives the notice.
            if (s.index >= model.document().steps.size()) {
              notice = std::string(kStepMissing);
              return;
            }
            model.select_step(s.index);
            refresh();
            in_view();
          },
          [&](in::DeleteSelectedStep&) {
            if (!fail(model.delete_selected_step())) return;
            stop();
            refresh();
          },
          [&](in::DuplicateSelectedStep&) { (void)fail(model.duplicate_selected_step()); },
          [&](in::MoveSelectedStep& m) {
            if (fail(model.move_selected_step(m.offset))) stop();
          },
          [&](in::ArrangePhrase&) {
            if (search) {
              // The loop setting picks the job. It is also kept in `arrangement_looping`, because
              // the user may switch looping while the arrangement is still being worked out.
              const auto job = view.looping ? engine::search::SearchJob{1} : engine::search::SearchJob{0};
              search->submit(model.document(), view.search_options, job);
            }
            arrangement_looping = view.looping;
            // The arrangement goes to the same search service as shape searches, so the flags
            // swap: shape search off, arrangement on.
            search_running = false;
            arrangement_running = true;
            arrangement.reset();
            notice.reset();
          },
          [&](in::CancelSearch&) {
            stop();
            if (search) search->cancel();
            arrangement_running = false;
            arrangement.reset();
          },
          [&](in::ApplyArrangement&) {
            if (!arrangement) return;
            // Taken out of the member before it is applied, so the result is used up even when the
            // model refuses it and cannot be applied twice.
            const engine::search::PhraseArrangement taken = std::move(*arrangement);
            arrangement.reset();
            if (!fail(model.apply_arrangement(taken.before, taken.after))) return;
            stop();
            refresh();
          },
          [&](in::PlayArrangementComparison& p) {
            // Builds the chosen side only to learn whether it exists; `play` receives just the
            // scope. On failure the transport scope stays as it was.
            if (auto side = comparison_document(p.side == 1); !side) {
              notice = std::move(side.error());
              return;
            }
            // Scope 5 is the proposed side and 4 the current one, stored so the transport row
            // shows what is playing. The style is capped at 2 before its cast, so 7 plays as 2.
            view.transport_scope = p.side == 1 ? 5 : 4;
            play(p.side == 1 ? PlaybackScope::ProposedArrangement : PlaybackScope::CurrentArrangement, 0,
                 static_cast<PlayStyle>(std::min<std::uint8_t>(view.transport_style, 2)));
          },
          [&](in::Undo&) {
            stop();
            model.undo();
            refresh();
          },
          [&](in::Redo&) {
            stop();
            model.redo();
            refresh();
          },
          [&](in::SetTempo& t) {
            stop();
            (void)fail(model.commit_app_edit([&](Document& d) { d.bpm = t.bpm; }));
          },
          [&](in::SetStepBeats& b) {
            stop();
            (void)fail(model.set_selected_step_beats(b.beats));
          },
          [&](in::Play& p) { play(p.scope, p.step, p.style); },
          [&](in::StopPlayback&) { stop(); },
          [&](in::SaveProject&) { start_save(true, false); },
          [&](in::SaveProjectAs&) { start_save(true, true); },
          [&](in::OpenProject&) { start_save(false, false); },
          [&](in::NewProject&) {
            if (pending_file_request) return;
            // A new project goes through the pending decision. With unsaved changes it stays
            // pending, which shuts the gate until the user answers; a document without changes
            // resolves at once.
            pending_decision = decision::NewDocument{};
            if (!model.is_dirty()) resolve_pending_decision();
          },
          [&](auto&) {},
      },
      intent);

  const Document& after = model.document();
  if (hand_check) {
    bool dropped = false;
    // Steps are compared by index, which only makes sense while their number is the same. After an
    // insertion or removal, index 2 could be another step and give a false report.
    if (before.steps.size() == after.steps.size()) {
      for (std::size_t i = 0; i < after.steps.size() && !dropped; ++i)
        dropped = hand_dropped(before.steps[i].shape, after.steps[i].shape);
    }
    // The draft is compared only when no step was selected before or after, since with a cursor it
    // may show a step's shape.
    if (!dropped && !before.cursor && !after.cursor) dropped = hand_dropped(before.draft, after.draft);
    if (dropped) {
      hand_notice = HandNotice::Cleared;
      hand_notice_covered = false;
    }
  }
  // Puts the earlier hand notice back when the intent changed neither document nor token and set
  // no notice of its own. Opening an editor therefore does not wipe it, while an export does.
  if (keep && document_token == held_token && after == before && !hand_notice) {
    hand_notice = remembered;
    hand_notice_covered = remembered_covered;
  }
  if (edit_refused && notice) {
    // Remembers the refusal so it can be withdrawn later. If another edit then changes the
    // document while this same text still stands, the branch below clears the notice.
    edit_refusal = notice;
    refused_chord_text = chord_text;
  } else if (edit_refusal && notice == edit_refusal && notice == notice_before && !(after == before)) {
    // The refused edit's state has been replaced by another edit.
    notice.reset();
  }
  // Keeps the remembered refusal tied to the visible notice: once the notice was cleared or
  // replaced, the refusal and its chord text go too. Otherwise a later notice with equal text
  // could be taken for the old refusal.
  if (notice != edit_refusal) {
    edit_refusal.reset();
    refused_chord_text.reset();
  }
  view.editors.note_document_change(before, after, document_token != held_token);
  if (!(after == before)) {
    // The target and candidate were picked for the old document, so they go together with the
    // recommendations.
    view.harmony_target.reset();
    view.harmony_candidate.reset();
    cancel_recommendations();
    // A handler that called `request_search` has already cleared this flag, so no second search
    // starts. It is still true only when the handler did not search; the running arrangement then
    // belongs to the old document and a shape search replaces it.
    const bool arranging = arrangement_running;
    arrangement.reset();
    if (arranging) request_search();
  }
}

// Withdraws a refused chord's notice once the user edits the entry, without waiting for a new
// edit. It acts only while the notice is still that refusal and a chord text was kept with it;
// other notices stay.
void App::drop_corrected_refusal() {
  if (!edit_refusal || notice != edit_refusal || !refused_chord_text) return;
  // Both texts are trimmed first, so a difference that trimming removes does not count as a
  // correction. After a refused "Cmj", typing "Cmaj7" clears the notice.
  if (chord_entry::trimmed(view.chord_entry_text) == chord_entry::trimmed(*refused_chord_text)) return;
  notice.reset();
  edit_refusal.reset();
  refused_chord_text.reset();
}

} // namespace app
