/*
 * Finds the best-scoring chord fingerings for a tuning by depth-first search over the strings.
 * VoicingSearchRequest::make validates the fields and caches pitch-class masks, then the
 * VoicingSearch constructor lists the choices of each string once. walk picks one choice per
 * string and prunes on string count, inner mutes and span, and evaluate tests and scores each
 * complete fingering. Survivors share one bounded heap in VoicingSearch with the worst at its
 * front, which search_voicings finally sorts best first. The same object carries the node and leaf
 * counters and the two stop flags that end the recursion early.
 */
#include "fret/material/search/enumeration.hpp"

#include <algorithm>
#include <bit>

namespace fret {

std::string_view display_text(VoicingRequestError error) noexcept {
  switch (error) {
  case VoicingRequestError::ResultCount: return "A voicing search keeps 1 to 256 results";
  case VoicingRequestError::FretWindow:
    return "The fret window must run upwards and end at fret 24 or below";
  case VoicingRequestError::Span: return "The fret span of a voicing search is at most 8";
  case VoicingRequestError::MinStrings: return "A voicing needs 1 to 6 sounding strings";
  case VoicingRequestError::PitchClassByte: return "A pitch class must be 0 to 11, or 12 for none";
  case VoicingRequestError::TopPitch: return "The top note exceeds MIDI 127";
  case VoicingRequestError::PitchRange:
    return "An open-string pitch plus the last fret exceeds MIDI 127";
  case VoicingRequestError::PinnedOutsideWindow: return "A pinned string lies outside the fret window";
  case VoicingRequestError::RequiredUnreachable: return "A required pitch class can never sound";
  }
  // Reached just for a value outside the enumerators; it repeats the ResultCount text so that the
  // function still returns something printable.
  return "A voicing search keeps 1 to 256 results";
}

namespace {

// Sets bit n for pitch class n, so duplicates collapse and order is lost. The classes 0, 4 and 7
// give 1 + 16 + 128 = 145. Values must stay below 16 to fit the mask.
std::uint16_t mask_of(const PitchClassList& list) noexcept {
  std::uint16_t mask = 0;
  for (const harmony::PitchClass pc : list) mask = static_cast<std::uint16_t>(mask | (1u << pc.value()));
  return mask;
}

// IEEE 754 totalOrder as a signed integer key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t total_order_key(float value) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(value);
  // Negative floats grow in magnitude as their bits grow, so the bits below the sign are flipped
  // to reverse them. -0.0 becomes -1 and lands just below +0.0, whose key is 0.
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

// Equal scores fall back to the frets, so two different fingerings never tie and the kept set does
// not depend on the order in which they were visited. Integer keys also give NaN a fixed place,
// which a plain float comparison would not.
bool key_less(float a_score, const Frets& a_frets, float b_score, const Frets& b_frets) noexcept {
  const std::int32_t ka = total_order_key(a_score);
  const std::int32_t kb = total_order_key(b_score);
  if (ka != kb) return ka < kb;
  return a_frets < b_frets;
}

} // namespace

// Less means better, because a lower score is an easier voicing. Used as the heap comparator, it
// therefore puts the worst candidate at the front.
bool candidate_less(const VoicingCandidate& a, const VoicingCandidate& b) noexcept {
  return key_less(a.score, a.frets, b.score, b.frets);
}

// Checks nothing itself; make calls it once the fields have passed.
VoicingSearchRequest::VoicingSearchRequest(const Fields& fields) noexcept
    : fields_(fields), allowed_mask_(mask_of(fields.allowed)), required_mask_(mask_of(fields.required)) {}

// Returns the first failure found. The order matters: pitch classes are proven below 12 before
// they are used as shift counts, and the fret window is checked before pitches and pins are
// measured against it.
std::expected<VoicingSearchRequest, VoicingRequestError> VoicingSearchRequest::make(const Fields& f) {
  using E = VoicingRequestError;
  if (f.max_results < 1 || f.max_results > kMaxVoicingResults) return std::unexpected(E::ResultCount);
  if (f.first_fret > f.last_fret || f.last_fret > kMaxFret) return std::unexpected(E::FretWindow);
  if (f.max_span > kMaxVoicingSpan) return std::unexpected(E::Span);
  if (f.min_strings < 1 || f.min_strings > kStringCount) return std::unexpected(E::MinStrings);
  for (const std::uint8_t byte : {f.preferred_bass, f.bass, f.top}) {
    if (byte > harmony::kNoPitchClass) return std::unexpected(E::PitchClassByte);
  }
  for (const auto* list : {&f.allowed, &f.required}) {
    for (const harmony::PitchClass pc : *list) {
      if (pc.value() >= 12) return std::unexpected(E::PitchClassByte);
    }
  }
  if (f.top_midi && *f.top_midi > 127) return std::unexpected(E::TopPitch);
  for (const std::uint8_t open : f.open_pitches) {
    // Widened to unsigned so that the sum cannot wrap. An open pitch of 104 with last fret 24
    // gives 128 and is refused; passing this test keeps pitches within the window at 127 or below.
    if (unsigned{open} + unsigned{f.last_fret} > 127u) return std::unexpected(E::PitchRange);
  }

  // Collects the pitch classes that some rule could let sound. This is a generous set: it does not
  // test whether a string reaches the class inside the window, so a request that passes can still
  // produce no candidates.
  std::uint16_t reachable = mask_of(f.allowed);
  for (const std::uint8_t target : {f.bass, f.top}) {
    if (target < 12) reachable = static_cast<std::uint16_t>(reachable | (1u << target));
  }
  if (f.top_midi) reachable = static_cast<std::uint16_t>(reachable | (1u << (*f.top_midi % 12)));
  for (std::size_t s = 0; s < kStringCount; ++s) {
    if (!f.fixed[s]) continue;
    const StringFret pin = *f.fixed[s];
    // A stopped pin must lie at fret 1 or above and inside the window. Open and muted pins skip
    // this test, since neither stops a fret.
    if (pin.is_fret() && (pin.fret() < 1 || pin.fret() < f.first_fret || pin.fret() > f.last_fret)) {
      return std::unexpected(E::PinnedOutsideWindow);
    }
    // A pinned note counts as reachable even when its class is not allowed, because evaluate
    // accepts it as it stands.
    if (pin.sounds()) {
      const unsigned pitch = unsigned{f.open_pitches[s]} + pin.fret();
      reachable = static_cast<std::uint16_t>(reachable | (1u << (pitch % 12)));
    }
  }
  const std::uint16_t required = mask_of(f.required);
  // With allowed classes 0 and 4 and required class 7, bit 7 is left over and the request fails. A
  // top_midi of 67 would add 67 % 12 = 7 and let it pass.
  if ((required & ~reachable) != 0) return std::unexpected(E::RequiredUnreachable);
  return VoicingSearchRequest(f);
}

VoicingSearch::VoicingSearch(const VoicingSearchRequest& r, CancelCheck probe)
    : request(r), cancel(probe) {
  for (std::size_t s = 0; s < kStringCount; ++s) options[s] = entry::string_options(r, s);
  // One slot more than the limit, because evaluate pushes a candidate before it drops the worst.
  // The heap then never reallocates inside the noexcept traversal.
  kept.reserve(r->max_results + 1);
}

namespace entry {

// A pinned string gets its pin as the sole choice, so it cannot be muted instead. Other strings
// start with mute, followed by the open string and then rising frets.
StringOptions string_options(const VoicingSearchRequest& request, std::size_t index) noexcept {
  const auto& f = request.fields();
  StringOptions options;
  if (f.fixed[index]) {
    options.push_back(*f.fixed[index]);
    return options;
  }
  options.push_back(StringFret::mute());
  const std::uint16_t allowed = request.allowed_mask();
  // Bass and top classes are let through on any string, because which string ends up lowest or
  // highest is unknown until the fingering is complete; evaluate rejects the misplaced ones. The
  // value for no pitch class is 12, which pc never equals.
  auto admitted = [&](unsigned fret) {
    const unsigned pitch = unsigned{f.open_pitches[index]} + fret;
    const unsigned pc = pitch % 12;
    return ((allowed >> pc) & 1u) != 0 || pc == f.bass || pc == f.top ||
           (f.top_midi && *f.top_midi == pitch);
  };
  if (admitted(0)) options.push_back(StringFret::open());
  // Starts at 1 because fret 0 is the open string, handled above. The open string is offered even
  // when the window begins higher up the neck.
  for (unsigned fret = std::max<unsigned>(f.first_fret, 1); fret <= f.last_fret; ++fret) {
    if (admitted(fret)) options.push_back(StringFret::at(static_cast<std::uint8_t>(fret)));
  }
  return options;
}

VoicingSearchResult search_voicings(const VoicingSearchRequest& request, CancelCheck cancel) {
  VoicingSearch search(request, cancel);
  Frets frets{};
  traversal::enumerate_voicings(search, 0, frets, 0, false, false);
  VoicingSearchResult result;
  // Must use the comparator that built the heap. It leaves the candidates in ascending order, best
  // first.
  std::sort_heap(search.kept.begin(), search.kept.end(), candidate_less);
  result.candidates = std::move(search.kept);
  result.leaves = search.leaves;
  result.nodes = search.nodes;
  result.exhausted = search.exhausted;
  result.cancelled = search.cancelled;
  return result;
}

} // namespace entry

namespace traversal {

std::uint32_t open_string_bonus(const Frets& frets, const VoicingSearchRequest& request) noexcept {
  std::uint32_t bonus = 0;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    if (frets[s].is_open()) bonus += request->open_bonus[s];
  }
  return bonus;
}

LowestFret lowest_pressed_fret(const Frets& frets) noexcept {
  LowestFret lowest;
  for (const StringFret f : frets) {
    if (!f.is_fret()) continue;
    if (!lowest.any || f.fret() < lowest.fret) lowest.fret = f.fret();
    lowest.any = true;
  }
  return lowest;
}

namespace {

// Lies above every valid fret, so the first stopped fret always replaces it in a minimum.
constexpr std::uint8_t kNoFret = 0xFF;

// Judges one complete fingering and keeps it if it ranks among the best. The pitch tests run first
// and the hand assignment after them, so fingerings with wrong notes never reach the costlier
// finger search.
void evaluate(VoicingSearch& search, const Frets& frets) noexcept {
  const auto& f = search.request.fields();
  const std::uint16_t allowed = search.request.allowed_mask();

  std::array<std::uint8_t, kStringCount> pitch{};
  std::uint16_t mask = 0;
  // Above any real pitch, so the first sounding string replaces it. It is not read while still
  // unset, because a silent fingering returns early.
  unsigned lowest = 0xFFFF;
  unsigned highest = 0;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    const auto sp = pitch::string_pitch(f.open_pitches, frets, s);
    if (!sp.sounds) continue;
    pitch[s] = sp.pitch;
    mask = static_cast<std::uint16_t>(mask | (1u << (sp.pitch % 12)));
    if (sp.pitch < lowest) lowest = sp.pitch;
    if (sp.pitch > highest) highest = sp.pitch;
  }
  if (mask == 0) return; // nothing sounds: a chord needs at least one note
  const std::uint16_t required = search.request.required_mask();
  if ((mask & required) != required) return;
  const unsigned bass_pc = lowest % 12;
  const unsigned top_pc = highest % 12;
  if (f.bass != harmony::kNoPitchClass && bass_pc != f.bass) return;
  if (f.top != harmony::kNoPitchClass && top_pc != f.top) return;
  if (f.top_midi && highest != *f.top_midi) return;
  // A note outside the allowed classes needs an excuse: being the requested bass, being the
  // requested top, or being pinned. With 0, 4 and 7 allowed and bass 2, a D passes at the lowest
  // pitch, but the same D on a middle string rejects the fingering.
  for (std::size_t s = 0; s < kStringCount; ++s) {
    if (frets[s].is_mute()) continue;
    const unsigned pc = pitch[s] % 12u;
    if ((allowed >> pc) & 1u) continue;
    const bool as_bass = pitch[s] == lowest && f.bass == pc;
    const bool as_top = pitch[s] == highest && (f.top == pc || f.top_midi.has_value());
    const bool pinned = f.fixed[s] && *f.fixed[s] == frets[s];
    if (!as_bass && !as_top && !pinned) return;
  }

  const std::optional<Hand> hand = assign_fingers(frets, f.allow_barre);
  if (!hand) return;

  std::uint8_t low_fret = kNoFret;
  std::uint8_t high_fret = 0;
  for (const StringFret sf : frets) {
    if (!sf.is_fret()) continue;
    if (sf.fret() < low_fret) low_fret = sf.fret();
    if (sf.fret() > high_fret) high_fret = sf.fret();
  }
  const bool any_fretted = low_fret != kNoFret;
  // Lower is easier. Three fingers on frets 1 to 3 without a barre give 2.4, then 2.8 for the span
  // makes 5.2, and 0.25 for the position makes 5.45. Float addition depends on its order, so
  // regrouping these steps can change the last bits and with them the ranking.
  const float s1 = 0.8f * static_cast<float>(hand->fingers_used);
  const float s2 = (any_fretted ? 1.4f * static_cast<float>(high_fret - low_fret) : 0.0f) + s1;
  const float s3 = (any_fretted ? 0.25f * static_cast<float>(low_fret) : 0.0f) + s2;
  const float s4 = (hand->barre ? 1.5f : 0.0f) + s3;
  const float s5 = -0.4f * static_cast<float>(open_string_bonus(frets, search.request)) + s4;
  // The preferred bass is a wish, not a filter: missing it costs 2.0. It is ignored when an exact
  // bass is requested, since that was enforced above.
  const bool bass_missed = f.bass == harmony::kNoPitchClass &&
                           f.preferred_bass != harmony::kNoPitchClass && f.preferred_bass != bass_pc;
  const float score = s5 + (bass_missed ? 2.0f : 0.0f);

  // The front of this heap is the worst kept candidate, so one comparison decides whether a
  // newcomer can enter a full set.
  auto& kept = search.kept;
  // A full set keeps only what beats its worst member.
  if (kept.size() >= f.max_results && !key_less(score, frets, kept.front().score, kept.front().frets)) {
    return;
  }

  VoicingCandidate candidate;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    if (frets[s].is_mute()) continue;
    const auto pc = harmony::PitchClass::from_semitones(pitch[s]);
    // Classes are listed in order of first appearance from string index 0 upwards, without
    // repeats.
    if (!candidate.pitch_classes.contains(pc)) candidate.pitch_classes.push_back(pc);
    candidate.pitches[s] = pitch[s];
  }
  candidate.assignments = hand->assignments;
  candidate.frets = frets;
  candidate.score = score;
  candidate.barre = hand->barre;
  candidate.tier = voicing::difficulty_tier(score, frets, hand->barre.has_value());

  kept.push_back(candidate);
  std::push_heap(kept.begin(), kept.end(), candidate_less);
  // The set briefly holds one candidate too many; pop_heap moves the worst to the back, where it
  // is removed.
  if (kept.size() > f.max_results) {
    std::pop_heap(kept.begin(), kept.end(), candidate_less);
    kept.pop_back();
  }
}

// `low` and `high` are the lowest and highest stopped frets below `index`
// (kNoFret and 0 when none is stopped).
void walk(VoicingSearch& search, std::size_t index, Frets& frets, std::uint8_t sounding,
          bool any_sounds, bool gap_begun, std::uint8_t low, std::uint8_t high) noexcept {
  ++search.nodes;
  // Polling at intervals keeps the probe's cost out of most nodes, at the price of noticing a
  // cancel up to one interval late.
  if (search.nodes % kCancelPollInterval == 0 && search.cancel()) {
    search.cancelled = true;
    return;
  }
  // The test runs on entry to a node, so a search that ends exactly on its last permitted leaf is
  // not marked exhausted; that takes one more visit.
  if (search.nodes > kVoicingNodeBudget || search.leaves == kVoicingLeafBudget) {
    search.exhausted = true;
    return;
  }
  const auto& f = search.request.fields();
  // Gives up when even sounding all remaining strings would not suffice. With 1 sounding, 2
  // strings left and a minimum of 4, the best possible is 3. Because it precedes the leaf test,
  // fingerings that are too thin are not counted as leaves.
  if (sounding + (kStringCount - index) < f.min_strings) return;
  if (index == kStringCount) {
    ++search.leaves;
    evaluate(search, frets);
    return;
  }
  for (const StringFret option : search.options[index]) {
    const bool mute = option.is_mute();
    // A gap begins at a mute that follows a sounding string. After it, just mutes are accepted
    // unless inner mutes are allowed; mutes before the first sounding string do not count.
    if (gap_begun && !mute && !f.allow_inner_mutes) continue;
    std::uint8_t next_low = low;
    std::uint8_t next_high = high;
    if (option.is_fret()) {
      if (option.fret() < next_low) next_low = option.fret();
      if (option.fret() > next_high) next_high = option.fret();
      // Further strings can widen the range but never narrow it, so the whole branch is dropped.
      // The first stopped fret sets both ends and gives a span of 0.
      if (next_high - next_low > f.max_span) continue;
    }
    frets[index] = option;
    walk(search, index + 1, frets, static_cast<std::uint8_t>(sounding + (mute ? 0 : 1)),
         any_sounds || !mute, gap_begun || (mute && any_sounds), next_low, next_high);
    // Stops the sibling choices too, so a raised flag unwinds the entire recursion.
    if (search.exhausted || search.cancelled) break;
  }
  // Clears this string's slot on the way out, so the caller does not get back a leftover choice.
  frets[index] = StringFret::mute();
}

} // namespace

// Recomputes the fret range from the strings before index, so the walk can also start from a
// partly filled fingering. The caller must supply sounding, any_sounds and gap_begun to match
// those strings.
void enumerate_voicings(VoicingSearch& search, std::size_t index, Frets& frets,
                        std::uint8_t sounding, bool any_sounds, bool gap_begun) noexcept {
  std::uint8_t low = kNoFret;
  std::uint8_t high = 0;
  for (std::size_t s = 0; s < index && s < kStringCount; ++s) {
    if (!frets[s].is_fret()) continue;
    low = std::min(low, frets[s].fret());
    high = std::max(high, frets[s].fret());
  }
  walk(search, index, frets, sounding, any_sounds, gap_begun, low, high);
}

} // namespace traversal
} // namespace fret
