/*
 * Turns a page of harmony recommendations and the panel's view state into labels, flags, colours
 * and ready-made intents, without drawing anything. A page carries the document and query it was
 * computed from, and page_is_current compares both with the live ones before actions or previews
 * are allowed. placement_of reduces the page's target to replace, start or insert, and the
 * wording, warnings and action row all branch on that result. The selection is an optional index
 * into the page's entries, so readers go through selected_entry or panel_entry, which turn a
 * missing or outdated index into null. Three functions change the view state:
 * reset_on_query_change, take_page and click_card.
 */
#include "app/views/panels/recommendations/harmony.hpp"

#include <string_view>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/authoring/transform_text.hpp"

namespace app::views::harmony_view {

namespace domain = engine::domain;
using kit::catalog_format::Argument;

namespace {

std::string num(std::uint64_t value) { return std::to_string(value); }

// Two absent shapes count as equal, while an absent and a present one do not. Fret numbers are
// compared only on fretted strings, since for the others a matching state is enough.
bool same_frets(const std::optional<fret::Frets>& a, const std::optional<fret::Frets>& b) {
  if (!a || !b) return !a && !b;
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    const fret::StringFret x = (*a)[s], y = (*b)[s];
    if (x.state() != y.state()) return false;
    if (x.is_fret() && x.fret() != y.fret()) return false;
  }
  return true;
}

} // namespace

std::string pitch_class_list(std::span<const harmony::PitchClass> classes) {
  if (classes.empty()) return "—";
  std::string out;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (i > 0) out += " · ";
    out += classes[i].name();
  }
  return out;
}

// Zero takes a plus sign too: 3 gives "+3", 0 gives "+0" and -2 gives "-2". A missing value
// becomes a dash, so it can't be read as no movement.
std::string signed_text(std::optional<std::int16_t> value) {
  if (!value) return "—";
  return (*value < 0 ? std::string() : std::string("+")) + std::to_string(*value);
}


// Sketch and candidate endpoints carry a 0 that endpoint_label never reads. Previous and Next
// leave the switch together, because both are real steps identified by role.step.
ConnectionEndpoint endpoint_of(const engine::PhraseRole& role) {
  switch (role.kind) {
  case engine::PhraseRole::Draft:
    return {ConnectionEndpoint::Kind::Sketch, 0};
  case engine::PhraseRole::Target:
    return {ConnectionEndpoint::Kind::Candidate, 0};
  case engine::PhraseRole::Previous:
  case engine::PhraseRole::Next:
    break;
  }
  return {ConnectionEndpoint::Kind::Step, role.step};
}

// The stored step number is zero-based, so an endpoint with number 0 reads "step 1".
std::string endpoint_label(ImGuiContext* ctx, ConnectionEndpoint endpoint) {
  switch (endpoint.kind) {
  case ConnectionEndpoint::Kind::Sketch:
    return std::string(i18n::tr_ui(ctx, "sketch"));
  case ConnectionEndpoint::Kind::Candidate:
    return std::string(i18n::tr_ui(ctx, "candidate"));
  case ConnectionEndpoint::Kind::Step:
    break;
  }
  return i18n::tr_format(ctx, "step {number}", {Argument("number", num(endpoint.number + 1))});
}

// Translates the panel's query into the engine's form. page_is_current compares this result with
// the query stored in the page, so a new filter has to be copied here as well, or changing it
// would leave an old page looking current. A target_mode of 1 means replace, and any other value
// means continue.
engine::RecommendationQuery engine_query(const HarmonyQuery& query) {
  engine::RecommendationQuery q;
  q.page = query.page;
  q.root = query.root;
  q.category = query.family;
  q.scope = query.color_scope;
  q.replace = query.target_mode == 1;
  q.reserved = query.reserved;
  return q;
}

// Holds only when no request is pending, the page was computed from a document equal to the live
// one, and its query matches what the view asks for now. The result gates both action buttons and
// the preview made on a click, so nothing computed from an older document is applied.
bool page_is_current(const engine::RecommendationPage& page, const domain::Document& current,
                     const HarmonyQuery& query, bool pending) {
  return !pending && page.document == current && page.query == engine_query(query);
}

// The replace flag is tested first and wins over an empty progression. Insert is what remains when
// neither flag is set.
Placement placement_of(const engine::RecommendationPage& page) {
  if (page.target.replace) return Placement::Replace;
  if (page.target.empty_progression) return Placement::Start;
  return Placement::Insert;
}

std::string header_label(ImGuiContext* ctx, const domain::Document& current) {
  return i18n::tr_format(ctx, "{tonic} {mode} · compare the sound and the change of fingering",
                         {Argument("tonic", std::string(current.key.tonic.name())),
                          Argument("mode", std::string(i18n::mode_label(
                                               ctx, static_cast<std::size_t>(current.key.mode))))});
}

// Expects a copy of the query taken before the controls ran. On a difference it drops the
// selection and preview, which belonged to the old results, and raises the changed flag. Returns
// whether anything was reset.
bool reset_on_query_change(ViewState& view, const HarmonyQuery& before) {
  if (view.harmony_query == before) return false;
  // The page number counted through the old filter's results, so a changed filter starts again at
  // the first page.
  view.harmony_query.page = 0;
  view.harmony_selection.reset();
  view.harmony_preview.reset();
  view.harmony_selection_changed = true;
  return true;
}

// The query's page is zero-based and the label one-based: page 0 of 3 reads "page 1 of 3" with
// only next enabled, and page 2 reads "page 3 of 3" with only previous enabled.
Paging paging(ImGuiContext* ctx, const engine::RecommendationPage& page) {
  Paging p;
  p.label = i18n::tr_format(ctx, "{total} harmonic targets · page {page} of {pages}",
                            {Argument("total", num(page.total)), Argument("page", num(page.query.page + 1)),
                             Argument("pages", num(page.pages))});
  p.previous_enabled = page.query.page > 0;
  // Adding one on the left, instead of subtracting from the unsigned page count, keeps next
  // disabled when there are zero pages.
  p.next_enabled = page.query.page + 1 < page.pages;
  return p;
}

// The selection is an index within one page, so keeping it would mark an unrelated entry on the
// next. The number isn't range-checked here; callers take it from a move that Paging has enabled.
void take_page(ViewState& view, std::uint64_t page) {
  view.harmony_query.page = page;
  view.harmony_selection.reset();
  view.harmony_preview.reset();
  view.harmony_selection_changed = true;
}

// For a replacement, position is the index of the step itself, so index 2 reads "step 3". For an
// insertion it is the index the new step will take, which equals the one-based number of the step
// before it, so 2 reads "after step 2" without adding one.
std::string context_line(ImGuiContext* ctx, const engine::RecommendationPage& page) {
  const std::size_t position = page.target.position;
  switch (placement_of(page)) {
  case Placement::Replace:
    return i18n::tr_format(ctx, "Replacing step {step} · its beat count stays the same",
                           {Argument("step", num(position + 1))});
  case Placement::Start:
    return i18n::tr_format(ctx, "Start with your {shape} sketch, then the chosen harmony",
                           {Argument("shape", i18n::shape_label(ctx, page.document, page.document.draft))});
  case Placement::Insert:
    break;
  }
  if (page.target.next)
    return i18n::tr_format(ctx, "Insert after step {step} and connect to the following step",
                           {Argument("step", num(position))});
  return i18n::tr_format(ctx, "Insert after step {step}", {Argument("step", num(position))});
}

// The selection can outlive the page it was made on, so it is checked against the current entry
// count. The pointer refers into page.entries and is valid only as long as the page is.
const engine::RecommendationEntry* selected_entry(const engine::RecommendationPage& page,
                                                  std::optional<std::size_t> selection) {
  if (!selection || *selection >= page.entries.size()) return nullptr;
  return &page.entries[*selection];
}

// Stricter than selected_entry: a non-null result also guarantees a realization with frets, so
// callers may dereference both without checking again.
const engine::RecommendationEntry* panel_entry(const engine::RecommendationPage& page,
                                               std::optional<std::size_t> selection) {
  const engine::RecommendationEntry* entry = selected_entry(page, selection);
  if (entry == nullptr || !entry->realization || !entry->realization->shape.frets) return nullptr;
  return entry;
}

// Keeps one slot for each string, in index order, and marks silent strings with a cross so the
// columns still match the strings.
std::string sounding_pitches_line(const domain::Document& document, const fret::Frets& frets) {
  const fret::Pitches pitches = document.shape_pitches(frets);
  std::string out;
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    if (s > 0) out += "  ";
    out += pitches[s] ? i18n::note_name(*pitches[s]) : std::string("×");
  }
  return out;
}

// Builds the labels, enabled flags and payloads for both buttons. Payloads are filled even when a
// button is disabled, so callers must respect the flags.
ActionRow action_row(ImGuiContext* ctx, const engine::RecommendationPage& page,
                     const engine::RecommendationEntry& entry, bool current) {
  ActionRow row;
  const domain::Shape shape = entry.realization ? entry.realization->shape : domain::Shape{};
  const domain::Document& doc = page.document;
  // The placement's own condition, separate from whether the page is current: starting needs a
  // fretted draft, inserting needs room below kMaxSteps, and replacing adds no condition because
  // the step count doesn't change.
  bool own = true;
  domain::PlacementMode mode = domain::PlacementMode::Insert;
  switch (placement_of(page)) {
  case Placement::Replace:
    row.primary_label = i18n::tr_ui(ctx, "Use replacement");
    mode = domain::PlacementMode::Replace;
    break;
  case Placement::Start:
    row.primary_label = i18n::tr_ui(ctx, "Start progression");
    own = doc.draft.frets.has_value();
    mode = domain::PlacementMode::StartProgression;
    break;
  case Placement::Insert:
    row.primary_label = i18n::tr_ui(ctx, "Insert harmony");
    own = doc.steps.size() < domain::kMaxSteps;
    break;
  }
  row.primary_enabled = current && own;
  // The payload carries the page's document, not the live one. Since enabling requires a current
  // page, the two are equal whenever the button can be used.
  row.primary = {doc, static_cast<std::uint64_t>(mode), page.target.position, entry.intent, shape};
  row.new_chord_enabled = current;
  row.new_chord = row.primary;
  row.new_chord.mode = static_cast<std::uint64_t>(domain::PlacementMode::NewDraft);
  // The authored fingering describes exact fret positions, so the new draft keeps the old one only
  // when its frets are identical. Otherwise it is cleared, replacing whatever the copied shape
  // held.
  row.new_chord.shape.authored_fingering =
      same_frets(shape.frets, doc.draft.frets) ? doc.draft.authored_fingering : std::nullopt;
  return row;
}

// Collects the selected entry's search error and the reasons why starting or inserting is blocked.
// The last two conditions mirror the ones in action_row, so a button disabled by its placement
// comes with an explanation.
std::vector<std::string> notes_after_list(ImGuiContext* ctx, const engine::RecommendationPage& page,
                                          std::optional<std::size_t> selection) {
  std::vector<std::string> notes;
  if (const engine::RecommendationEntry* entry = selected_entry(page, selection); entry && entry->realization_error)
    notes.push_back(*entry->realization_error);
  const Placement placement = placement_of(page);
  if (placement == Placement::Start && !page.document.draft.frets)
    notes.emplace_back(i18n::tr_ui(ctx, "Choose a concrete starting shape before starting a progression, or explore "
                                        "this candidate as a new sketch."));
  // The message spells the limit out as 64 and doesn't read kMaxSteps, so the two have to be
  // changed together.
  if (placement != Placement::Replace && page.document.steps.size() == domain::kMaxSteps)
    notes.emplace_back(i18n::tr_ui(ctx, "The progression has 64 steps. Select a step and choose Replace selected, or "
                                        "explore this harmony as a sketch."));
  return notes;
}

// Chromatic leaves the switch and uses the final return, which also covers a kind not listed.
// relation_colour has the same structure, so a new kind needs a case in both.
std::string relation_text(ImGuiContext* ctx, const harmony::HarmonyRelation& relation) {
  switch (relation.kind) {
  case harmony::HarmonyRelation::Diatonic:
    return std::string(i18n::tr_ui(ctx, "Diatonic target"));
  case harmony::HarmonyRelation::Borrowed:
    return i18n::tr_format(ctx, "Borrowed from parallel {mode}",
                           {Argument("mode", std::string(i18n::mode_label(
                                                 ctx, static_cast<std::size_t>(relation.borrowed_from))))});
  case harmony::HarmonyRelation::SecondaryDominant:
    return std::string(i18n::tr_ui(ctx, "Secondary dominant to the following harmony"));
  case harmony::HarmonyRelation::Chromatic:
    break;
  }
  return std::string(i18n::tr_ui(ctx, "Chromatic color"));
}

kit::Colour relation_colour(const harmony::HarmonyRelation& relation, bool dark) {
  switch (relation.kind) {
  case harmony::HarmonyRelation::Diatonic:
    return kit::Colour::hex(dark ? 0x3EC4A4 : 0x0F886C);
  case harmony::HarmonyRelation::Borrowed:
    return kit::Colour::hex(dark ? 0x68AAF4 : 0x236AC2);
  case harmony::HarmonyRelation::SecondaryDominant:
    return kit::Colour::hex(dark ? 0xF2B64C : 0xC2720E);
  case harmony::HarmonyRelation::Chromatic:
    break;
  }
  return kit::Colour::hex(dark ? 0xB294FA : 0x885EE2);
}

std::vector<std::string> list_warnings(ImGuiContext* ctx, const engine::RecommendationPage& page,
                                       std::optional<std::size_t> selection) {
  std::vector<std::string> out;
  if (!page.target.shapeless_neighbours.empty())
    out.emplace_back(i18n::tr_ui(
        ctx, "A neighboring step has no chosen shape; its physical connection cannot yet be compared."));
  const engine::RecommendationEntry* entry = selected_entry(page, selection);
  // Warns only when a replacement would lose something: the step being replaced has an authored
  // fingering and the realized candidate has none. The position is checked against the step count
  // before the step is read.
  if (entry && placement_of(page) == Placement::Replace && page.target.position < page.document.steps.size() &&
      page.document.steps[page.target.position].shape.authored_fingering && entry->realization &&
      !entry->realization->shape.authored_fingering)
    out.emplace_back(
        i18n::tr_ui(ctx, "Choosing a different shape clears the authored hand. The same fret positions keep it."));
  return out;
}

Card card(ImGuiContext* ctx, const engine::RecommendationEntry& entry, std::size_t index,
          std::optional<std::size_t> selection) {
  Card c;
  c.button_label = entry.degree + "  " + entry.chord.symbol();
  // An empty selection never equals an index, so no card is marked when nothing is selected.
  c.selected = selection == index;
  c.relation = relation_text(ctx, entry.relation);
  if (!entry.target_outside_key.empty())
    c.outside_key =
        i18n::tr_format(ctx, "Target outside key: {notes}", {Argument("notes", pitch_class_list(entry.target_outside_key))});
  if (!entry.realization) {
    c.summary = i18n::tr_ui(ctx, "No fingering found in this search");
  } else {
    c.realized = true;
    // Totals over every transition in the plan, not just the first. Two transitions of 3 and 2
    // semitones are shown as 5.
    std::uint64_t voices = 0, entered = 0, departed = 0;
    for (const fret::PlanTransition& t : entry.realization->plan.transitions) {
      voices += t.transition.semitones;
      entered += t.transition.entered;
      departed += t.transition.departed;
    }
    c.summary = i18n::tr_format(ctx, "{count} shapes · {voices} semitones · {entered} entering / {departed} leaving voices",
                                {Argument("count", num(entry.realization->pool_size)), Argument("voices", num(voices)),
                                 Argument("entered", num(entered)), Argument("departed", num(departed))});
  }
  // One non-empty side is enough to show the line, and pitch_class_list then prints a dash for the
  // empty side.
  if (!entry.shared_previous.empty() || !entry.shared_next.empty())
    c.shared_tones = i18n::tr_format(ctx, "Target tones shared with previous: {previous} · following: {next}",
                                     {Argument("previous", pitch_class_list(entry.shared_previous)),
                                      Argument("next", pitch_class_list(entry.shared_next))});
  return c;
}

// Builds the document as it would look with the entry as a fresh sketch. Clearing the cursor
// detaches it from any step being modified, and the steps themselves are left untouched. Without a
// realization the page's draft shape stays in place.
domain::Document preview_document(const engine::RecommendationPage& page, const engine::RecommendationEntry& entry) {
  domain::Document doc = page.document;
  doc.cursor.reset();
  if (entry.realization) doc.draft = entry.realization->shape;
  doc.draft_intent = entry.intent;
  // The old ties and chokes were set for the previous draft, so the preview starts with every
  // string replucked.
  doc.draft_performance.fill(domain::StringAction::Repluck);
  return doc;
}

// The entry is selected even on an outdated page. A preview needs a current page and a realized
// entry; in the other cases the old preview is cleared, so the shape of an earlier choice can't
// stay beside the new selection.
void click_card(ViewState& view, const engine::RecommendationPage& page, std::size_t index, bool current) {
  view.harmony_selection = index;
  view.harmony_selection_changed = true;
  if (current && index < page.entries.size() && page.entries[index].realization)
    view.harmony_preview = preview_document(page, page.entries[index]);
  else
    view.harmony_preview.reset();
}

// Lines about the selected entry come first and need a realization. The general notes at the end
// are added in every case, so the result is never empty.
Explanation explanation(ImGuiContext* ctx, const engine::RecommendationPage& page,
                        std::optional<std::size_t> selection) {
  Explanation e;
  const engine::RecommendationEntry* entry = selected_entry(page, selection);
  if (entry && entry->realization) {
    const engine::TargetRealization& r = *entry->realization;
    e.hand = r.shape.authored_fingering;
    if (r.bounded_error) e.lines.push_back(*r.bounded_error);
    if (r.pool_truncated || r.limit_reached)
      e.lines.emplace_back(
          i18n::tr_ui(ctx, "A finite, neck-diverse candidate pool was compared; more fingerings may exist."));
    // Transition ends are indexes into the realization's roles, not step numbers. They are
    // resolved through endpoint_of, and an index past the roles gives a dash.
    const auto end_label = [&](std::uint64_t index) {
      return index < r.roles.size() ? endpoint_label(ctx, endpoint_of(r.roles[index])) : std::string("—");
    };
    for (const fret::PlanTransition& t : r.plan.transitions) {
      const fret::Transition& m = t.transition;
      e.lines.push_back(i18n::tr_format(
          ctx,
          "{from} → {to}: bass {bass} · highest {top} · hand {hand} · {held} unchanged positions · {entered} entering / "
          "{departed} leaving voices",
          {Argument("from", end_label(t.from_step)), Argument("to", end_label(t.to_step)),
           Argument("bass", signed_text(m.features.bass)), Argument("top", signed_text(m.features.top)),
           Argument("hand", signed_text(m.features.hand)), Argument("held", num(m.held_strings.size())),
           Argument("entered", num(m.entered)), Argument("departed", num(m.departed))}));
    }
    const fret::Weights& w = r.weights;
    e.lines.push_back(i18n::tr_format(
        ctx,
        "Fingering comparison weights: voice semitone ×{voice}, entering/leaving voice ×{entry}, bass semitone "
        "×{bass}, highest-note semitone ×{top}, hand fret ×{hand}, pressed-fret movement ×{pressed}, changed press "
        "positions ×{positions}, changed strings ×{strings}; static span ×{span}, assigned fingers ×{fingers}, barre "
        "×{barre}.",
        {Argument("voice", num(w.voice_semitone)), Argument("entry", num(w.voice_entry_exit)),
         Argument("bass", num(w.bass_semitone)), Argument("top", num(w.top_semitone)),
         Argument("hand", num(w.hand_fret)), Argument("pressed", num(w.pressed_fret)),
         Argument("positions", num(w.press_coordinate)), Argument("strings", num(w.changed_string)),
         Argument("span", num(w.static_span)), Argument("fingers", num(w.static_fingers)),
         Argument("barre", num(w.static_barre))}));
  }
  // Looked up by a symbolic key, unlike the neighbouring calls, which pass the English sentence
  // itself.
  e.lines.emplace_back(i18n::tr_ui(ctx, "recommendation.ordering"));
  e.lines.emplace_back(i18n::tr_ui(
      ctx, "Only this page is checked physically. Each target uses up to 48 fingerings across neck positions. Its "
           "measured movement is relative to those candidates and your neighbors' actual shapes, not a "
           "musical-quality score."));
  e.lines.emplace_back(i18n::tr_ui(
      ctx, "Degrees are relative to the selected mode; accidentals mark changes to that mode's scale degrees. "
           "Diatonic describes the target harmony. Explicitly held drones, bass and melody can introduce other "
           "notes; their actual pitches are shown separately. Shared target tones may be optional or omitted. Pitch "
           "connections infer voice movement; unchanged string positions do not guarantee acoustic sustain."));
  return e;
}

} // namespace app::views::harmony_view
