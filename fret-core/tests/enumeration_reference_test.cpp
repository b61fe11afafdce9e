// The enumeration against a plain reference: every one of the 26^6 string
// states in the window is tried and filtered by the rules directly, with no
// pruning, and the best candidates must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "fret/material/search/enumeration.hpp"
#include "support/voicing_requests.hpp"

namespace fret {
namespace {

struct Reference {
  Frets frets;
  float score;
};

// Builds a short list of states per string, steps through their full product like an odometer, and
// drops a combination as soon as a rule fails. A pinned string has one state, while a free one has
// mute, open and the frets of the window, so a window of 1 to 24 gives 26. The result is sorted
// best first and is not cut to max_results.
std::vector<Reference> reference_search(const VoicingSearchRequest& request) {
  const auto& f = request.fields();
  std::array<std::vector<StringFret>, 6> states;
  for (std::size_t s = 0; s < 6; ++s) {
    if (f.fixed[s]) {
      states[s] = {*f.fixed[s]};
      continue;
    }
    states[s] = {StringFret::mute(), StringFret::open()};
    // Starts at 1 even for a window from 0, because fret 0 is already there as open(); adding
    // at(0) too would list the same sound twice.
    for (unsigned fr = std::max<unsigned>(1, f.first_fret); fr <= f.last_fret; ++fr) {
      states[s].push_back(StringFret::at(static_cast<std::uint8_t>(fr)));
    }
  }
  auto in = [](const PitchClassList& list, unsigned pc) {
    return std::any_of(list.begin(), list.end(), [&](auto p) { return p.value() == pc; });
  };
  std::vector<Reference> out;
  std::array<std::size_t, 6> idx{};
  while (true) {
    Frets frets;
    for (std::size_t s = 0; s < 6; ++s) frets[s] = states[s][idx[s]];
    // An immediately called lambda, so a return rejects this combination yet still reaches the
    // step to the next one below.
    [&] {
      // Sounding strings contiguous unless inner mutes are allowed.
      int first = -1, last = -1, count = 0;
      // With no pressed string low stays 99 and high 0, so high >= low doubles as the test for a
      // fretted note. Open strings leave both alone and do not widen the span.
      unsigned low = 99, high = 0;
      for (int s = 0; s < 6; ++s) {
        if (!frets[s].sounds()) continue;
        if (first < 0) first = s;
        last = s;
        ++count;
        if (frets[s].is_fret()) {
          low = std::min<unsigned>(low, frets[s].fret());
          high = std::max<unsigned>(high, frets[s].fret());
        }
      }
      if (count < f.min_strings) return;
      // x 3 x 0 1 0 has first 1, last 5 and count 4; 5 - 1 + 1 is 5, so the gap is found.
      if (!f.allow_inner_mutes && count != last - first + 1) return;
      if (high >= low && high - low > f.max_span) return;
      std::array<unsigned, 6> pitch{};
      unsigned lowest = 999, highest = 0;
      for (std::size_t s = 0; s < 6; ++s) {
        if (!frets[s].sounds()) continue;
        pitch[s] = f.open_pitches[s] + frets[s].fret();
        const unsigned pc = pitch[s] % 12;
        // Admission of the string state itself.
        if (!f.fixed[s] && !in(f.allowed, pc) && pc != f.bass && pc != f.top &&
            !(f.top_midi && *f.top_midi == pitch[s])) {
          return;
        }
        lowest = std::min(lowest, pitch[s]);
        highest = std::max(highest, pitch[s]);
      }
      for (const auto pc : f.required) {
        bool found = false;
        for (std::size_t s = 0; s < 6; ++s) found |= frets[s].sounds() && pitch[s] % 12 == pc.value();
        if (!found) return;
      }
      // 12 means no target, and no pitch class reaches it, so the admission comparisons above need
      // no guard of their own.
      if (f.bass < 12 && lowest % 12 != f.bass) return;
      if (f.top < 12 && highest % 12 != f.top) return;
      if (f.top_midi && highest != *f.top_midi) return;
      // A bass or top target outside the chord was admitted on any string above; now that the
      // extremes are known, it stays only as the lowest or highest note. Pins are exempt.
      for (std::size_t s = 0; s < 6; ++s) {
        if (!frets[s].sounds() || in(f.allowed, pitch[s] % 12) || f.fixed[s]) continue;
        const bool bass_ok = pitch[s] == lowest && f.bass == pitch[s] % 12;
        const bool top_ok = pitch[s] == highest && (f.top == pitch[s] % 12 || f.top_midi);
        if (!bass_ok && !top_ok) return;
      }
      const auto hand = traversal::assign_fingers(frets, f.allow_barre);
      if (!hand) return;
      const bool fretted = high >= low;
      // Scores are compared bit for bit, and float addition depends on order, so the terms must be
      // added in this sequence. Open C gives 2.4 for three fingers, 5.2 with a span of 2, and 5.45
      // with lowest fret 1.
      float score = 0.8f * static_cast<float>(hand->fingers_used);
      score = (fretted ? 1.4f * static_cast<float>(high - low) : 0.0f) + score;
      score = (fretted ? 0.25f * static_cast<float>(low) : 0.0f) + score;
      score = (hand->barre ? 1.5f : 0.0f) + score;
      unsigned bonus = 0;
      for (std::size_t s = 0; s < 6; ++s) bonus += frets[s].is_open() ? f.open_bonus[s] : 0;
      score = -0.4f * static_cast<float>(bonus) + score;
      if (f.bass == 12 && f.preferred_bass < 12 && f.preferred_bass != lowest % 12) score += 2.0f;
      out.push_back({frets, score});
    }();
    // String 0 turns fastest; a string that runs past its last state returns to 0 and carries to
    // the next. A carry out of string 5 means all combinations were tried.
    std::size_t s = 0;
    while (s < 6 && ++idx[s] == states[s].size()) idx[s++] = 0;
    if (s == 6) break;
  }
  // No two entries share the same frets, so the tie-break leaves one possible order and an
  // unstable sort is enough.
  std::sort(out.begin(), out.end(), [](const Reference& a, const Reference& b) {
    if (a.score != b.score) return a.score < b.score;
    return a.frets < b.frets;
  });
  return out;
}

TEST(VoicingSearchReference, MatchesAnUnprunedSearch) {
  using P = harmony::PitchClass;
  std::vector<std::pair<const char*, VoicingSearchRequest::Fields>> cases;
  cases.push_back({"C in 0-3", testing::chord_fields("C", 0, 3)});
  {
    auto f = testing::chord_fields("G7", 0, 5);
    f.bass = P(P::B).value();
    f.allow_inner_mutes = true;
    f.max_span = 4;
    cases.push_back({"G7/B with inner mutes", f});
  }
  {
    auto f = testing::chord_fields("D", 0, 5, testing::kDropDPitches);
    f.top_midi = 66;
    f.open_bonus = {2, 1, 1, 0, 0, 0};
    f.preferred_bass = P(P::D).value();
    f.max_span = 4;
    cases.push_back({"Drop-D D with F# on top", f});
  }
  {
    auto f = testing::chord_fields("Am7", 3, 8);
    f.fixed[0] = StringFret::mute();
    f.fixed[3] = StringFret::at(5);
    f.top = P(P::D).value();
    f.required = {P(P::A), P(P::C)};
    f.allow_barre = false;
    f.min_strings = 4;
    f.max_span = 4;
    cases.push_back({"Am7 in 3-8 with pins, D on top, no barre", f});
  }
  {
    auto f = testing::chord_fields("Fmaj7", 1, 6);
    f.max_span = 2;
    f.min_strings = 4;
    cases.push_back({"Fmaj7 span 2", f});
  }
  {
    // The C major scale allowed around C E G: many more voicings than the kept set holds.
    auto f = testing::chord_fields("C", 0, 7);
    for (const auto pc : {P::D, P::F, P::A, P::B}) f.allowed.push_back(pc);
    f.allow_inner_mutes = true;
    f.max_span = 4;
    cases.push_back({"C with scale tones in 0-7", f});
  }
  for (auto& [name, fields] : cases) {
    fields.max_results = 256;
    const auto request = *VoicingSearchRequest::make(fields);
    const auto expected = reference_search(request);
    const auto got = entry::search_voicings(request);
    // An empty reference would let the loops below pass without comparing anything.
    ASSERT_FALSE(expected.empty()) << name;
    if (std::string_view(name).starts_with("C with scale")) {
      EXPECT_GT(expected.size(), 256u);
    }
    ASSERT_EQ(got.candidates.size(), std::min<std::size_t>(expected.size(), 256)) << name;
    for (std::size_t i = 0; i < got.candidates.size(); ++i) {
      EXPECT_EQ(got.candidates[i].frets, expected[i].frets) << name << " #" << i;
      // Comparing bits instead of floats also tells -0.0 from 0.0 and catches a rounding
      // difference in the last place.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got.candidates[i].score),
                std::bit_cast<std::uint32_t>(expected[i].score))
          << name << " #" << i;
    }
    // A smaller kept set is the head of the full one.
    fields.max_results = 5;
    const auto top5 = entry::search_voicings(*VoicingSearchRequest::make(fields));
    ASSERT_EQ(top5.candidates.size(), std::min<std::size_t>(expected.size(), 5)) << name;
    for (std::size_t i = 0; i < top5.candidates.size(); ++i) {
      EXPECT_EQ(top5.candidates[i].frets, expected[i].frets) << name << " #" << i;
    }
  }
}

} // namespace
} // namespace fret
