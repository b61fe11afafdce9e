/*
 * Works out what the fretboard stage shows: the visible fret window, canvas height, colours,
 * descriptive texts, menu entries and the range of cards in view. The functions read a document or
 * plain numbers and return values, and the ImGui context is only passed on for translation. Menu
 * entries carry their intent as data, so building a menu changes nothing. Strings are indexed from
 * 0 to 5, and the string texts show them as 6 down to 1. Fret numbers count from the capo, so the
 * window functions share the limit of 24 frets less the capo.
 */
#include <algorithm>
#include <cmath>

#include "app/i18n/labels.hpp"
#include "app/i18n/performance.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/stage.hpp"
#include "app/views/authoring/transform_text.hpp"
#include "harmony/chord/chord.hpp"

namespace app::stage {

using engine::domain::StringAction;

std::uint8_t fret_count(float width) { return width >= 1000.0f ? 12 : 8; }

// A stored 0 means no choice yet and gives fret 1. Other values are capped so that a full window
// still fits: with capo 2 and 12 frets the last start is 25 - 2 - 12 = 11, which shows frets 11 to
// 22 above the capo.
std::uint8_t first_fret(std::uint8_t stored, std::uint8_t capo, std::uint8_t frets) {
  if (stored == 0) return 1;
  const int last_full = std::max(1, 25 - int(capo) - int(frets));
  return static_cast<std::uint8_t>(std::min(int(stored), last_full));
}

// Moves back one whole window and stops at fret 1, so 5 with 8 frets gives 1. The arithmetic is
// done in int so that the difference may go below zero before it is clamped.
std::uint8_t page_back(std::uint8_t first, std::uint8_t frets) {
  return static_cast<std::uint8_t>(std::max(1, int(first) - int(frets)));
}

// Uses the same last start as first_fret, so the final move may be shorter than a window: from 9
// with 12 frets and no capo it goes to 13, not 21. At the end it returns the same start again.
std::uint8_t page_forward(std::uint8_t first, std::uint8_t frets, std::uint8_t capo) {
  return static_cast<std::uint8_t>(std::min(int(first) + int(frets), std::max(1, 25 - int(capo) - int(frets))));
}

// Outside compact mode a further 264 is set aside before clamping. Available 700, header 40 and
// spacing 8 leave 388, which is capped at 380. The floor of 202 holds even when less space is
// available.
float canvas_height(float available_height, float header_height, float item_spacing, bool compact) {
  const float h = available_height - header_height - item_spacing - (compact ? 0.0f : 264.0f);
  return std::min(compact ? 300.0f : 380.0f, std::max(202.0f, h));
}

// Both lists are filled by position, so their order must match the palette's field order, and a
// new colour has to be added at the same place in each.
StagePalette StagePalette::of(bool dark) {
  using kit::Colour;
  if (dark)
    return {Colour::hex(0x271C17), Colour::hex(0x34251E), Colour::hex(0x1C1410), Colour::hex(0xD4C6AE),
            Colour::hex(0xECE1CC), Colour::hex(0x868B96), Colour::hex(0xC6CCD6), Colour::hex(0xD6D2C6),
            Colour::hex(0xC6A272), Colour::hex(0xD6DCE6), Colour::hex(0x45BCAE), Colour::hex(0xF2B64C),
            Colour::hex(0x70AEF5), Colour::hex(0xB294FA), Colour::hex(0x0C1014)};
  return {Colour::hex(0x483228), Colour::hex(0x583E32), Colour::hex(0x36251D), Colour::hex(0xE4D8C2),
          Colour::hex(0xF6EFE0), Colour::hex(0xA4A8B0), Colour::hex(0xE0E4EA), Colour::hex(0xE6E2D8),
          Colour::hex(0xD6B280), Colour::hex(0xE8ECF2), Colour::hex(0x149488), Colour::hex(0xD68A16),
          Colour::hex(0x347CD4), Colour::hex(0x885EE2), Colour::hex(0xFFFFFF)};
}

kit::Colour StagePalette::interval_colour(std::uint8_t root_pc, std::uint8_t pitch_class) const {
  // A root of 12 or more means there is no usable root, and every note then gets the root colour.
  if (root_pc >= 12) return root;
  // Adding 12 keeps the difference from going negative: root 9 with pitch class 0 gives 3, a
  // third. Minor and major thirds share a colour, while only the interval of 7 counts as a fifth.
  switch ((pitch_class + 12 - root_pc) % 12) {
  case 0: return root;
  case 3:
  case 4: return third;
  case 7: return fifth;
  default: return other;
  }
}


// Returns nothing when no string is held, no interval is omitted and no melody note is set, so the
// caller can leave the line out.
std::optional<std::string> intent_summary(ImGuiContext* ctx, const engine::domain::Document& doc) {
  const auto& intent = doc.draft_intent;
  const auto held = std::count_if(intent.fixed.begin(), intent.fixed.end(), [](const auto& f) { return f.has_value(); });
  if (held == 0 && intent.omitted_intervals.empty() && !intent.top && !intent.top_midi) return std::nullopt;
  std::string melody;
  // An exact melody pitch takes precedence over a pitch class, and with neither the melody is
  // shown as free.
  if (intent.top_midi) melody = i18n::note_name(*intent.top_midi);
  else if (intent.top) melody = std::string(intent.top->name());
  else melody = std::string(i18n::tr_ui(ctx, "free"));
  const std::string omissions =
      i18n::omission_list(ctx, doc.draft.chord.value_or(std::string()), intent.omitted_intervals);
  const std::string count = std::to_string(held);
  return i18n::tr_format(ctx, "{held} held strings · melody {melody} · omit {omissions}",
                         {{"held", count}, {"melody", melody}, {"omissions", omissions}});
}

namespace {

// Returns the English text, which callers pass through tr_ui. Repluck is the default case here and
// in action_meaning.
const char* action_name(StringAction a) {
  switch (a) {
  case StringAction::Tie: return "Tie";
  case StringAction::Choke: return "Choke";
  default: return "Repluck";
  }
}

const char* action_meaning(StringAction a) {
  switch (a) {
  case StringAction::Tie:
    return "Continue the previous physical string without a new attack or boundary release. Natural decay continues.";
  case StringAction::Choke: return "Damp this physical string at the step start and suppress its strokes for this step.";
  default: return "Use the selected style's original strokes on this string.";
  }
}

std::string str(std::string_view v) { return std::string(v); }

} // namespace

std::string describe_string_performance(ImGuiContext* ctx, const engine::domain::Document& doc, std::size_t s) {
  const StringAction action = doc.draft_performance[s];
  std::string pitch;
  // The pitch stays empty both without a fretted draft and on a silent string, and the same
  // fallback text then covers the two cases.
  if (doc.draft.frets) {
    const auto pitches = doc.shape_pitches(*doc.draft.frets);
    if (pitches[s]) pitch = i18n::note_name(*pitches[s]);
  }
  if (pitch.empty()) pitch = str(i18n::tr_ui(ctx, "No sounding source"));
  // Index 0 is shown as string 6 and index 5 as string 1.
  const std::string number = std::to_string(6 - s);
  return i18n::tr_format(ctx,
                         "String {string}: {mode} · {pitch}\n{meaning}\nRight-click the string name to edit performance.",
                         {{"string", number},
                          {"mode", i18n::tr_ui(ctx, action_name(action))},
                          {"pitch", pitch},
                          {"meaning", i18n::tr_ui(ctx, action_meaning(action))}});
}

// Builds the menu for one string from the snapshot held in its target, not from the live document.
// Asks to be closed when no menu is open, when it belongs to another string or when the snapshot
// is gone.
StringMenuModel string_menu(ImGuiContext* ctx, const ViewState& view, std::size_t s,
                            const engine::domain::Document& doc, const TokenRef& token) {
  StringMenuModel m;
  if (!view.string_menu || view.string_menu->string != s || !view.string_menu->target.snapshot) {
    m.close = true;
    return m;
  }
  const auto& menu = *view.string_menu;
  // Once the live document no longer matches the target, the entries remain visible but are
  // disabled, because their intents refer to the snapshot.
  m.stale = menu.stale || !menu.target.matches_cells(doc, token);
  const engine::domain::Document& snap = *menu.target.snapshot;
  const auto& hold = snap.draft_intent.fixed[s];
  const bool held_open = hold && hold->is_open();
  // The second value of PinString selects the action: 0 keeps the string muted, 1 keeps it open, 2
  // keeps the fret given as third value, and 3 releases the hold. fret_menu uses the same codes.
  m.hold = {str(i18n::tr_ui(ctx, held_open ? "Release held string" : "Keep this string open")), !m.stale, false,
            std::nullopt, intent::PinString{s, std::uint8_t(held_open ? 3 : 1), 0}};
  m.mute = {str(i18n::tr_ui(ctx, "Keep this string muted")), !m.stale, false, std::nullopt,
            intent::PinString{s, 0, 0}};
  m.heading = i18n::tr_format(ctx, "String {string} performance", {{"string", std::to_string(6 - s)}});
  for (StringAction a : {StringAction::Repluck, StringAction::Tie, StringAction::Choke}) {
    MenuEntry e{str(i18n::tr_ui(ctx, action_name(a))), !m.stale, snap.draft_performance[s] == a, std::nullopt,
                intent::SetStringAction{s, menu.target, a}};
    // A trial run on the snapshot: the resulting document is discarded, and only a failure
    // matters, which disables the entry and supplies its explanation.
    if (auto preview = snap.with_string_action(s, a); !preview) {
      e.enabled = false;
      e.explanation = i18n::explain_performance_issue(ctx, preview.error());
    }
    m.actions.push_back(std::move(e));
  }
  // Without steps there is nothing to return to, so the entry is left out entirely.
  if (!snap.steps.empty()) {
    const bool tied = snap.wrap_ties[s];
    MenuEntry e{str(i18n::tr_ui(ctx, tied ? "Release this return tie (Repluck)" : "Tie this string across returns…")),
                !m.stale, false, std::nullopt,
                intent::SetReturnAction{s, menu.target, tied ? StringAction::Repluck : StringAction::Tie}};
    // Tries the opposite of the present state, matching the intent above, which releases an
    // existing tie or adds a missing one.
    if (auto preview = snap.with_return_action(s, !tied); !preview) {
      e.enabled = false;
      e.explanation = i18n::explain_performance_issue(ctx, preview.error());
    }
    m.return_tie = std::move(e);
  }
  return m;
}

std::vector<MenuEntry> fret_menu(ImGuiContext* ctx, const engine::domain::Document& doc, std::size_t s,
                                 std::uint8_t n) {
  std::vector<MenuEntry> out;
  const auto& hold = doc.draft_intent.fixed[s];
  // Release is offered only when the string is held at exactly this fret. If it is held at another
  // one, the entry offers to keep the clicked fret instead.
  if (hold && *hold == fret::StringFret::at(n))
    out.push_back({str(i18n::tr_ui(ctx, "Release held string")), true, false, std::nullopt, intent::PinString{s, 3, 0}});
  else
    out.push_back({str(i18n::tr_ui(ctx, "Keep this fret")), true, false, std::nullopt, intent::PinString{s, 2, n}});
  out.push_back({str(i18n::tr_ui(ctx, "Keep this string muted")), true, false, std::nullopt, intent::PinString{s, 0, 0}});
  return out;
}

// Gathers the header's chip, tones, badge, status and toggles. A chord symbol that can't be parsed
// leaves the tones and the badge unset, while the remaining fields are still filled.
HeaderModel header(ImGuiContext* ctx, const engine::domain::Document& doc, bool compact) {
  HeaderModel m;
  const auto& draft = doc.draft;
  m.chip = draft.chord && draft.frets ? doc.shape_chord_label(*draft.chord, *draft.frets)
                                      : i18n::shape_label(ctx, doc, draft);
  m.chip_height = compact ? 24 : 28;
  if (draft.chord) {
    if (auto chord = harmony::Chord::parse(*draft.chord)) {
      if (!compact) {
        // With a fretted shape this lists the pitch classes that really sound, each once and in
        // string order. Without one it falls back to the tones of the chord symbol.
        std::vector<std::uint8_t> pcs;
        if (draft.frets) {
          const auto open = doc.capo_pitch_classes();
          for (std::size_t s = 0; s < 6; ++s) {
            const auto& f = (*draft.frets)[s];
            if (!f.sounds()) continue;
            // The open pitch class already includes the capo, so only the fret is added: 11 at
            // fret 3 gives 14, which wraps to 2.
            const std::uint8_t pc = static_cast<std::uint8_t>((open[s].value() + f.fret()) % 12);
            if (std::find(pcs.begin(), pcs.end(), pc) == pcs.end()) pcs.push_back(pc);
          }
        } else {
          for (auto pc : chord->tones()) pcs.push_back(pc.value());
        }
        std::string tones;
        for (std::size_t i = 0; i < pcs.size(); ++i) {
          if (i) tones += " · ";
          tones += harmony::PitchClass(static_cast<harmony::PitchClass::Value>(pcs[i])).name();
        }
        m.tones = tones;
      }
      if (!chord->is_diatonic_in(doc.key))
        m.badge = str(i18n::tr_ui(ctx, compact ? "outside key" : "Contains notes outside the selected key"));
    }
  }
  // A cursor means an existing step is being modified, and its zero-based index is shown plus one.
  // Without it the draft is a new chord.
  m.status = doc.cursor ? i18n::tr_format(ctx, "Modify step {step}", {{"step", std::to_string(*doc.cursor + 1)}})
                        : str(i18n::tr_ui(ctx, "New chord · not added"));
  m.new_chord_selected = !doc.cursor;
  const auto& in = doc.draft_intent;
  m.voicing_intent_selected = std::any_of(in.fixed.begin(), in.fixed.end(), [](const auto& f) { return f.has_value(); }) ||
                              in.top || in.top_midi || in.bass || !in.omitted_intervals.empty();
  m.hand_enabled = draft.frets.has_value();
  m.keep_shape = in.keep_shape;
  return m;
}

// The intent carries the complete draft intent, so it starts from a copy. Sending only the flag
// would lose held strings, melody and omissions.
intent::SetDraftIntent keep_shape_intent(const engine::domain::Document& doc, bool value) {
  intent::SetDraftIntent out{doc.draft_intent};
  out.intent.keep_shape = value;
  return out;
}

// The last fret shown stops at the end of the neck: from 9 with 12 frets and capo 5 the window
// would reach 20, but the label ends at 19.
std::string window_label(ImGuiContext* ctx, std::uint8_t first, std::uint8_t frets, std::uint8_t capo) {
  const int last = std::min(int(first) + int(frets) - 1, 24 - int(capo));
  return i18n::tr_format(ctx, "Frets {first}–{last} · open strings always available",
                         {{"first", std::to_string(first)}, {"last", std::to_string(last)}});
}

std::string shape_stats(ImGuiContext* ctx, const fret::Frets& frets) {
  // The starting values lie outside the fret range, so the first fretted string replaces both, and
  // a highest value still at -1 means none was fretted. Open strings don't widen the span: frets 3
  // and 5 with open strings give 2.
  int opens = 0, muted = 0, lo = 99, hi = -1;
  for (const auto& f : frets) {
    if (f.is_open()) ++opens;
    else if (f.is_mute()) ++muted;
    else {
      lo = std::min(lo, int(f.fret()));
      hi = std::max(hi, int(f.fret()));
    }
  }
  const int span = hi < 0 ? 0 : hi - lo;
  return i18n::tr_format(ctx, "{opens} open · {muted} muted · {span} fret span",
                         {{"opens", std::to_string(opens)}, {"muted", std::to_string(muted)}, {"span", std::to_string(span)}});
}

std::string sounding_notes(const engine::domain::Document& doc, const fret::Frets& frets) {
  const auto pitches = doc.shape_pitches(frets);
  std::string out;
  for (std::size_t s = 0; s < 6; ++s) {
    if (s) out += "  ";
    out += pitches[s] ? i18n::note_name(*pitches[s]) : "×";
  }
  return out;
}

std::span<const WindowChoice> window_choices() {
  // Static storage keeps the returned span valid after the call. The row starting at 0 is the
  // whole neck, which window_choice_text recognises by that same 0.
  static constexpr WindowChoice choices[] = {{"Whole neck", 0, 24},   {"Open position", 1, 5}, {"Frets 5–9", 5, 9},
                                             {"Frets 9–13", 9, 13},  {"Frets 12–17", 12, 17}, {"Frets 17–24", 17, 24}};
  return choices;
}

std::string window_choice_text(ImGuiContext* ctx, const engine::SearchOptions& o) {
  if (o.first == 0) return str(i18n::tr_ui(ctx, "Whole neck"));
  return i18n::tr_format(ctx, "Hand at {first}–{last}", {{"first", std::to_string(o.first)}, {"last", std::to_string(o.last)}});
}

std::string card_hover(ImGuiContext* ctx, const engine::search::Candidate& c) {
  std::string notes;
  for (std::size_t k = 0; k < c.pitch_classes.size(); ++k) {
    if (k) notes += " · ";
    notes += c.pitch_classes[k].name();
  }
  std::string hover = std::string(i18n::difficulty_label(ctx, c.tier)) + " · " + notes;
  if (c.barre)
    hover += "\n" + i18n::tr_format(ctx, "Barre: fret {fret}, strings {from}–{to}",
                                    {{"fret", std::to_string(c.barre->fret)},
                                     {"from", std::to_string(c.barre->from_string)},
                                     {"to", std::to_string(c.barre->to_string)}});
  return hover;
}

// Finds which cards fall between two scroll offsets, given the distance from one card to the next.
// Offsets 250 to 600 with a distance of 100 and 20 cards give first 2, end 7 (exclusive) and a
// leading gap of 200. No cards or a distance that isn't positive gives the default result, which
// also avoids dividing by zero.
VisibleCards visible_cards(float a, float b, float pitch, std::size_t count) {
  VisibleCards v;
  if (count == 0 || pitch <= 0) return v;
  const double first = std::max(0.0, std::floor(double(a) / pitch));
  // One extra card is included past the lower edge, but never more than exist.
  const double end = std::min(double(count), std::ceil(double(b) / pitch) + 1.0);
  // Raised to zero before the cast, because converting a negative double to an unsigned type is
  // undefined.
  v.end = static_cast<std::size_t>(std::max(0.0, end));
  // When scrolled past the last card, first is pulled back to end, so the range is empty and not
  // reversed.
  v.first = std::min(static_cast<std::size_t>(first), v.end);
  // The gap stands in for the skipped cards and is rounded to the nearest 1/32.
  v.leading_gap = static_cast<float>(std::round(double(v.first) * pitch * 32.0) / 32.0);
  return v;
}

} // namespace app::stage
