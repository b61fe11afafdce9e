/*
 * Compares the parameter catalogue with fixed numbers: a node kind word goes in, and the row
 * count, slots, labels, ranges, defaults and units that come back must match. The word carries a
 * type and a count byte, which is a number of voices or partials for some types and a mode for
 * others, so it can change what the rows say as well as how many there are. for_kind gives the
 * rows, and slot_of turns a parameter id into a position among them. Slots are plain positions, so
 * inserting or moving a row shifts the numbers expected here.
 */
#include "synth/modular/program/parameter_catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "synth/comb/tuning.hpp"

namespace synth {
namespace {

using C = ParameterCode;

// The default count of 0 still has a meaning for kinds that read it: a FunctionGenerator of 0 has
// no rows at all, while a Slew of 0 selects the rows that describe a rate.
NodeKindWord word(NodeType type, std::uint8_t count = 0) { return {type, count}; }

TEST(ParameterCatalog, RowCountsPerKindAndCount) {
  struct Case {
    NodeKindWord kind;
    std::size_t rows;
  };
  // Counted kinds have a fixed head followed by one group per unit: Unison 16 gives 11 + 16 x 6 =
  // 107 rows, Additive 64 gives 7 + 64 x 14 = 903 and FunctionGenerator 64 gives 10 + 64 x 3 =
  // 202. A count over the limit yields an empty table, not a shortened one, as Unison 17 and
  // Additive 65 show. The type value 38 also gets no rows.
  const Case cases[] = {
      {word(NodeType::Performance), 0},       {word(NodeType::Oscillator), 7},
      {word(NodeType::SyncOscillator), 15},    {word(NodeType::MultiWaveOscillator), 15},
      {word(NodeType::Wavefolder), 7},         {word(NodeType::CombResonator, 0), 9},
      {word(NodeType::FmOperator), 7},         {word(NodeType::Wavetable), 8},
      {word(NodeType::Lfo), 4},                {word(NodeType::Envelope), 5},
      {word(NodeType::Filter), 3},             {word(NodeType::StateVariableFilter), 8},
      {word(NodeType::LadderFilter), 8},       {word(NodeType::FilterBank), 34},
      {word(NodeType::Mixer), 4},              {word(NodeType::Vca), 3},
      {word(NodeType::Math), 2},               {word(NodeType::Noise), 1},
      {word(NodeType::ColoredNoise), 8},       {word(NodeType::PhysicalNoise), 8},
      {word(NodeType::SampleHold), 0},         {word(NodeType::UnitDelay), 0},
      {word(NodeType::Slew, 1), 6},            {word(NodeType::StepSequencer), 35},
      {word(NodeType::MusicalClock), 3},       {word(NodeType::Constant), 1},
      {word(NodeType::Output), 2},             {word(NodeType::ContourEnvelope), 11},
      {word(NodeType::SamplePlayer), 15},      {word(NodeType::Granular), 27},
      {word(NodeType::Unison, 16), 11 + 96},   {word(NodeType::Unison, 17), 0},
      {word(NodeType::Additive, 64), 7 + 896}, {word(NodeType::Additive, 65), 0},
      {word(NodeType::SpectralMorph, 2), 39},  {word(NodeType::SampleHoldBank, 32), 193},
      {word(NodeType::TriggerDelay, 3), 20},   {word(NodeType::SequentialSwitch, 16), 24},
      {word(NodeType::ControlSequencer, 32), 14 + 192},
      {word(NodeType::FunctionGenerator, 64), 10 + 192},
      {word(NodeType::FunctionGenerator, 0), 0},
      {word(static_cast<NodeType>(38)), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParameterCatalog::for_kind(c.kind).size(), c.rows) << static_cast<int>(c.kind.type);
  }
}

// Every row of every table is found at its own position, so lookups and
// the tables can never disagree.
TEST(ParameterCatalog, SlotOfEveryRowIsItsPosition) {
  for (int type = 0; type < kNodeTypeCount; ++type) {
    // Counts run past 64, so refused counts are visited too. They have no rows, and the inner loop
    // then does nothing.
    for (int count = 0; count <= 70; ++count) {
      const NodeKindWord kind{static_cast<NodeType>(type), static_cast<std::uint8_t>(count)};
      const auto rows = ParameterCatalog::for_kind(kind);
      for (std::size_t s = 0; s < rows.size(); ++s) {
        // Two rows with the same id would fail here as well, because slot_of can name just one
        // position for both.
        ASSERT_EQ(ParameterCatalog::slot_of(kind, rows[s].id), s) << type << "/" << count << " row " << s;
        // A NaN in one of the three columns fails this check too, since comparisons with NaN are
        // false.
        ASSERT_TRUE(rows[s].minimum <= rows[s].default_value && rows[s].default_value <= rows[s].maximum)
            << type << "/" << count << " row " << s;
      }
    }
  }
}

TEST(ParameterCatalog, CountedSlotsAndTheirLimits) {
  const NodeKindWord unison4 = word(NodeType::Unison, 4);
  // Groups lie one after another, so a slot is the head plus index x group size plus the place in
  // the group: 11 + 3 x 6 + 0 = 29. With four voices the last index is 3; index 4 has no slot
  // although the id itself is within the bound of 16.
  EXPECT_EQ(ParameterCatalog::slot_of(unison4, parameter_id(C::UnisonRatio, 3)), 29u);
  EXPECT_EQ(ParameterCatalog::slot_of(unison4, parameter_id(C::UnisonRatio, 4)), std::nullopt);
  // A count of 0 leaves no rows, so even an id without an index is not found.
  EXPECT_EQ(ParameterCatalog::slot_of(word(NodeType::Unison, 0), parameter_id(C::Ratio)), std::nullopt);
  // The level is the second of a partial's 14 rows, which gives 7 + 14 + 1 = 22. SpectralMorph has
  // a head of 11 rows, so the same id lands at 11 + 14 + 1 = 26, and MorphEnd at 10 closes that
  // head.
  EXPECT_EQ(ParameterCatalog::slot_of(word(NodeType::Additive, 2), parameter_id(C::PartialLevel, 1)), 22u);
  EXPECT_EQ(ParameterCatalog::slot_of(word(NodeType::SpectralMorph, 2), parameter_id(C::PartialLevel, 1)), 26u);
  EXPECT_EQ(ParameterCatalog::slot_of(word(NodeType::SpectralMorph, 2), parameter_id(C::MorphEnd)), 10u);
  EXPECT_EQ(ParameterCatalog::slot_of(word(NodeType::SequentialSwitch, 3), parameter_id(C::ChannelGain, 3)),
            std::nullopt);
  EXPECT_EQ(ParameterCatalog::slot_of(word(NodeType::Oscillator), parameter_id(C::Cutoff)), std::nullopt);
  // A plain id ignores its index.
  EXPECT_EQ(ParameterCatalog::slot_of(word(NodeType::Oscillator), parameter_id(C::Level, 9)), 3u);
}

TEST(ParameterCatalog, ModeAndCountDependentRows) {
  // For the comb resonator the count byte holds a CombMode. Row 3 keeps its position in both modes
  // but changes from a decay target to a feedback amount, so a value stored in that slot can only
  // be read together with the mode.
  const auto decay = ParameterCatalog::for_kind(word(NodeType::CombResonator, static_cast<std::uint8_t>(CombMode::DecayNegative)));
  const auto feedback = ParameterCatalog::for_kind(word(NodeType::CombResonator, static_cast<std::uint8_t>(CombMode::Feedback)));
  EXPECT_EQ(decay[3].label, "Fundamental decay target");
  EXPECT_EQ(feedback[3].label, "Signed loop feedback");
  EXPECT_EQ(ParameterCatalog::for_kind(word(NodeType::Slew, 1))[0].label, "Rise time constant");
  EXPECT_EQ(ParameterCatalog::for_kind(word(NodeType::Slew, 0))[0].label, "Rise rate");

  const auto additive = ParameterCatalog::for_kind(word(NodeType::Additive, 3));
  // Partial p starts at 7 + 14p with its ratio, followed by its level. The default ratios shown
  // are harmonic numbers: 1 for the first partial and 3 for the third, at 7 + 28 = 35. The first
  // partial has level 1 and the third level 0.
  EXPECT_EQ(additive[7].default_value, 1.0f);
  EXPECT_EQ(additive[8].default_value, 1.0f);
  EXPECT_EQ(additive[7 + 28].default_value, 3.0f);
  EXPECT_EQ(additive[8 + 28].default_value, 0.0f);

  const auto bank = ParameterCatalog::for_kind(word(NodeType::FilterBank));
  // The band levels start at 9 and the highpass level comes at 21, which leaves the twelve slots 9
  // to 20 in between. Slot 33 is the last of the 34 rows.
  EXPECT_EQ(bank[8].label, "Lowpass level");
  EXPECT_EQ(bank[9].label, "Band 1 level");
  EXPECT_EQ(bank[21].label, "Highpass level");
  EXPECT_EQ(bank[33].default_value, 5600.0f);

  const auto one = ParameterCatalog::for_kind(word(NodeType::SequentialSwitch, 1));
  // These limits follow the count: with a count of 1, row 0 reaches 1 and row 1 reaches 1 - 1 = 0.
  EXPECT_EQ(one[0].maximum, 1.0f);
  EXPECT_EQ(one[0].default_value, 1.0f);
  EXPECT_EQ(one[1].maximum, 0.0f);

  const auto function = ParameterCatalog::for_kind(word(NodeType::FunctionGenerator, 64));
  // With a count of 64, the defaults of rows 4 and 6 are 64 - 1 = 63, while row 5 may reach 64
  // itself.
  EXPECT_EQ(function[4].default_value, 63.0f);
  EXPECT_EQ(function[6].default_value, 63.0f);
  EXPECT_EQ(function[5].maximum, 64.0f);
}

TEST(ParameterCatalog, HertzRowsAreCappedByTheRate) {
  const auto filter = ParameterCatalog::for_kind(word(NodeType::Filter));
  // The cap is 0.45 x the rate. At 8000 that is 3600, which holds the value down; at 48000 it is
  // 21600, above the row's own maximum of 20000, so the value passes unchanged.
  EXPECT_EQ(filter[0].clamp_at_rate(20000.0f, 8000.0f), 3600.0f);
  EXPECT_EQ(filter[0].clamp_at_rate(20000.0f, 48000.0f), 20000.0f);
}

// The rows that show each further unit and scale, with every column.
TEST(ParameterCatalog, TellingRows) {
  using U = ParameterUnit;
  using S = ParameterScale;
  struct Case {
    NodeKindWord kind;
    std::size_t slot;
    std::string_view label;
    float minimum, maximum, def, smoothing;
    U unit;
    S scale;
  };
  const Case cases[] = {
      {word(NodeType::Oscillator), 6, "Restart phase on note", 0, 1, 0, 0, U::Count, S::Integer},
      {word(NodeType::SyncOscillator), 14, "Following read phase modulation index", 0, 64, 0, 5, U::ModulationIndex, S::Linear},
      {word(NodeType::Wavefolder), 2, "Fold threshold", 0.01f, 4, 1, 5, U::Number, S::Set},
      {word(NodeType::CombResonator, 1), 3, "Fundamental decay target", 50, 60000, 1000, 10, U::Milliseconds, S::Set},
      {word(NodeType::Lfo), 0, "Rate", 0, 40, 1, 5, U::Hertz, S::Linear},
      {word(NodeType::Filter), 0, "Cutoff", 20, 20000, 1200, 5, U::Hertz, S::Set},
      {word(NodeType::StateVariableFilter), 1, "Q", 0.25f, 32, 0.70710677f, 5, U::Quality, S::Set},
      {word(NodeType::StateVariableFilter), 6, "Input gain", -96, 24, 0, 10, U::Decibels, S::Linear},
      {word(NodeType::LadderFilter), 6, "Output tap slope", 6, 24, 24, 10, U::DecibelsPerOctave, S::Linear},
      {word(NodeType::Slew, 0), 0, "Rise rate", 0, 1000000000.0f, 24, 5, U::PerSecond, S::Linear},
      {word(NodeType::ContourEnvelope), 0, "Delay", 0, 20000, 0, 0, U::Milliseconds, S::Linear},
      {word(NodeType::Envelope), 3, "Release", 2, 30000, 250, 0, U::Milliseconds, S::Set},
      {word(NodeType::Vca), 2, "Exponential response (0 = linear)", 0, 8, 0, 5, U::Number, S::Linear},
  };
  for (const Case& c : cases) {
    // The reference outlives the range that for_kind returned, so it relies on the rows themselves
    // being stored elsewhere.
    const ParameterDomain& row = ParameterCatalog::for_kind(c.kind)[c.slot];
    EXPECT_EQ(row.label, c.label);
    EXPECT_EQ(row.minimum, c.minimum) << c.label;
    EXPECT_EQ(row.maximum, c.maximum) << c.label;
    EXPECT_EQ(row.default_value, c.def) << c.label;
    EXPECT_EQ(row.smoothing_ms, c.smoothing) << c.label;
    EXPECT_EQ(row.unit, c.unit) << c.label;
    EXPECT_EQ(row.scale, c.scale) << c.label;
  }
}

TEST(ParameterCatalog, IndexBounds) {
  // The bound limits the index inside an id, whatever count a node has; slot_of applies the node's
  // own count on top. A code that takes no index has a bound of 0.
  EXPECT_EQ(parameter_index_bound(static_cast<std::uint8_t>(C::PartialRatio)), 64);
  EXPECT_EQ(parameter_index_bound(static_cast<std::uint8_t>(C::UnisonPulseWidth)), 16);
  EXPECT_EQ(parameter_index_bound(static_cast<std::uint8_t>(C::SegmentCurve)), 64);
  EXPECT_EQ(parameter_index_bound(static_cast<std::uint8_t>(C::ChannelGain)), 16);
  EXPECT_EQ(parameter_index_bound(static_cast<std::uint8_t>(C::StageValue1)), 32);
  EXPECT_EQ(parameter_index_bound(static_cast<std::uint8_t>(C::CaptureResetValue)), 32);
  EXPECT_EQ(parameter_index_bound(static_cast<std::uint8_t>(C::SyncStrength)), 0);
}

}  // namespace
}  // namespace synth
