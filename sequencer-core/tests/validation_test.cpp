/*
 * Checks the validator's accept and reject decisions through the text they produce. A Performance
 * bundles the three inputs of validate(); a test builds one, changes it, and passes it to
 * outcome(), which gives either an end frame or an error message. The first test covers single
 * limits from a table, the next two the key range and the total stroke count, and the last follows
 * what a string holds from step to step and pass to pass.
 */
#include "seq/string_performance/validation.hpp"

#include "fixture.hpp"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace seq;
using namespace seq::testing;

// The sources inside passes carry their own copy of the context, so a changed context must be set
// before the passes are built.
struct Performance {
  PhysicalContext context = standard_context();
  std::vector<Pass> passes;
  PerformanceOptions options;
};

// One pass of two 1000-frame steps, every string struck at each step start.
Performance base() {
  Performance p;
  p.passes.push_back(plain_pass(p.context, 0, 2, 1000));
  return p;
}

std::string outcome(const Performance& p) {
  // Success and failure share one string, so a table row can expect either.
  auto r = validation::validate(p.context, p.passes, p.options);
  return r ? "end " + std::to_string(*r) : display_text(r.error());
}

const std::string kSize = "performance size or duration exceeds its finite bound";
const std::string kClock = "invalid performance input: invalid step clock or duration";
const std::string kStroke = "invalid performance input: invalid or unsorted stroke";
const std::string kPhysical = "invalid physical string source";

struct Case {
  const char* name;
  std::function<void(Performance&)> change;
  std::string expected;
};

TEST(Validation, ChecksEachBoundInOrder) {
  // Rows on either side of a limit fix it exactly, such as end_frame 2001 against 2002 for steps
  // that end at 2000. Where an edit would break two rules, the expected text shows which is
  // checked first. The one-bit row turns sound[3] from 0.0f to -0.0f, which float comparison would
  // miss but the bitwise context comparison reports.
  const std::vector<Case> cases = {
      {"valid", [](Performance&) {}, "end 2000"},
      {"no pass", [](Performance& p) { p.passes.clear(); }, kSize},
      {"17 passes",
       [](Performance& p) {
         p.passes.clear();
         for (int i = 0; i < 17; ++i) p.passes.push_back(plain_pass(p.context, 1000 * i, 1, 1000));
       },
       kSize},
      {"16 passes",
       [](Performance& p) {
         p.passes.clear();
         for (int i = 0; i < 16; ++i) p.passes.push_back(plain_pass(p.context, 1000 * i, 1, 1000));
       },
       "end 16000"},
      {"rate 7999", [](Performance& p) { p.options.sample_rate = 7999; }, kSize},
      {"rate 384001", [](Performance& p) { p.options.sample_rate = 384001; }, kSize},
      {"rate 8000", [](Performance& p) { p.options.sample_rate = 8000; }, "end 2000"},
      {"fresh entry with a return tie, before steps",
       [](Performance& p) {
         p.options.fresh_entry = true;
         p.options.return_ties[4] = true;
         // An empty pass alone gives the size error, so the fresh-entry message shows that this
         // option check comes before the step count.
         p.passes[0].clear();
       },
       "invalid performance input: fresh entry cannot infer a return tie"},
      {"no step", [](Performance& p) { p.passes[0].clear(); }, kSize},
      {"65 steps", [](Performance& p) { p.passes[0] = plain_pass(p.context, 0, 65, 10); }, kSize},
      {"64 steps", [](Performance& p) { p.passes[0] = plain_pass(p.context, 0, 64, 10); }, "end 640"},
      {"repeat with a step fewer",
       [](Performance& p) { p.passes.push_back(plain_pass(p.context, 2000, 1, 1000)); },
       "invalid performance input: repeat step count differs"},
      {"second pass one frame late",
       [](Performance& p) { p.passes.push_back(plain_pass(p.context, 2001, 2, 1000)); }, "end 4001"},
      {"second pass two frames late",
       [](Performance& p) { p.passes.push_back(plain_pass(p.context, 2002, 2, 1000)); }, kClock},
      {"first step late",
       [](Performance& p) { p.passes[0] = plain_pass(p.context, 1, 2, 1000); }, kClock},
      {"gap inside a pass",
       [](Performance& p) {
         p.passes[0][1].start += 1;
         // Without this the stroke at 1000 would start before its step, now at 1001, and a second
         // rule would be broken beside the clock rule.
         p.passes[0][1].strokes.clear();
       },
       kClock},
      {"step beyond ten hours",
       [](Performance& p) {
         p.options.sample_rate = 8000;
         // Ten hours at 8000 frames per second is 8000 * 36000 = 288000000 frames; the step ends
         // one beyond.
         p.passes[0][1].end = 8000ull * 36000 + 1;
       },
       kClock},
      {"lead equal to length", [](Performance& p) { p.passes[0][0].tie_release_lead = 1000; }, kClock},
      {"lead one less", [](Performance& p) { p.passes[0][0].tie_release_lead = 999; }, "end 2000"},
      {"stroke at the step end", [](Performance& p) { p.passes[0][0].strokes[5].start = 1000; }, kStroke},
      {"stroke of zero length", [](Performance& p) { p.passes[0][0].strokes[5].end = 0; }, kStroke},
      {"stroke beyond its step", [](Performance& p) { p.passes[0][0].strokes[5].end = 1001; }, kStroke},
      {"unsorted strokes",
       [](Performance& p) {
         // Both starts lie inside the step, so only their order is wrong: strokes[5] at 9 follows
         // strokes[4] at 10. Equal starts are allowed, as the unchanged base has six at one frame.
         p.passes[0][0].strokes[4].start = 10;
         p.passes[0][0].strokes[5].start = 9;
       },
       kStroke},
      {"level 0", [](Performance& p) { p.passes[0][0].strokes[0].level = 0.0f; }, kStroke},
      {"level NaN", [](Performance& p) { p.passes[0][0].strokes[0].level = NAN; }, kStroke},
      {"level 1", [](Performance& p) { p.passes[0][0].strokes[0].level = 1.0f; }, "end 2000"},
      {"string 6", [](Performance& p) { p.passes[0][0].strokes[0].string = 6; }, kStroke},
      {"two strokes on one string at one frame",
       [](Performance& p) {
         auto& s = p.passes[0][1];
         // Added at the end with the same start as the others, so the list stays sorted and the
         // repeated attack on string 2 is what fails.
         s.strokes.push_back(stroke(s, 2, 1000, 1500));
       },
       "invalid performance input: duplicate attack frame on one physical string"},
      {"stroke on a silent string",
       [](Performance& p) { p.passes[0][0].strings[2].source.reset(); }, kPhysical},
      {"stroke key differs", [](Performance& p) { p.passes[0][0].strokes[2].key += 1; }, kPhysical},
      {"stroke detune differs by one unit in the last place",
       [](Performance& p) {
         // The smallest positive float: the stroke's detune must equal its source's exactly, with
         // no tolerance.
         p.passes[0][0].strokes[2].detune_cents = std::nextafter(0.0f, 1.0f);
       },
       kPhysical},
      {"detune 1200",
       [](Performance& p) {
         // Source and stroke change together so that they still agree and the row tests the range
         // alone; 1200 is inside it and 1200.5 is not.
         auto& s = p.passes[0][0];
         s.strings[2].source->detune_cents = 1200.0f;
         s.strokes[2].detune_cents = 1200.0f;
       },
       "end 2000"},
      {"detune 1200.5",
       [](Performance& p) {
         auto& s = p.passes[0][0];
         s.strings[2].source->detune_cents = 1200.5f;
         s.strokes[2].detune_cents = 1200.5f;
       },
       kPhysical},
      {"source on the wrong string",
       [](Performance& p) { p.passes[0][0].strings[1].source->string = 0; }, kPhysical},
      {"source key disagrees with its fret",
       [](Performance& p) { p.passes[0][0].strings[1].source->fret = 1; }, kPhysical},
      {"context differs in one bit",
       [](Performance& p) { p.passes[0][1].strings[0].source->context.sound[3] = -0.0f; },
       "a plan cannot mix physical/source contexts"},
      {"declared end one frame later",
       [](Performance& p) { p.options.end_frame = 2001; }, "end 2001"},
      {"declared end two frames later", [](Performance& p) { p.options.end_frame = 2002; }, kSize},
      {"declared end early", [](Performance& p) { p.options.end_frame = 1999; }, kSize},
  };
  for (const Case& c : cases) {
    Performance p = base();
    c.change(p);
    EXPECT_EQ(outcome(p), c.expected) << c.name;
  }
}

// String 0 alone sounds `fret` over the capo; the key must stay within MIDI.
TEST(Validation, FretAndKeyLimitsFollowTheCapo) {
  struct FretCase {
    std::uint8_t open;
    std::uint8_t capo;
    std::uint8_t fret;
    bool accepted;
  };
  // Fret plus capo may reach 24: 22 + 2 passes and 23 + 2 fails, though key 65 is valid. The key
  // may reach 127: 120 + 5 + 2 passes and 120 + 5 + 3 = 128 fails. The last row gives 255, which
  // fits a byte but not a MIDI key.
  const FretCase cases[] = {
      {40, 2, 22, true}, {40, 2, 23, false}, {120, 5, 2, true}, {120, 5, 3, false}, {250, 5, 0, false},
  };
  for (const FretCase& f : cases) {
    Performance p;
    p.context.open_pitches[0] = f.open;
    p.context.capo = f.capo;
    PerformanceStep s = step(p.context, 0, 100, StringAction::Repluck);
    for (auto& slot : s.strings) slot.source.reset();
    PhysicalSource src{p.context, 0.0f, 0, f.fret,
                       static_cast<std::uint8_t>((f.open + f.capo + f.fret) & 0xff)};
    s.strings[0].source = src;
    // Comes after the source is set, because stroke() reads the key and detune from it.
    s.strokes.push_back(stroke(s, 0, 0, 100));
    p.passes.push_back({s});
    EXPECT_EQ(outcome(p), f.accepted ? "end 100" : kPhysical)
        << int{f.open} << "+" << int{f.capo} << "+" << int{f.fret};
  }
}

TEST(Validation, CountsStrokesOverAllPasses) {
  Performance p;
  // 16 passes of 64 steps with 32 strokes each: 32768 strokes.
  for (std::uint64_t pass = 0; pass < 16; ++pass) {
    Pass steps;
    for (std::uint64_t k = 0; k < 64; ++k) {
      const std::uint64_t start = (pass * 64 + k) * 100;
      PerformanceStep s = step(p.context, start, start + 100);
      // Starting one frame apart keeps the strokes sorted, and each string returns after six
      // frames, so no string has two attacks at one frame.
      for (std::uint8_t i = 0; i < 32; ++i) s.strokes.push_back(stroke(s, i % 6, start + i, start + 100));
      steps.push_back(s);
    }
    p.passes.push_back(steps);
  }
  EXPECT_EQ(outcome(p), "end 102400");
  auto& last = p.passes.back().back();
  // Frame 50 is after the last existing stroke at 31, so the sorting and duplicate rules still
  // hold and stroke 32769 fails on the count alone.
  last.strokes.push_back(stroke(last, 0, last.start + 50, last.end));
  EXPECT_EQ(outcome(p), kSize);
}

TEST(Validation, WalksTiesAcrossStepsAndPasses) {
  const PhysicalContext c = standard_context();
  // Two passes of two steps; strokes only where a test adds them.
  const auto two_passes = [&](const std::function<void(std::vector<Pass>&)>& change,
                              PerformanceOptions options = {}) {
    Performance p;
    p.options = options;
    p.passes = {plain_pass(c, 0, 2, 1000), plain_pass(c, 2000, 2, 1000)};
    change(p.passes);
    return outcome(p);
  };
  const auto silent_tie = [](std::vector<Pass>& passes) {
    passes[0][1].strings[3] = StringSlot{std::nullopt, StringAction::Tie};
    // The strokes go too, since a stroke on a string without a source is an error of its own.
    std::erase_if(passes[0][1].strokes, [](const Stroke& s) { return s.string == 3; });
  };
  EXPECT_EQ(two_passes(silent_tie),
            "tie has no matching prior physical attack at pass 0, step 1, string 3");
  PerformanceOptions fresh;
  fresh.fresh_entry = true;
  // fresh_entry affects a pass's first step, so the tie in step 1 fails as before.
  EXPECT_EQ(two_passes(silent_tie, fresh),
            "tie has no matching prior physical attack at pass 0, step 1, string 3");

  // The tied source equals the one struck in step 0, so the tie is accepted, even with its own
  // stroke still in step 1.
  EXPECT_EQ(two_passes([](std::vector<Pass>& passes) { passes[0][1].strings[2].action = StringAction::Tie; }),
            "end 4000");
  EXPECT_EQ(two_passes([&](std::vector<Pass>& passes) {
              passes[0][1].strings[2].action = StringAction::Tie;
              // Fret 1 gives key 51 while step 0 holds key 50. The stroke keys are raised too, so
              // they match the new source and the tie is what fails.
              passes[0][1].strings[2].source = source(c, 2, 1);
              for (auto& s : passes[0][1].strokes) {
                if (s.string == 2) s.key += 1;
              }
            }),
            "tie has no matching prior physical attack at pass 0, step 1, string 2");
  // A tie after a choke, or after a repluck without a stroke, has nothing to hold.
  EXPECT_EQ(two_passes([](std::vector<Pass>& passes) {
              passes[1][0].strings[4].action = StringAction::Choke;
              passes[1][1].strings[4].action = StringAction::Tie;
            }),
            "tie has no matching prior physical attack at pass 1, step 1, string 4");
  EXPECT_EQ(two_passes([](std::vector<Pass>& passes) {
              std::erase_if(passes[1][0].strokes, [](const Stroke& s) { return s.string == 4; });
              passes[1][1].strings[4].action = StringAction::Tie;
            }),
            "tie has no matching prior physical attack at pass 1, step 1, string 4");
  // Without return ties every later pass forgets what the strings held.
  EXPECT_EQ(two_passes([](std::vector<Pass>& passes) { passes[1][0].strings[5].action = StringAction::Tie; }),
            "tie has no matching prior physical attack at pass 1, step 0, string 5");
  // fresh_entry makes the same tie act as a repluck, so it needs nothing from pass 0.
  EXPECT_EQ(two_passes([](std::vector<Pass>& passes) { passes[1][0].strings[5].action = StringAction::Tie; },
                       fresh),
            "end 4000");

  const auto first_tie = [](std::vector<Pass>& passes) {
    for (auto& pass : passes) pass[0].strings[1].action = StringAction::Tie;
  };
  // Nothing sounds before pass 0, step 0, so this tie needs return_ties for string 1, which lets
  // the step's own stroke act as the source.
  EXPECT_EQ(two_passes(first_tie), "tie has no matching prior physical attack at pass 0, step 0, string 1");
  PerformanceOptions ret;
  ret.return_ties[1] = true;
  EXPECT_EQ(two_passes(first_tie, ret), "end 4000");
  EXPECT_EQ(two_passes([&](std::vector<Pass>& passes) {
              first_tie(passes);
              // Without that stroke even a return tie has nothing to pick.
              std::erase_if(passes[0][0].strokes, [](const Stroke& s) { return s.string == 1; });
            },
                       ret),
            "tie has no matching prior physical attack at pass 0, step 0, string 1");
  EXPECT_EQ(two_passes([&](std::vector<Pass>& passes) {
              first_tie(passes);
              // The choke ends pass 0 with string 1 silent, so pass 1 has no source to return to.
              passes[0][1].strings[1].action = StringAction::Choke;
            },
                       ret),
            "return tie has no matching picked source on physical string 1");
  EXPECT_EQ(two_passes([&](std::vector<Pass>& passes) {
              first_tie(passes);
              // The last pass must also end with the source held, although no pass follows it;
              // here its final step replucks string 1 without a stroke.
              std::erase_if(passes[1][1].strokes, [](const Stroke& s) { return s.string == 1; });
            },
                       ret),
            "return tie has no matching picked source on physical string 1");
  // Pass 1 begins with a repluck on string 1, which is refused: with the return tie set, its first
  // step must tie as well.
  EXPECT_EQ(two_passes([&](std::vector<Pass>& passes) { passes[0][0].strings[1].action = StringAction::Tie; },
                       ret),
            "return tie has no matching picked source on physical string 1");
}

} // namespace
