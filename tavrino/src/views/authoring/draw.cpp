/*
 * Draws the voicing intent, tuning and hand windows with Dear ImGui. Each show function gives run
 * a body and a footer; run loads a newly opened editor, draws it against the snapshot held by its
 * target, and passes the footer clicks to finish. Widgets change only the editor's working values.
 * The document is read-only here, and edits leave through the intents vector.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/authoring/editors.hpp"
#include "app/views/chord_diagram.hpp"
#include "app/views/controls.hpp"
#include "app/views/authoring/transform_text.hpp"
#include "fret/authored/validation/checks.hpp"
#include "harmony/chord/chord.hpp"
#include "kit/components/button.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace app::authoring {
namespace {

// Settings for one window. The title and id are separate because only the title is translated, and
// width serves as both the minimum and the maximum.
struct Frame {
  std::string_view title, id, scroll_id, footer_key;
  float width;
};

// Passes the end pointer because a string_view need not be null-terminated.
void text(std::string_view s) { ImGui::TextUnformatted(s.data(), s.data() + s.size()); }

void coloured(kit::Colour colour, std::string_view s) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour.imu32());
  // The precision bounds the view, and keeping the text out of the format string lets a percent
  // sign in a translation print as itself.
  ImGui::TextWrapped("%.*s", static_cast<int>(s.size()), s.data());
  ImGui::PopStyleColor();
}

void warning(ImGuiContext* ctx, std::string_view s) { coloured(kit::Theme::current(ctx).warning, s); }
void muted(ImGuiContext* ctx, std::string_view s) { coloured(kit::Theme::current(ctx).text_muted, s); }

bool kit_button(std::string_view label, kit::ButtonStyle style, bool enabled = true) {
  kit::Button button;
  button.label = label;
  button.style = style;
  return views::gated_button(button, enabled).clicked;
}

void header(ImGuiContext* ctx, const Document& snapshot) { text(header_text(ctx, snapshot)); }

void stale_line(ImGuiContext* ctx, bool stale) {
  if (stale) warning(ctx, i18n::tr_ui(ctx, "This editor is out of date. Reload the current target before applying."));
}

// Apply, the optional reload, the extras, then Cancel.
FooterFlags footer(ImGuiContext* ctx, std::string_view apply_label, bool apply_enabled, bool reload,
                   const std::function<void()>& extras) {
  FooterFlags flags;
  flags.apply = kit_button(i18n::tr_ui(ctx, apply_label), kit::ButtonStyle::Primary, apply_enabled);
  if (reload) {
    ImGui::SameLine();
    flags.reload = kit_button(i18n::tr_ui(ctx, "Reload current target"), kit::ButtonStyle::Secondary);
  }
  if (extras) {
    // Extras continue the footer row, so SameLine comes before them. An empty function, as the
    // hand window passes, adds neither the call nor a gap.
    ImGui::SameLine();
    extras();
  }
  ImGui::SameLine();
  flags.close = kit_button(i18n::tr_ui(ctx, "Cancel"), kit::ButtonStyle::Ghost);
  return flags;
}

// Edits a byte through an int, since the drag widget works on int. The clamp comes before the
// narrowing: with a range of 1 to 6, an entered 300 becomes 6, where a bare cast would give 44.
bool drag_byte(const char* id, std::uint8_t& value, int low, int high, const char* format = "%d") {
  int v = value;
  const bool changed = views::drag_int(id, v, low, high, format);
  if (changed) value = static_cast<std::uint8_t>(std::clamp(v, low, high));
  return changed;
}

bool finger_combo(ImGuiContext* ctx, fret::Finger& finger) {
  static constexpr fret::Finger kOptions[] = {fret::Finger::Unknown, fret::Finger::Thumb, fret::Finger::Index,
                                              fret::Finger::Middle,  fret::Finger::Ring,  fret::Finger::Little};
  ImGui::SetNextItemWidth(94.0f);
  bool changed = false;
  if (ImGui::BeginCombo("##finger", finger_label(ctx, finger).c_str())) {
    for (const fret::Finger option : kOptions) {
      // Picking the entry that is already selected does not count as a change.
      if (ImGui::Selectable(finger_label(ctx, option).c_str(), option == finger) && option != finger) {
        finger = option;
        changed = true;
      }
    }
    ImGui::EndCombo();
  }
  return changed;
}

std::string state_text(ImGuiContext* ctx, fret::StringFret s) {
  // Mute and open are ruled out first, so fret() is read only for a stopped string.
  if (s.is_mute()) return std::string(i18n::tr_ui(ctx, "Muted"));
  if (s.is_open()) return std::string(i18n::tr_ui(ctx, "Open"));
  return i18n::tr_format(ctx, "Fret {number}", {{"number", std::to_string(s.fret())}});
}

// An empty editor.hand means automatic suggestions and a filled one means an authored hand; both
// radio buttons and the rest of the body work from that one optional.
void hand_body(ImGuiContext* ctx, HandEditor& editor, const Document& snapshot, bool stale) {
  header(ctx, snapshot);
  stale_line(ctx, stale);
  views::wrapped_text(i18n::tr_ui(ctx, "Automatic suggestions are separate from your authored hand. Unknown is preserved without guessing."));
  if (ImGui::RadioButton(std::string(i18n::tr_ui(ctx, "Automatic finger suggestions")).c_str(), !editor.hand))
    editor.hand.reset();
  ImGui::SameLine();
  // The button also reports a click when it is already selected. The extra test keeps such a click
  // from replacing an existing hand with a blank one.
  if (ImGui::RadioButton(std::string(i18n::tr_ui(ctx, "Authored hand")).c_str(), editor.hand.has_value()) && !editor.hand)
    editor.hand = fret::AuthoredFingering{};
  // Fingers are assigned against concrete frets, so without a shape the body ends here, and the
  // hand summary at the bottom is skipped too.
  if (!snapshot.draft.frets) {
    warning(ctx, i18n::tr_ui(ctx, "Choose a concrete shape before editing its hand."));
    return;
  }
  const fret::Frets& frets = *snapshot.draft.frets;
  const std::uint8_t limit = neck_limit(snapshot);
  const auto suggestion = suggested_hand(frets);
  // Replaces the whole hand, barres included, and switches from automatic to authored. The button
  // is disabled without a suggestion, so a click cannot clear the hand by assigning an empty
  // optional.
  if (kit_button(i18n::tr_ui(ctx, "Use suggested fingers"), kit::ButtonStyle::Secondary, suggestion.has_value()))
    editor.hand = suggestion;
  if (!suggestion) views::wrapped_text(i18n::tr_ui(ctx, "No automatic assignment is available. You can still author your own hand."));
  // Tested after the radio buttons and the suggestion button, so a hand created by either one
  // shows its fields in the same frame.
  if (editor.hand) {
    fret::AuthoredFingering& hand = *editor.hand;
    views::wrapped_text(i18n::tr_ui(ctx, "Assign fingers to sounding stops or muted strings. Prepared barres may sit below higher "
                             "stops; open strings must remain free."));
    views::wrapped_text(i18n::tr_ui(ctx, "T is thumb; 1–4 are index, middle, ring and little finger."));
    // The description column takes the room left by the others and wraps, so
    // no text is cut at a column edge.
    if (ImGui::BeginTable("authored-finger-strings", 4, ImGuiTableFlags_SizingFixedFit)) {
      ImGui::TableSetupColumn("string", ImGuiTableColumnFlags_WidthFixed);
      ImGui::TableSetupColumn("state", ImGuiTableColumnFlags_WidthFixed);
      ImGui::TableSetupColumn("role", ImGuiTableColumnFlags_WidthStretch);
      ImGui::TableSetupColumn("finger", ImGuiTableColumnFlags_WidthFixed);
      for (std::size_t i = 0; i < fret::kStringCount; ++i) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        text(i18n::tr_format(ctx, "String {number}", {{"number", std::to_string(fret::string_number(i))}}));
        ImGui::TableNextColumn();
        text(state_text(ctx, frets[i]));
        ImGui::TableNextColumn();
        views::wrapped_text(i18n::tr_ui(ctx, frets[i].is_open() ? "Open string · no finger contact"
                                                                : frets[i].is_mute() ? "Muting finger" : "Fretting finger"));
        ImGui::TableNextColumn();
        // Open strings get a dash in place of a picker, because the fingering check has an error
        // for a finger on an open string. Muted strings do get a picker: a finger may be doing the
        // muting.
        if (frets[i].is_open()) {
          text("—");
        } else {
          // Every finger picker uses the label "##finger", so the row index has to be part of the
          // ID or the pickers would collide. The name pushed before it separates these rows from
          // the barre rows, which count from 0 as well.
          ImGui::PushID("authored-string-finger");
          ImGui::PushID(static_cast<int>(i));
          finger_combo(ctx, hand.fingers[i]);
          ImGui::PopID();
          ImGui::PopID();
        }
      }
      ImGui::EndTable();
    }
    // Only the index is noted inside the loop. Erasing there would shift the later barres while
    // the row's reference and pushed IDs are still in use.
    std::optional<std::size_t> remove;
    for (std::size_t j = 0; j < hand.barres.size(); ++j) {
      fret::AuthoredBarre& barre = hand.barres[j];
      ImGui::PushID("authored-barre");
      ImGui::PushID(static_cast<int>(j));
      ImGui::BeginGroup();
      ImGui::AlignTextToFramePadding();
      text(i18n::tr_format(ctx, "Barre {number}", {{"number", std::to_string(j + 1)}}));
      ImGui::SameLine();
      ImGui::PushID("finger");
      finger_combo(ctx, barre.finger);
      ImGui::PopID();
      ImGui::SameLine();
      text(i18n::tr_ui(ctx, "Fret"));
      ImGui::SameLine();
      ImGui::SetNextItemWidth(48.0f);
      // With the capo at the last fret the limit is 0. Raising the upper bound to 1 keeps the
      // range from inverting, which std::clamp in drag_byte does not allow.
      drag_byte("##fret", barre.fret, 1, std::max<int>(limit, 1));
      ImGui::SameLine();
      text(i18n::tr_ui(ctx, "From string"));
      ImGui::SameLine();
      ImGui::SetNextItemWidth(40.0f);
      // The two ends are edited independently, so a reversed or single-string span can be entered.
      // It is reported by hand_problem below instead of being corrected here.
      drag_byte("##from", barre.from_string, 1, 6);
      ImGui::SameLine();
      text(i18n::tr_ui(ctx, "To string"));
      ImGui::SameLine();
      ImGui::SetNextItemWidth(40.0f);
      drag_byte("##to", barre.to_string, 1, 6);
      ImGui::SameLine();
      if (kit_button(i18n::tr_ui(ctx, "Remove"), kit::ButtonStyle::Danger)) remove = j;
      ImGui::EndGroup();
      // EndGroup makes the whole row the last item, so these calls return the row's rectangle. A
      // widget placed between the two would shrink the outline to that widget.
      ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                          kit::Theme::current(ctx).border.imu32(), 4.0f);
      ImGui::PopID();
      ImGui::PopID();
    }
    if (remove) hand.barres.erase(hand.barres.begin() + static_cast<std::ptrdiff_t>(*remove));
    // The button is disabled at the limit, and add_barre checks the same limit again before
    // appending.
    if (kit_button(i18n::tr_ui(ctx, "Add barre"), kit::ButtonStyle::Secondary,
                   hand.barres.size() < fret::kMaxAuthoredBarres))
      add_barre(hand);
    // Runs after every picker and the barre removal, so the message describes the hand as it
    // stands at the end of this frame.
    if (const auto problem = hand_problem(ctx, hand, frets, limit)) warning(ctx, *problem);
  }
  text(diagram::hand_summary(ctx, editor.hand));
}

// Edits the voicing intent in place. Of the snapshot it uses the capo, the draft's frets, chord
// and hand, and the pitches of the strings at the capo.
void intent_body(ImGuiContext* ctx, IntentEditor& editor, const Document& snapshot, bool stale) {
  VoicingIntent& intent = editor.intent;
  header(ctx, snapshot);
  stale_line(ctx, stale);
  views::wrapped_text(i18n::tr_ui(ctx, "Keep the sound and positions you want while exploring other voices."));
  muted(ctx, i18n::tr_ui(ctx, "Held strings may add notes outside the target harmony. Those notes remain explicit in "
                              "the realized shape."));
  // Built once for all strings. The position in this list is the meaning of a choice: 0 free, 1
  // muted, 2 open, and from 3 on the fret is the position minus 2.
  const auto options = held_options(ctx, snapshot.capo);
  const auto capo_pitches = snapshot.capo_pitches();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7.0f, 3.0f));
  if (ImGui::BeginTable("held-strings", 3)) {
    for (std::size_t i = 0; i < fret::kStringCount; ++i) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      text(i18n::tr_format(ctx, "String {number} · {pitch}",
                           {{"number", std::to_string(fret::string_number(i))}, {"pitch", i18n::note_name(capo_pitches[i])}}));
      ImGui::TableNextColumn();
      auto& held = intent.fixed[i];
      std::size_t current = 0;
      // Maps a held state to its list position: fret 5 becomes 7. Mute and open are tested before
      // fret() is read.
      if (held) current = held->is_mute() ? 1 : held->is_open() ? 2 : 2 + held->fret();
      // A held fret can lie past the end of the list when the capo leaves fewer frets. It is then
      // named directly, so the list is not read out of bounds and the held value stays visible.
      // The first three entries always exist, so this branch is reached only with a held fret.
      const std::string shown = current < options.size()
                                    ? options[current]
                                    : i18n::tr_format(ctx, "Fret {number}", {{"number", std::to_string(held->fret())}});
      ImGui::PushID("fixed");
      ImGui::PushID(static_cast<int>(i));
      ImGui::SetNextItemWidth(110.0f);
      if (ImGui::BeginCombo("##held", shown.c_str())) {
        for (std::size_t k = 0; k < options.size(); ++k) {
          // The inverse of the mapping above: position 7 stores fret 5. A new entry in
          // held_options has to be matched in both places.
          if (ImGui::Selectable(options[k].c_str(), k == current)) {
            if (k == 0) held.reset();
            else if (k == 1) held = fret::StringFret::mute();
            else if (k == 2) held = fret::StringFret::open();
            else held = fret::StringFret::at(static_cast<std::uint8_t>(k - 2));
          }
        }
        ImGui::EndCombo();
      }
      ImGui::TableNextColumn();
      // Copies this string's state from the draft, mute and open included, so it needs a draft
      // with concrete frets.
      if (snapshot.draft.frets && kit_button(i18n::tr_ui(ctx, "Keep current"), kit::ButtonStyle::Ghost))
        held = (*snapshot.draft.frets)[i];
      ImGui::PopID();
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();

  views::pitch_class_picker(i18n::tr_ui(ctx, "Melody"), "melody-target", intent.top);
  ImGui::SameLine();
  // The checkbox has no stored state of its own; it mirrors whether an exact MIDI note is present.
  bool exact = intent.top_midi.has_value();
  if (ImGui::Checkbox(std::string(i18n::tr_ui(ctx, "Exact octave")).c_str(), &exact))
    set_exact_octave(intent, exact, snapshot);
  if (intent.top_midi) {
    ImGui::SameLine();
    // Octaves follow the convention where MIDI 60 is C4: note 64 gives 64 / 12 - 1 = 4.
    int octave = *intent.top_midi / 12 - 1;
    ImGui::SetNextItemWidth(60.0f);
    views::drag_int("##top-octave", octave, 1, 8);
    // Runs every frame while an exact note is set, not only after a drag. That is how a melody
    // note chosen in the picker above reaches the exact pitch, and how an empty melody note is
    // filled in again.
    settle_exact_octave(intent, octave);
  }

  views::pitch_class_picker(i18n::tr_ui(ctx, "Bass"), "bass-target", intent.bass);
  ImGui::SameLine();
  std::string format = "%d";
  // The translated words become part of a printf format, so each percent sign is doubled to be
  // printed and not read as a conversion.
  for (const char c : i18n::tr_ui(ctx, " sounding strings minimum")) {
    format += c;
    if (c == '%') format += '%';
  }
  ImGui::SetNextItemWidth(200.0f);
  drag_byte("##min-strings", intent.min_strings, 1, 6, format.c_str());

  if (snapshot.draft.chord) {
    // A chord name that does not parse simply leaves out the checkboxes; omissions already stored
    // are untouched.
    if (const auto chord = harmony::Chord::parse(*snapshot.draft.chord)) {
      ImGui::AlignTextToFramePadding();
      text(i18n::tr_ui(ctx, "Omit from harmony:"));
      const int root = chord->root().value();
      for (const harmony::PitchClass tone : chord->tones()) {
        // Omissions are stored as semitones above the root, not as note names. Adding 12 keeps the
        // remainder from going negative: root 9 (A) and tone 4 (E) give 4 - 9 + 12 = 7, the fifth.
        const auto interval = static_cast<std::uint8_t>((tone.value() - root + 12) % 12);
        std::string label(tone.name());
        if (interval == 0) label += i18n::tr_ui(ctx, " (root)");
        // Only the perfect fifth is labelled; a diminished fifth has interval 6 and shows its note
        // name alone.
        if (interval == 7) label += i18n::tr_ui(ctx, " (fifth)");
        // A ticked box means the tone is left out, so it reflects membership in the omitted list.
        bool checked = std::find(intent.omitted_intervals.begin(), intent.omitted_intervals.end(), interval) !=
                       intent.omitted_intervals.end();
        ImGui::SameLine();
        ImGui::PushID("omit");
        ImGui::PushID(interval);
        if (ImGui::Checkbox(label.c_str(), &checked)) toggle_omitted(intent, interval, checked);
        ImGui::PopID();
        ImGui::PopID();
      }
    }
  }
  if (snapshot.draft.authored_fingering)
    views::wrapped_text(i18n::tr_ui(ctx, "Authored hands stay with unchanged fret positions. Revoiced shapes return to automatic "
                             "suggestions."));
  ImGui::Checkbox(std::string(i18n::tr_ui(ctx, "Allow muted strings inside the shape")).c_str(), &intent.allow_inner_mutes);
  ImGui::Checkbox(std::string(i18n::tr_ui(ctx, "Keep this shape during phrase arranging")).c_str(), &intent.keep_shape);
  // Refers to the last item drawn, the keep-shape checkbox, so nothing may be drawn between the
  // two.
  if (ImGui::IsItemHovered()) {
    const std::string_view hover = i18n::tr_ui(ctx, "Keep these exact fret positions when changing harmony or arranging "
                                                    "voices. Conflicting targets are refused; direct fret edits remain "
                                                    "available.");
    ImGui::SetTooltip("%.*s", static_cast<int>(hover.size()), hover.data());
  }
}

// Splits each string's MIDI pitch into a note and an octave for editing, then joins them again
// with tuning_pitch.
void tuning_body(ImGuiContext* ctx, TuningEditor& editor, const Document& snapshot, bool stale) {
  header(ctx, snapshot);
  text(i18n::tr_format(ctx, "Capo for this edit: {capo}", {{"capo", std::to_string(snapshot.capo)}}));
  stale_line(ctx, stale);
  views::wrapped_text(i18n::tr_ui(ctx, "Set each string's note and octave. Unisons and reentrant tunings are preserved."));
  std::string octave_format;
  // Escaped like the string-count format in intent_body, but here the words come before the
  // number.
  for (const char c : i18n::tr_ui(ctx, "Octave ")) {
    octave_format += c;
    if (c == '%') octave_format += '%';
  }
  octave_format += "%d";
  if (ImGui::BeginTable("tuning-pitches", 4)) {
    for (std::size_t i = 0; i < fret::kStringCount; ++i) {
      std::uint8_t& pitch = editor.pitches[i];
      // Pitch 40 splits into pitch class 4 (E) and octave 40 / 12 - 1 = 2.
      int pc = pitch % 12;
      int octave = pitch / 12 - 1;
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      text(i18n::tr_format(ctx, "String {number}", {{"number", std::to_string(fret::string_number(i))}}));
      ImGui::TableNextColumn();
      ImGui::PushID("tuning-note");
      ImGui::PushID(static_cast<int>(i));
      ImGui::SetNextItemWidth(65.0f);
      const std::string current(harmony::PitchClass::from_semitones(pc).name());
      if (ImGui::BeginCombo("##note", current.c_str())) {
        for (int option = 0; option < 12; ++option) {
          const std::string name(harmony::PitchClass::from_semitones(option).name());
          if (ImGui::Selectable(name.c_str(), option == pc)) pc = option;
        }
        ImGui::EndCombo();
      }
      ImGui::TableNextColumn();
      ImGui::SetNextItemWidth(90.0f);
      // Octave 7 is allowed with all twelve notes, so a pitch up to 107 (B7) can be entered. The
      // upper limit of C7 is enforced by tuning_valid, which shows the warning and disables Apply.
      views::drag_int("##octave", octave, 1, 7, octave_format);
      ImGui::PopID();
      ImGui::PopID();
      // Written back on every frame. Without an edit the sum returns the same number: class 4 and
      // octave 2 give 24 + 4 + 12 = 40.
      pitch = tuning_pitch(pc, octave);
      ImGui::TableNextColumn();
      text(i18n::note_name(pitch));
    }
    ImGui::EndTable();
  }
  if (!tuning_valid(editor.pitches)) warning(ctx, i18n::tr_ui(ctx, "Choose open-string pitches from C1 through C7."));
  views::wrapped_text(i18n::tr_ui(ctx, "Authored fingerings keep their fret positions. Other named harmonies are revoiced. "
                           "Conflicts with kept shapes or voice targets must be resolved first."));
  bool any_hand = snapshot.draft.authored_fingering.has_value();
  // The hand notice covers the sequence as well: a hand on one step is enough, even if the draft
  // has none.
  for (const auto& step : snapshot.steps) any_hand = any_hand || step.shape.authored_fingering.has_value();
  if (any_hand)
    views::wrapped_text(i18n::tr_ui(ctx, "Authored hands stay with unchanged fret positions. Revoiced shapes return to automatic "
                             "suggestions."));
}

// The frame shared by all three windows. Body draws the scrolling fields, Footer returns the
// button flags, and the editor type selects the matching finish overload.
template <typename Editor, typename Body, typename Footer>
void run(ImGuiContext* ctx, Editor& editor, const Frame& frame, const Document& document, const TokenRef& session,
         std::vector<Intent>& intents, Body body, Footer make_footer) {
  if (!editor.open) return;
  // An open editor without a target is loaded and nothing is drawn until the next frame, so
  // everything below can rely on a target.
  if (!editor.target) {
    editor.load(document, session);
    return;
  }
  // Held as a local copy because finish can reload the editor, which gives it a new target.
  const AuthoringTarget target = *editor.target;
  // Worked out once before drawing, so the body's warning and the footer's Apply button agree
  // within a frame.
  const bool stale = is_stale(editor.force_stale, target, document, session);
  const Document& snapshot = *target.snapshot;
  const ImVec2 display = ImGui::GetIO().DisplaySize;

  // ImGui takes the window's identity from the part starting at "###", so a change of language
  // alters the title without making it a different window.
  const std::string title = std::string(i18n::tr_ui(ctx, frame.title)) + "###" + std::string(frame.id);
  // Equal minimum and maximum widths pin the width, while the height follows the content through
  // the auto-resize flag.
  ImGui::SetNextWindowSizeConstraints(ImVec2(frame.width, 0.0f), ImVec2(frame.width, FLT_MAX));
  bool still_open = true;
  FooterFlags flags;
  if (ImGui::Begin(title.c_str(), &still_open, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
    const std::string scroll(frame.scroll_id);
    // Only the fields scroll. The footer is drawn after EndChild, so its buttons stay in view when
    // the fields exceed the height limit.
    ImGui::BeginChild(scroll.c_str(), ImVec2(0.0f, std::max(64.0f, scroll_max_height(display.y))), false);
    body(editor, snapshot, stale);
    ImGui::EndChild();
    ImGui::Separator();
    ImGui::BeginGroup();
    flags = make_footer(editor, snapshot, stale, reload_offered(stale, snapshot, document));
    ImGui::EndGroup();
    // Stores the footer's screen rectangle under footer_key. It has to follow EndGroup directly,
    // since it reads the rectangle of the last item.
    kit::memory(ctx).insert_temp(kit::id_of(frame.footer_key), ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
  }
  // End must match Begin even when Begin returns false, as it does for a collapsed window.
  ImGui::End();
  // Called outside the Begin branch, and after End, so the editor's open state is updated even in
  // a frame where no fields were drawn.
  finish(editor, still_open, flags, document, session, intents);
}

} // namespace

void show_intent(ImGuiContext* ctx, IntentEditor& editor, const Document& document, const TokenRef& session,
                 std::vector<Intent>& intents) {
  run(ctx, editor, Frame{"Voicing intent", "voicing-intent", "intent-fields", "intent-footer-rect", 540.0f}, document,
      session, intents, [&](IntentEditor& e, const Document& snap, bool stale) { intent_body(ctx, e, snap, stale); },
      [&](IntentEditor& e, const Document&, bool stale, bool reload) {
        // Apply depends only on the target being current. Reset changes the editor's working
        // intent and still needs Apply to take effect.
        return footer(ctx, "Apply intent", !stale, reload, [&] {
          if (kit_button(i18n::tr_ui(ctx, "Reset intent"), kit::ButtonStyle::Secondary)) e.intent = default_intent();
        });
      });
}

void show_tuning(ImGuiContext* ctx, TuningEditor& editor, const Document& document, const TokenRef& session,
                 std::vector<Intent>& intents) {
  run(ctx, editor, Frame{"Custom tuning", "custom-tuning", "tuning-fields", "tuning-footer-rect", 430.0f}, document,
      session, intents, [&](TuningEditor& e, const Document& snap, bool stale) { tuning_body(ctx, e, snap, stale); },
      [&](TuningEditor& e, const Document&, bool stale, bool reload) {
        // Apply needs both a current target and all six pitches in range, so an edit that shows
        // the range warning cannot be submitted.
        return footer(ctx, "Apply tuning", !stale && tuning_valid(e.pitches), reload, [&] {
          // The tuning's own name, never translated.
          if (kit_button("E Standard", kit::ButtonStyle::Secondary)) e.pitches = e_standard();
        });
      });
}

void show_hand(ImGuiContext* ctx, HandEditor& editor, const Document& document, const TokenRef& session,
               std::vector<Intent>& intents) {
  // This window's width follows the display, unlike the fixed widths of the other two.
  const float width = hand_window_width(ImGui::GetIO().DisplaySize.x);
  run(ctx, editor, Frame{"Hand / fingers", "authored-hand-editor", "hand-fields", "hand-footer-rect", width}, document,
      session, intents, [&](HandEditor& e, const Document& snap, bool stale) { hand_body(ctx, e, snap, stale); },
      [&](HandEditor& e, const Document& snap, bool stale, bool reload) {
        return footer(ctx, "Apply hand", hand_apply_enabled(snap, e.hand, stale), reload, {});
      });
}

// The between callback is drawn after the tuning window and before the hand window; an empty one
// is skipped. All three editors may append to the same intents vector, in this order.
void show(ImGuiContext* ctx, AuthoringEditors& editors, const Document& document, const TokenRef& session,
          std::vector<Intent>& intents, const std::function<void()>& between) {
  show_intent(ctx, editors.intent, document, session, intents);
  show_tuning(ctx, editors.tuning, document, session, intents);
  if (between) between();
  show_hand(ctx, editors.hand, document, session, intents);
}

} // namespace app::authoring
