/*
 * Builds the schedule for a validated performance in stages. A walk over passes and steps turns
 * strokes into notes per string, lengthening a note for each tie and cutting it at a choke. The
 * note starts, note ends and chokes are then flattened into one list, sorted, and filtered so that
 * a superseded note emits no release. The walk remembers for each string which note a tie may
 * extend, so steps must be fed in playing order. Validation has to succeed first, because later
 * stages index by string and take the first step of each pass without checking.
 */
#include "seq/string_performance/finite.hpp"
#include "seq/string_performance/validation.hpp"

#include <algorithm>
#include <limits>

#include "step_rules.hpp"

namespace seq {

bool operator==(const StringEventPayload& a, const StringEventPayload& b) noexcept {
  if (a.kind != b.kind || a.string != b.string) return false;
  switch (a.kind) {
  case StringEventKind::Attack:
    return a.key == b.key && a.detune_cents == b.detune_cents && a.level == b.level;
  case StringEventKind::Release: return a.key == b.key;
  case StringEventKind::Choke: break;
  }
  return true;
}

bool operator==(const StringEvent& a, const StringEvent& b) noexcept {
  return a.frame == b.frame && a.payload() == b.payload();
}

std::vector<StringEvent> CompiledStringPerformance::schedule() const {
  std::vector<StringEvent> events;
  events.reserve(timeline.entry().size());
  for (const auto& e : timeline.entry()) {
    const StringEventPayload& p = e.payload;
    events.push_back({p.kind, p.key, p.detune_cents, p.level, p.string, e.frame});
  }
  return events;
}

namespace finite {
namespace {

using Error = StringPerformanceError;
using Kind = StringPerformanceErrorKind;

// One sortable moment of the schedule. It refers to its note or choke by index, so the payload is
// read only once the order is settled.
struct RawEntry {
  std::uint64_t frame;
  std::uint32_t order;     // note id for starts and ends, string index for chokes
  std::uint32_t index;     // into the string's notes, or into the chokes
  std::uint8_t priority;   // 0 note end, 1 choke, 2 note start
  std::uint8_t string;
};

// These values are the sort order within one frame. When one note ends and another of the same key
// starts at frame 1000, the release precedes the attack; a choke there silences what came before
// but not the new note.
constexpr std::uint8_t kEnd = 0;
constexpr std::uint8_t kChoke = 1;
constexpr std::uint8_t kStart = 2;

PhysicalNote note_from(const Stroke& stroke, const PhysicalSource& source, std::uint32_t id) {
  return PhysicalNote{stroke.start, stroke.end, stroke.detune_cents, stroke.level, stroke.string,
                      stroke.key,   source,     id,                  false};
}

// The notes, ties and chokes of a compilation in progress.
struct Resolved {
  std::array<std::vector<PhysicalNote>, kStringCount> notes;
  std::vector<TieJoin> tie_joins;
  std::vector<StringEvent> chokes;
};

struct Compiler {
  const PerformanceOptions& options;
  Resolved& out;
  // Index in the string's notes of the one a tie would extend, empty when there is none. It
  // survives from step to step, and from pass to pass only for strings with a return tie.
  std::array<std::optional<std::size_t>, kStringCount> open{};
  // Counts strokes on all strings, including those that become no note, so ids depend only on
  // stroke position. After steps with 3 and 2 strokes, the stroke at index 1 gets id 5 + 1 + 1 =
  // 7.
  std::uint32_t strokes_before = 0;

  std::expected<void, Error> step(const PerformanceStep& step, std::size_t p, std::size_t k) {
    for (std::size_t s = 0; s < kStringCount; ++s) {
      const StringSlot& slot = step.strings[s];
      const StringAction action = step_rules::effective_action(slot.action, k, options);
      std::vector<PhysicalNote>& notes = out.notes[s];
      const auto tie_error = [&] { return step_rules::tie_without_attack(p, k, s); };

      switch (action) {
      case StringAction::Repluck:
        // Cleared even if no stroke follows: a replucked string that is not struck leaves nothing
        // for the next step to tie.
        open[s].reset();
        for (std::size_t j = 0; j < step.strokes.size(); ++j) {
          const Stroke& stroke = step.strokes[j];
          if (stroke.string != s) continue;
          if (!slot.source) return std::unexpected(Error::of(Kind::InvalidPhysicalString));
          notes.push_back(note_from(stroke, *slot.source, strokes_before + 1 + static_cast<std::uint32_t>(j)));
          // With several strokes on the string, the last one wins and is the note a later tie
          // extends.
          open[s] = notes.size() - 1;
        }
        break;

      case StringAction::Choke: {
        // The open note is made to end exactly at the choke, which also undoes a release lead left
        // by an earlier tie.
        if (open[s]) notes[*open[s]].end = step.start;
        for (PhysicalNote& note : notes) {
          if (note.start < step.start && step.start < note.end) note.end = step.start;
        }
        open[s].reset();
        StringEvent choke;
        choke.kind = StringEventKind::Choke;
        choke.string = static_cast<std::uint8_t>(s);
        choke.frame = step.start;
        out.chokes.push_back(choke);
        break;
      }

      case StringAction::Tie: {
        // Only the very first step may tie with nothing open, and only with a return tie. The
        // string's first stroke there stands in for the note arriving from the end of the loop,
        // and is flagged as such.
        if (!open[s]) {
          if (p != 0 || k != 0 || !options.return_ties[s]) return tie_error();
          const auto first = std::find_if(step.strokes.begin(), step.strokes.end(),
                                          [&](const Stroke& st) { return st.string == s; });
          if (first == step.strokes.end()) {
            return std::unexpected(Error::return_tie_without_source(static_cast<std::uint32_t>(s)));
          }
          if (!slot.source) return tie_error();
          const auto j = static_cast<std::uint32_t>(first - step.strokes.begin());
          notes.push_back(note_from(*first, *slot.source, strokes_before + 1 + j));
          notes.back().return_pick = true;
          open[s] = notes.size() - 1;
        }
        PhysicalNote& held = notes[*open[s]];
        // The whole source must match, context and detune included; the same key played at another
        // fret is no tie.
        if (!slot.source || !(held.source == *slot.source)) return tie_error();
        // Validation keeps the lead shorter than the step, so the subtraction cannot wrap. A step
        // ending at 1000 with lead 200 gives end 800; if an opening return tie was struck at 900,
        // the maximum gives 901, so the note still lasts one frame.
        held.end = std::max(held.start + 1, step.end - step.tie_release_lead);
        out.tie_joins.push_back(TieJoin{held.id, static_cast<std::uint8_t>(p),
                                        static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(s)});
        break;
      }

      default: return tie_error();
      }
    }
    // Strokes on tied or choked strings count too, which keeps ids unique and in stroke order.
    strokes_before += static_cast<std::uint32_t>(step.strokes.size());
    return {};
  }

  // Requires each return-tied string to finish the pass holding what the pass's first step ties
  // to. It runs after the last pass as well, since that is where the loop returns to the start.
  std::expected<void, Error> end_of_pass(const Pass& pass) const {
    const PerformanceStep& first = pass.front();
    for (std::size_t s = 0; s < kStringCount; ++s) {
      if (!options.return_ties[s]) continue;
      const StringSlot& slot = first.strings[s];
      if (slot.action != StringAction::Tie || !open[s] || !slot.source ||
          !(out.notes[s][*open[s]].source == *slot.source)) {
        return std::unexpected(Error::return_tie_without_source(static_cast<std::uint32_t>(s)));
      }
    }
    return {};
  }
};

std::vector<RawEntry> raw_entries(const Resolved& out, std::size_t total) {
  std::vector<RawEntry> raw;
  raw.reserve(total);
  for (std::size_t s = 0; s < kStringCount; ++s) {
    const auto string = static_cast<std::uint8_t>(s);
    for (std::size_t i = 0; i < out.notes[s].size(); ++i) {
      const PhysicalNote& note = out.notes[s][i];
      const auto index = static_cast<std::uint32_t>(i);
      raw.push_back({note.start, note.id, index, kStart, string});
      raw.push_back({note.end, note.id, index, kEnd, string});
    }
  }
  for (std::size_t c = 0; c < out.chokes.size(); ++c) {
    const StringEvent& choke = out.chokes[c];
    raw.push_back({choke.frame, choke.string, static_cast<std::uint32_t>(c), kChoke, choke.string});
  }
  // Frame first, then kind, then note id or string index. Ids are unique and a string has at most
  // one choke per frame, so the order is fully determined.
  std::stable_sort(raw.begin(), raw.end(), [](const RawEntry& a, const RawEntry& b) {
    if (a.frame != b.frame) return a.frame < b.frame;
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.order < b.order;
  });
  return raw;
}

// Turns the sorted raw entries into the schedule. A note end is dropped when a
// choke or a later note of the same key on the same string already took its cell.
std::vector<StringTimeline::Event> schedule_of(Resolved& out,
                                               const std::vector<RawEntry>& raw) {
  struct Cell {
    bool sounding = false;
    std::uint32_t id = 0;
  };
  // Holds, per string and key, the id of the note now sounding there, which decides whose end
  // becomes a release.
  std::array<std::array<Cell, 128>, kStringCount> cells{};
  std::vector<StringTimeline::Event> events;
  events.reserve(raw.size());
  // Carried across all strings, these fill the payload fields that a release or choke does not
  // define itself.
  std::uint8_t last_key = 0;
  float last_detune = 0.0f;
  float last_level = 0.0f;

  for (const RawEntry& r : raw) {
    StringEventPayload payload;
    payload.string = r.string;
    if (r.priority == kChoke) {
      // A choke silences every key of its string, so ends that come later find an empty cell.
      for (Cell& cell : cells[r.string]) cell = Cell{};
      payload = {StringEventKind::Choke, last_key, last_detune, last_level, r.string};
      // The separate choke list gets the same filler values as the schedule entry.
      StringEvent& listed = out.chokes[r.index];
      listed.key = last_key;
      listed.detune_cents = last_detune;
      listed.level = last_level;
    } else {
      const PhysicalNote& note = out.notes[r.string][r.index];
      // Validated keys are at most 127, so the mask merely bounds the index and never folds two
      // keys together.
      Cell& cell = cells[r.string][note.key & 127u];
      if (r.priority == kStart) {
        cell = Cell{true, note.id};
        last_key = note.key;
        last_detune = note.detune_cents;
        last_level = note.level;
        payload = {StringEventKind::Attack, note.key, note.detune_cents, note.level, r.string};
      } else {
        // If note 3 on key 60 spans 0 to 500 and note 5 takes the same key at 400, the cell holds
        // 5 at frame 500. The end of note 3 is skipped, and only note 5 releases the key.
        if (!cell.sounding || cell.id != note.id) continue;
        cell = Cell{};
        last_key = note.key;
        payload = {StringEventKind::Release, note.key, last_detune, last_level, r.string};
      }
    }
    events.push_back({payload, r.frame});
  }
  return events;
}

} // namespace

std::expected<CompiledStringPerformance, StringPerformanceError> compile(
    const PhysicalContext& context, std::span<const Pass> passes, const PerformanceOptions& options) {
  if (passes.size() > kMaxPasses) return std::unexpected(Error::of(Kind::SizeBound));
  const auto end_frame = validation::validate(context, passes, options);
  if (!end_frame) return std::unexpected(end_frame.error());

  Resolved out;
  std::array<std::size_t, kStringCount> strokes_per_string{};
  for (const Pass& pass : passes) {
    for (const PerformanceStep& step : pass) {
      for (const Stroke& stroke : step.strokes) ++strokes_per_string[stroke.string];
    }
  }
  for (std::size_t s = 0; s < kStringCount; ++s) out.notes[s].reserve(strokes_per_string[s]);
  Compiler compiler{options, out};
  for (std::size_t p = 0; p < passes.size(); ++p) {
    if (p > 0) {
      // Without a return tie, a string enters the next pass with nothing open, so a tie in that
      // pass's first step is an error unless a fresh entry turns it into a repluck.
      for (std::size_t s = 0; s < kStringCount; ++s) {
        if (!options.return_ties[s]) compiler.open[s].reset();
      }
    }
    for (std::size_t k = 0; k < passes[p].size(); ++k) {
      if (auto ok = compiler.step(passes[p][k], p, k); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = compiler.end_of_pass(passes[p]); !ok) return std::unexpected(ok.error());
  }
  std::array<std::optional<PhysicalSource>, kStringCount> exit_sources;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    // Copied out now, because the notes are moved into the result below.
    if (compiler.open[s]) exit_sources[s] = out.notes[s][*compiler.open[s]].source;
  }

  std::size_t note_count = 0;
  for (const auto& notes : out.notes) note_count += notes.size();
  const std::size_t total = out.chokes.size() + 2 * note_count;
  // Each note comes from its own stroke, so valid input yields at most 2 * 32768 note entries plus
  // 16 * 64 * 6 = 6144 chokes, which is 71680 in all.
  if (total > kMaxScheduleEntries) return std::unexpected(Error::of(Kind::SizeBound));

  // This also completes the listed chokes, so it must run before they are moved into the result.
  std::vector<StringTimeline::Event> events = schedule_of(out, raw_entries(out, total));
  std::vector<StringEventPayload> stop;
  for (std::uint8_t s = 0; s < kStringCount; ++s) stop.push_back({StringEventKind::Choke, 0, 0.0f, 0.0f, s});
  auto timeline = StringTimeline::create(*end_frame, std::move(events), {}, {}, {}, std::move(stop), false);
  if (!timeline) return std::unexpected(Error::wrap(timeline.error()));
  return CompiledStringPerformance{std::move(out.notes), std::move(out.tie_joins),
                                   std::move(out.chokes), exit_sources, std::move(*timeline), context};
}

std::optional<std::size_t> next_event_in_window(std::span<const StringEvent> events,
                                                std::size_t& position, std::uint64_t first,
                                                std::uint64_t last) noexcept {
  while (position < events.size()) {
    const std::size_t i = position++;
    if (events[i].frame >= first && events[i].frame < last) return i;
  }
  return std::nullopt;
}

bool loop_cycle_is_stationary(std::span<const StringEvent> events, std::uint64_t period) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping, so a huge period gives a clipped or empty window rather than
  // one at small frames.
  const auto times = [&](std::uint64_t n) { return period > kMax / n ? kMax : period * n; };
  const std::uint64_t p1 = period, p2 = times(2), p3 = times(3);
  std::size_t a = 0, b = 0;
  for (;;) {
    const auto x = next_event_in_window(events, a, p1, p2);
    const auto y = next_event_in_window(events, b, p2, p3);
    // The windows match only if they run out together; two empty windows, as with period 0, count
    // as stationary.
    if (!x || !y) return !x && !y;
    StringEvent lhs = events[*x];
    StringEvent rhs = events[*y];
    // With period 1000, events at 1250 and 2250 both become 250 and compare equal if their
    // payloads do.
    lhs.frame -= p1;
    rhs.frame -= p2;
    if (!(lhs == rhs)) return false;
  }
}

} // namespace finite
} // namespace seq
