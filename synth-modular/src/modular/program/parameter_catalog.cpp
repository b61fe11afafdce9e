/*
 * Holds the parameter table of each node kind and translates a parameter id into its slot, which
 * is the position of its row in that table. The tables are assembled at compile time from the row
 * and toggle helpers. for_kind selects the table for a kind and its count, and slot_of finds an id
 * in it, by arithmetic for repeated members and mostly by search for the rest. The two must agree:
 * where a slot is computed, moving a row or renumbering a code without adapting the arithmetic
 * makes ids resolve to the wrong row.
 */
#include "synth/modular/program/parameter_catalog.hpp"

#include <array>
#include <string_view>

#include "synth/comb/tuning.hpp"

namespace synth {

namespace {

using C = ParameterCode;
using U = ParameterUnit;
constexpr ParameterScale kLin = ParameterScale::Linear;
// Used for rows such as cutoffs, Q and envelope times. It does not promise a positive minimum: the
// contour attack has this scale and starts at 0, so code that maps the range cannot simply take
// the logarithm of the minimum.
constexpr ParameterScale kLog = ParameterScale::Set;
constexpr ParameterScale kInt = ParameterScale::Integer;

// Builds one table row. The index separates members that share a code, such as the levels of
// different unison voices, and is 0 for parameters that exist once. Every kInt row in these tables
// passes a smoothing of 0, since gliding between two modes or counts would pass through values
// that mean nothing.
constexpr ParameterDomain row(std::string_view label, float minimum, float maximum, float def, float smoothing,
                              C code, U unit, ParameterScale scale, std::uint8_t index = 0) {
  ParameterDomain d;
  d.label = label;
  d.minimum = minimum;
  d.maximum = maximum;
  d.default_value = def;
  d.smoothing_ms = smoothing;
  d.id = parameter_id(code, index);
  d.unit = unit;
  d.scale = scale;
  return d;
}

// A 0/1 switch taken as it is.
constexpr ParameterDomain toggle(std::string_view label, C code, float def, std::uint8_t index = 0) {
  return row(label, 0.0f, 1.0f, def, 0.0f, code, U::Count, kInt, index);
}

// The three tuning controls every pitched source starts with.
constexpr ParameterDomain kRatio = row("Frequency ratio", 0, 64, 1, 5, C::Ratio, U::Number, kLin);
// 96 semitones are 8 octaves, a factor of 256 up or down. The fine control reaches one octave
// further, as 1200 cents are 12 semitones.
constexpr ParameterDomain kCoarse = row("Transpose", -96, 96, 0, 5, C::Coarse, U::Semitones, kLin);
constexpr ParameterDomain kFine = row("Fine tune", -1200, 1200, 0, 5, C::Fine, U::Cents, kLin);
// A linear gain of 4 is about +12 dB.
constexpr ParameterDomain kLevel = row("Level", 0, 4, 1, 10, C::Level, U::Number, kLin);
constexpr ParameterDomain kPulseWidth = row("Pulse width", 0.05f, 0.95f, 0.5f, 5, C::PulseWidth, U::Number, kLin);
constexpr ParameterDomain kStartPhase = row("Note start phase", 0, 1, 0, 0, C::Phase, U::CycleFraction, kLin);

// The array length is deduced from its entries, so a row can be added without adapting a size. Its
// place in the list decides its slot, and rows placed after it move up by one.
constexpr std::array kOscillator{
    kRatio, kCoarse, kFine, kLevel, kPulseWidth, kStartPhase, toggle("Restart phase on note", C::Retrigger, 0),
};

// The first seven rows follow the order of the plain oscillator, but the restart switch is on by
// default here, which is why it is a row of its own and not a shared constant. Sync mode starts at
// 1, hard.
constexpr std::array kSyncOscillator{
    kRatio,
    kCoarse,
    kFine,
    kLevel,
    kPulseWidth,
    kStartPhase,
    toggle("Restart both phases on note", C::Retrigger, 1),
    row("Following frequency ratio", 0, 64, 2.5f, 5, C::FollowerRatio, U::Number, kLin),
    row("Following transpose", -96, 96, 0, 5, C::FollowerCoarse, U::Semitones, kLin),
    row("Following fine tune", -1200, 1200, 0, 5, C::FollowerFine, U::Cents, kLin),
    row("Following note start phase", 0, 1, 0, 0, C::FollowerPhase, U::CycleFraction, kLin),
    row("Sync mode: free / hard / reverse / soft", 0, 3, 1, 0, C::SyncMode, U::Count, kInt),
    row("Sync reset/pull target", 0, 1, 0, 5, C::SyncPhase, U::CycleFraction, kLin),
    row("Soft circular phase pull", 0, 1, 1, 5, C::SyncStrength, U::Number, kLin),
    row("Following read phase modulation index", 0, 64, 0, 5, C::PhaseModDepth, U::ModulationIndex, kLin),
};

// Has the same number of rows as the sync oscillator but is not interchangeable with it: slots 7
// to 10 tune the sync clock here and the following oscillator there. Sync mode starts at 0, free.
constexpr std::array kMultiWave{
    kRatio,
    kCoarse,
    kFine,
    kLevel,
    kPulseWidth,
    kStartPhase,
    toggle("Restart audible and sync phases on note", C::Retrigger, 1),
    row("Sync clock frequency ratio", 0, 64, 1, 5, C::SyncClockRatio, U::Number, kLin),
    row("Sync clock transpose", -96, 96, 0, 5, C::SyncClockCoarse, U::Semitones, kLin),
    row("Sync clock fine tune", -1200, 1200, 0, 5, C::SyncClockFine, U::Cents, kLin),
    row("Sync clock note start phase", 0, 1, 0, 0, C::SyncClockPhase, U::CycleFraction, kLin),
    row("Sync mode: free / hard / reverse / soft", 0, 3, 0, 0, C::SyncMode, U::Count, kInt),
    row("Audible sync reset/pull target", 0, 1, 0, 5, C::SyncPhase, U::CycleFraction, kLin),
    row("Soft circular phase pull", 0, 1, 1, 5, C::SyncStrength, U::Number, kLin),
    row("Audible read phase modulation index", 0, 64, 0, 5, C::PhaseModDepth, U::ModulationIndex, kLin),
};

constexpr std::array kWavefolder{
    row("Fold drive", 0, 32, 2, 5, C::Drive, U::Number, kLin),
    row("Input bias", -8, 8, 0, 5, C::Bias, U::Number, kLin),
    row("Fold threshold", 0.01f, 4, 1, 5, C::Threshold, U::Number, kLog),
    row("Aligned dry / folded mix", 0, 1, 1, 5, C::Mix, U::Number, kLin),
    row("Output gain", -4, 4, 1, 10, C::OutputGain, U::Number, kLin),
    row("Output offset", -4, 4, 0, 10, C::Offset, U::Number, kLin),
    toggle("Reset folding history on note", C::Retrigger, 1),
};

constexpr ParameterDomain kCombRatio = row("Fundamental ratio", 0, 64, 1, 5, C::Ratio, U::Number, kLin);
constexpr ParameterDomain kCombDamping = row("Loop damping memory", 0, 0.95f, 0.25f, 5, C::Damping, U::Number, kLin);
constexpr ParameterDomain kCombInput = row("Excitation gain", 0, 4, 1, 10, C::InputGain, U::Number, kLin);
constexpr ParameterDomain kCombOutput = row("Output gain", -4, 4, 1, 10, C::OutputGain, U::Number, kLin);
constexpr ParameterDomain kCombMix = row("Dry/resonant mix", 0, 1, 1, 10, C::Mix, U::Number, kLin);
constexpr ParameterDomain kCombClear = toggle("Clear resonance on note", C::Retrigger, 1);

// Differs from kCombDecay in slot 3 alone, so the other eight slots mean the same in both modes.
// The feedback limits stop just short of 1 in magnitude, because a loop with a gain of 1 would not
// die away.
constexpr std::array kCombFeedback{
    kCombRatio,
    kCoarse,
    kFine,
    row("Signed loop feedback", -0.999999f, 0.999999f, 0.8f, 5, C::Feedback, U::Number, kLin),
    kCombDamping,
    kCombInput,
    kCombOutput,
    kCombMix,
    kCombClear,
};

// Slot 3 holds a decay time in place of the feedback amount. The row has a different code too, so
// an id for one mode is not found in the table of the other.
constexpr std::array kCombDecay{
    kCombRatio,
    kCoarse,
    kFine,
    row("Fundamental decay target", 50, 60000, 1000, 10, C::ResonanceDecay, U::Milliseconds, kLog),
    kCombDamping,
    kCombInput,
    kCombOutput,
    kCombMix,
    kCombClear,
};

constexpr std::array kFmOperator{
    kRatio,
    kCoarse,
    kFine,
    kLevel,
    row("Phase modulation index", 0, 64, 1, 5, C::PhaseModDepth, U::ModulationIndex, kLin),
    kStartPhase,
    toggle("Restart phase on note", C::Retrigger, 0),
};

// The phase modulation index is the last row here, slot 7, but slot 4 in the FM operator. Slots
// therefore belong to one kind and cannot be carried over to another, while ids can.
constexpr std::array kWavetable{
    kRatio,
    kCoarse,
    kFine,
    kLevel,
    row("Frame position", 0, 1, 0, 10, C::Position, U::Number, kLin),
    kStartPhase,
    toggle("Restart phase on note", C::Retrigger, 0),
    row("Phase modulation index", 0, 64, 1, 5, C::PhaseModDepth, U::ModulationIndex, kLin),
};

constexpr std::array kLfo{
    row("Rate", 0, 40, 1, 5, C::Rate, U::Hertz, kLin),
    row("Depth", 0, 1, 1, 10, C::Level, U::Number, kLin),
    row("Offset", -1, 1, 0, 10, C::Offset, U::Number, kLin),
    toggle("Restart on note", C::Retrigger, 0),
};

// Only the level is smoothed. The times and the sustain have a smoothing of 0, so a change to them
// is not spread over time by this field.
constexpr std::array kEnvelope{
    row("Attack", 0.5f, 20000, 5, 0, C::Attack, U::Milliseconds, kLog),
    row("Decay", 1, 20000, 150, 0, C::Decay, U::Milliseconds, kLog),
    row("Sustain", 0, 1, 0.7f, 0, C::Sustain, U::Number, kLin),
    row("Release", 2, 30000, 250, 0, C::Release, U::Milliseconds, kLog),
    kLevel,
};

constexpr ParameterDomain kKeyTracking =
    row("Key tracking around MIDI 60", -2, 2, 0, 5, C::KeyTracking, U::Number, kLin);

constexpr std::array kFilter{
    row("Cutoff", 20, 20000, 1200, 5, C::Cutoff, U::Hertz, kLog),
    row("Resonance", 0, 1, 0.2f, 5, C::Resonance, U::Number, kLin),
    kKeyTracking,
};

// The default Q is 1 / sqrt(2), the Butterworth value, which has no resonant peak. With mix gains
// of 1, 0 and 0 the default output is the lowpass alone. The mix gains are linear and signed,
// whereas the input and output gains are in decibels, where 0 means unchanged.
constexpr std::array kStateVariable{
    row("Cutoff", 20, 20000, 1200, 5, C::Cutoff, U::Hertz, kLog),
    row("Q", 0.25f, 32, 0.70710677f, 5, C::Quality, U::Quality, kLog),
    kKeyTracking,
    row("Lowpass mix gain", -4, 4, 1, 10, C::LowpassGain, U::Number, kLin),
    row("Raw bandpass mix gain", -4, 4, 0, 10, C::BandpassGain, U::Number, kLin),
    row("Highpass mix gain", -4, 4, 0, 10, C::HighpassGain, U::Number, kLin),
    row("Input gain", -96, 24, 0, 10, C::InputGain, U::Decibels, kLin),
    row("Output gain", -96, 24, 0, 10, C::OutputGain, U::Decibels, kLin),
};

// Resonance goes up to 1.25, past the threshold of 1 named in its label. The slope is a smoothed
// linear value and not a choice of four, so it can rest between taps, at 15 for example.
constexpr std::array kLadder{
    row("Stage cutoff / resonance tuning", 20, 20000, 1200, 5, C::Cutoff, U::Hertz, kLog),
    row("Resonance (1 = self-oscillation threshold)", 0, 1.25f, 0.2f, 5, C::Resonance, U::Number, kLin),
    kKeyTracking,
    row("Input drive", -24, 36, 0, 10, C::Drive, U::Decibels, kLin),
    row("Stage saturation", 0, 1, 1, 10, C::Saturation, U::Number, kLin),
    row("Low-frequency gain compensation", 0, 1, 0, 10, C::PassbandCompensation, U::Number, kLin),
    row("Output tap slope", 6, 24, 24, 10, C::Slope, U::DecibelsPerOctave, kLin),
    row("Output gain", -36, 12, 0, 10, C::OutputGain, U::Decibels, kLin),
};

constexpr std::array<std::string_view, 12> kBandLevelLabels{
    "Band 1 level", "Band 2 level", "Band 3 level", "Band 4 level",  "Band 5 level",  "Band 6 level",
    "Band 7 level", "Band 8 level", "Band 9 level", "Band 10 level", "Band 11 level", "Band 12 level",
};
constexpr std::array<std::string_view, 12> kBandCenterLabels{
    "Band 1 center", "Band 2 center", "Band 3 center", "Band 4 center",  "Band 5 center",  "Band 6 center",
    "Band 7 center", "Band 8 center", "Band 9 center", "Band 10 center", "Band 11 center", "Band 12 center",
};
// Every second center is double the one two places before it: 125, 250, 500 up to 4000, and 175,
// 350, 700 up to 5600. The default lowpass at 100 and highpass at 7500 lie just outside this span.
constexpr std::array<float, 12> kBandCenters{125, 175, 250, 350, 500, 700, 1000, 1400, 2000, 2800, 4000, 5600};

constexpr std::array<ParameterDomain, 34> make_filter_bank() {
  // The 34 rows are 8 global ones, 14 levels in slots 8 to 21 and 12 centers in slots 22 to 33.
  // The lowpass and highpass levels enclose the 12 band levels, so no center exists for slots 8
  // and 21.
  std::array<ParameterDomain, 34> t{};
  t[0] = row("Global tuning", -48, 48, 0, 5, C::Coarse, U::Semitones, kLin);
  t[1] = row("Bandpass Q", 0.5f, 32, 7, 5, C::Quality, U::Quality, kLog);
  t[2] = row("Log-frequency spacing around 1 kHz", 0.25f, 4, 1, 5, C::Spacing, U::Number, kLog);
  t[3] = row("Lowpass cutoff", 20, 20000, 100, 5, C::LowCutoff, U::Hertz, kLog);
  t[4] = row("Highpass cutoff", 20, 20000, 7500, 5, C::HighCutoff, U::Hertz, kLog);
  t[5] = row("Output gain", -36, 12, 0, 10, C::OutputGain, U::Decibels, kLin);
  t[6] = row("Dry/wet", 0, 1, 1, 10, C::Mix, U::Number, kLin);
  t[7] = kKeyTracking;
  t[8] = row("Lowpass level", -4, 4, 1, 10, C::Band01, U::Number, kLin);
  for (int b = 0; b < 12; ++b) {
    // The code numbers run one ahead of the labels, because Band01 is the lowpass: \"Band 1
    // level\" has code Band02, and b = 11 gives Band13 in slot 20. This needs Band02 to Band13 to
    // be consecutive enumerators, and Center01 to Center12 likewise.
    t[9 + b] = row(kBandLevelLabels[b], -4, 4, 1, 10, static_cast<C>(static_cast<int>(C::Band02) + b), U::Number, kLin);
    t[22 + b] = row(kBandCenterLabels[b], 20, 20000, kBandCenters[b], 5,
                    static_cast<C>(static_cast<int>(C::Center01) + b), U::Hertz, kLog);
  }
  t[21] = row("Highpass level", -4, 4, 1, 10, C::Band14, U::Number, kLin);
  return t;
}
constexpr auto kFilterBank = make_filter_bank();

constexpr std::array kMixer{
    row("Input 1", -4, 4, 1, 10, C::Gain1, U::Number, kLin),
    row("Input 2", -4, 4, 1, 10, C::Gain2, U::Number, kLin),
    row("Input 3", -4, 4, 1, 10, C::Gain3, U::Number, kLin),
    row("Input 4", -4, 4, 1, 10, C::Gain4, U::Number, kLin),
};

constexpr std::array kVca{
    row("Gain", 0, 4, 1, 10, C::Gain, U::Number, kLin),
    row("Control bias", -1, 1, 0, 10, C::Bias, U::Number, kLin),
    row("Exponential response (0 = linear)", 0, 8, 0, 5, C::Curve, U::Number, kLin),
};

constexpr std::array kMath{
    row("Scale", -16, 16, 1, 10, C::Scale, U::Number, kLin),
    row("Offset", -16, 16, 0, 10, C::Offset, U::Number, kLin),
};

constexpr std::array kNoise{row("Level", 0, 4, 1, 10, C::Level, U::Number, kLin)};

// Both noise kinds share these eight rows and differ only in the label of the slope. The default
// slope of -3.0103 dB per octave is 10 x log10(1/2), which halves the power with each octave. The
// seed ends at 16777216, 2 to the power 24, because a float holds every integer up to there
// exactly and skips some beyond it.
constexpr std::array<ParameterDomain, 8> make_noise_spectrum(std::string_view slope_label) {
  return {
      row("Output level", 0, 4, 1, 10, C::Level, U::Number, kLin),
      row(slope_label, -6, 6, -3.0103f, 5, C::Slope, U::DecibelsPerOctave, kLin),
      row("Approximation range start", 1, 20000, 20, 5, C::LowCutoff, U::Hertz, kLog),
      row("Approximation range end", 1, 20000, 20000, 5, C::HighCutoff, U::Hertz, kLog),
      row("Unity magnitude frequency", 1, 20000, 1000, 5, C::ReferenceFrequency, U::Hertz, kLog),
      row("Note-start seed", 0, 16777216, 0, 0, C::RandomSeed, U::Count, kInt),
      toggle("Restart history on note", C::Retrigger, 0),
      row("Output offset", -4, 4, 0, 10, C::Offset, U::Number, kLin),
  };
}
constexpr auto kColoredNoise = make_noise_spectrum("Bilinear spectrum slope");
constexpr auto kPhysicalNoise = make_noise_spectrum("Physical-Hz spectrum slope");

constexpr ParameterDomain kSlewReset = row("Reset value", -1e6f, 1e6f, 0, 0, C::InitialValue, U::Number, kLin);
constexpr ParameterDomain kSlewRetrigger = toggle("Reset on note", C::Retrigger, 0);
constexpr ParameterDomain kSlewGain = row("Output gain", -4, 4, 1, 10, C::Gain, U::Number, kLin);
constexpr ParameterDomain kSlewOffset = row("Output offset", -1e6f, 1e6f, 0, 10, C::Offset, U::Number, kLin);

// The linear and exponential tables differ in their first two rows: rates per second here, time
// constants in milliseconds there. The codes differ as well, so switching the mode makes ids of
// the old pair unknown, while slots 2 to 5 keep their meaning.
constexpr std::array kSlewLinear{
    row("Rise rate", 0, 1000000000.0f, 24, 5, C::RiseRate, U::PerSecond, kLin),
    row("Fall rate", 0, 1000000000.0f, 36, 5, C::FallRate, U::PerSecond, kLin),
    kSlewReset,
    kSlewRetrigger,
    kSlewGain,
    kSlewOffset,
};

constexpr std::array kSlewExponential{
    row("Rise time constant", 0.01f, 60000, 120, 5, C::RiseTime, U::Milliseconds, kLog),
    row("Fall time constant", 0.01f, 60000, 250, 5, C::FallTime, U::Milliseconds, kLog),
    kSlewReset,
    kSlewRetrigger,
    kSlewGain,
    kSlewOffset,
};

constexpr std::array<ParameterDomain, 35> make_step_sequencer() {
  std::array<ParameterDomain, 35> t{};
  t[0] = row("Internal step clock", 0, 40, 4, 5, C::Rate, U::Hertz, kLin);
  t[1] = row("Steps", 1, 32, 8, 0, C::Length, U::Count, kInt);
  t[2] = row("Gate fraction", 0.01f, 0.99f, 0.5f, 5, C::Duty, U::Number, kLin);
  // All 32 pitch rows exist whatever the \"Steps\" parameter says; that is a live value with a
  // default of 8, not a count that sizes the table. The rows share one label and are told apart by
  // their codes, so Step01 and the 31 enumerators after it must be consecutive.
  for (int s = 0; s < 32; ++s) {
    t[3 + s] = row("Step pitch offset", -96, 96, 0, 0, static_cast<C>(static_cast<int>(C::Step01) + s), U::Semitones, kLin);
  }
  return t;
}
constexpr auto kStepSequencer = make_step_sequencer();

// The ratio limits mirror each other around 1: 0.015625 is 1/64, one cycle in 64 quarters, and 64
// is that many cycles in a single quarter.
constexpr std::array kMusicalClock{
    row("Cycles / quarter", 0.015625f, 64, 1, 0, C::Ratio, U::Number, kLin),
    row("Phase offset", 0, 1, 0, 0, C::Offset, U::CycleFraction, kLin),
    row("Pulse duty", 0, 1, 0.5f, 0, C::Duty, U::Number, kLin),
};

constexpr std::array kConstant{row("Value", -1e6f, 1e6f, 0, 10, C::Value, U::Number, kLin)};

constexpr std::array kOutput{
    row("Gain", 0, 4, 1, 10, C::Gain, U::Number, kLin),
    row("Stereo balance", -1, 1, 0, 10, C::Pan, U::Number, kLin),
};

// Unlike in kEnvelope, the attack, decay and release times may be 0 here, so code that divides by
// a time has to handle that case. Only the contour level is smoothed.
constexpr std::array kContour{
    row("Delay", 0, 20000, 0, 0, C::Delay, U::Milliseconds, kLin),
    row("Attack", 0, 20000, 5, 0, C::Attack, U::Milliseconds, kLog),
    row("Hold", 0, 20000, 0, 0, C::Hold, U::Milliseconds, kLin),
    row("Decay", 0, 20000, 150, 0, C::Decay, U::Milliseconds, kLog),
    row("Sustain", 0, 1, 0.7f, 0, C::Sustain, U::Number, kLin),
    row("Release", 0, 30000, 250, 0, C::Release, U::Milliseconds, kLog),
    row("Attack curvature", -8, 8, 0, 0, C::AttackCurve, U::Number, kLin),
    row("Decay curvature", -8, 8, 0, 0, C::DecayCurve, U::Number, kLin),
    row("Release curvature", -8, 8, 0, 0, C::ReleaseCurve, U::Number, kLin),
    toggle("Reset envelope level on gate", C::Retrigger, 0),
    row("Contour level", 0, 4, 1, 10, C::Level, U::Number, kLin),
};

// The same code can have another range in another kind. Position is a displacement from -1 to 1
// here, but an absolute place from 0 to 1 in the granular table, so a value has to be checked
// against the table of its own kind.
constexpr std::array kSamplePlayer{
    kRatio,
    kCoarse,
    kFine,
    kLevel,
    row("Signed playback speed", -4, 4, 1, 5, C::Speed, U::Number, kLin),
    row("Source region start", 0, 1, 0, 0, C::SampleStart, U::Number, kLin),
    row("Source region end", 0, 1, 1, 0, C::SampleEnd, U::Number, kLin),
    row("Note start within source region", 0, 1, 0, 0, C::SampleOffset, U::Number, kLin),
    row("One shot / forward / ping pong", 0, 2, 0, 0, C::LoopMode, U::Count, kInt),
    row("Source loop overlap", 0, 2000, 0, 0, C::Crossfade, U::Milliseconds, kLin),
    row("Linear to cosine overlap", 0, 1, 1, 0, C::CrossfadeCurve, U::Number, kLin),
    toggle("Restart on note", C::Retrigger, 1),
    toggle("Freeze source cursor/scan", C::Freeze, 0),
    row("Live read-position displacement", -1, 1, 0, 5, C::Position, U::Number, kLin),
    row("Source position CV amount", -4, 4, 1, 5, C::PositionCvAmount, U::Number, kLin),
};

// At the default density of 40 grains per second and a duration of 100 ms, about 4 grains overlap.
// The upper limits, 1000 per second and 2000 ms, would mean about 2000, so these rows alone do not
// keep the overlap small.
constexpr std::array kGranular{
    kRatio,
    kCoarse,
    kFine,
    kLevel,
    row("Signed playback speed", -4, 4, 1, 5, C::Speed, U::Number, kLin),
    row("Grain scan position", 0, 1, 0.5f, 5, C::Position, U::Number, kLin),
    row("Source region start", 0, 1, 0, 0, C::SampleStart, U::Number, kLin),
    row("Source region end", 0, 1, 1, 0, C::SampleEnd, U::Number, kLin),
    row("Grain density", 0, 1000, 40, 5, C::Rate, U::Hertz, kLin),
    row("Grain duration", 1, 2000, 100, 5, C::GrainSize, U::Milliseconds, kLog),
    row("Birth-position spread", 0, 1, 0, 5, C::GrainPositionSpread, U::Number, kLin),
    row("Birth-pitch spread", 0, 2400, 0, 5, C::GrainPitchSpread, U::Cents, kLin),
    row("Stereo balance", -1, 1, 0, 5, C::Pan, U::Number, kLin),
    row("Birth-pan spread", 0, 1, 0, 5, C::GrainPanSpread, U::Number, kLin),
    row("Birth-gain spread", 0, 24, 0, 5, C::GrainGainSpread, U::Decibels, kLin),
    row("Birth-duration spread", 0, 1, 0, 5, C::GrainSizeSpread, U::Number, kLin),
    row("Launch-interval spread", 0, 1, 0, 5, C::GrainTimingSpread, U::Number, kLin),
    row("Reverse-grain probability", 0, 1, 0, 5, C::GrainReverseChance, U::Number, kLin),
    row("Hann / triangle / Gaussian / Tukey", 0, 3, 0, 0, C::GrainWindowShape, U::Count, kInt),
    row("Gaussian width / Tukey taper", 0.05f, 1, 0.5f, 5, C::GrainWindowWidth, U::Number, kLin),
    row("Window peak position", 0.05f, 0.95f, 0.5f, 5, C::GrainWindowSkew, U::Number, kLin),
    row("Independent source scan rate", -4, 4, 0, 5, C::ScanRate, U::Number, kLin),
    toggle("Restart on note", C::Retrigger, 1),
    toggle("Freeze source cursor/scan", C::Freeze, 0),
    row("Clamp / wrap / reflect grains", 0, 2, 0, 0, C::GrainBoundaryMode, U::Count, kInt),
    row("Birth-randomness seed", 0, 16777216, 0, 0, C::RandomSeed, U::Count, kInt),
    row("Source position CV amount", -4, 4, 1, 5, C::PositionCvAmount, U::Number, kLin),
};

// ---- Counted kinds sharing one table of the largest count ----

constexpr std::size_t kUnisonFixed = 11;
// Has to match the limit of 16 that node_port_counts applies to this kind, or ports and parameters
// would disagree about the largest count. The limits for lanes, switch stages and sequencer steps
// are paired in the same way.
constexpr std::size_t kUnisonMax = 16;
constexpr std::array<ParameterDomain, kUnisonFixed + 6 * kUnisonMax> make_unison() {
  std::array<ParameterDomain, kUnisonFixed + 6 * kUnisonMax> t{};
  t[0] = kRatio;
  t[1] = kCoarse;
  t[2] = kFine;
  t[3] = kLevel;
  t[4] = kPulseWidth;
  t[5] = kStartPhase;
  t[6] = toggle("Restart phase on note", C::Retrigger, 0);
  t[7] = row("Outer unison detune", 0, 2400, 15, 5, C::UnisonDetune, U::Cents, kLin);
  t[8] = row("Symmetric stereo spread", 0, 1, 0.6f, 5, C::UnisonSpread, U::Number, kLin);
  t[9] = row("Restart phase span", 0, 1, 0, 0, C::UnisonPhaseSpread, U::CycleFraction, kLin);
  t[10] = row("Count gain normalization exponent", 0, 1, 1, 5, C::UnisonNormalization, U::Number, kLin);
  // Rows of one member stay together, member after member, so the table for a smaller count is
  // simply the front part of this one. That works because no row here depends on the count. Three
  // members use 11 + 6 x 3 = 29 rows.
  for (std::size_t k = 0; k < kUnisonMax; ++k) {
    const auto i = static_cast<std::uint8_t>(k);
    ParameterDomain* r = &t[kUnisonFixed + 6 * k];
    // The six codes have to be consecutive enumerators in this very order, since slot_of derives
    // the row from the distance to UnisonRatio.
    r[0] = row("Oscillator frequency ratio", 0, 64, 1, 5, C::UnisonRatio, U::Number, kLin, i);
    r[1] = row("Oscillator fine tune", -2400, 2400, 0, 5, C::UnisonFine, U::Cents, kLin, i);
    r[2] = row("Oscillator signed level", -4, 4, 1, 10, C::UnisonLevel, U::Number, kLin, i);
    r[3] = row("Oscillator pan offset", -1, 1, 0, 5, C::UnisonPan, U::Number, kLin, i);
    r[4] = row("Oscillator restart phase offset", -1, 1, 0, 0, C::UnisonPhase, U::CycleFraction, kLin, i);
    // From the default width of 0.5 the offset spans 0.05 to 0.95, the limits of kPulseWidth. From
    // other widths the sum can leave them: 0.95 + 0.45 is 1.4.
    r[5] = row("Oscillator pulse width offset", -0.45f, 0.45f, 0, 5, C::UnisonPulseWidth, U::Number, kLin, i);
  }
  return t;
}
constexpr auto kUnison = make_unison();

constexpr std::size_t kPartialMax = 64;
// Carries the two labels in which the additive and the spectral morph partials differ; their other
// twelve labels are the same.
struct PartialLabels {
  std::string_view ratio;
  std::string_view level;
};

// The fourteen rows of partial k (index k): the first partial sounds at
// ratio 1 and level 1, every further one at its harmonic ratio and silent.
constexpr void partial_rows(ParameterDomain* r, std::size_t k, PartialLabels labels) {
  const auto i = static_cast<std::uint8_t>(k);
  // The default ratio of the last partial, k = 63, is 64 and so lands exactly on the maximum.
  // Raising kPartialMax alone would give further partials a default outside their own range.
  r[0] = row(labels.ratio, 0, 64, static_cast<float>(k + 1), 5, C::PartialRatio, U::Number, kLin, i);
  r[1] = row(labels.level, -4, 4, k == 0 ? 1.0f : 0.0f, 10, C::PartialLevel, U::Number, kLin, i);
  r[2] = row("Partial phase offset", -1, 1, 0, 5, C::PartialPhase, U::CycleFraction, kLin, i);
  r[3] = row("Partial envelope amount", 0, 1, 0, 5, C::PartialEnvelopeAmount, U::Number, kLin, i);
  r[4] = row("Delay", 0, 20000, 0, 0, C::PartialDelay, U::Milliseconds, kLin, i);
  r[5] = row("Attack", 0, 20000, 5, 0, C::PartialAttack, U::Milliseconds, kLog, i);
  r[6] = row("Hold", 0, 20000, 0, 0, C::PartialHold, U::Milliseconds, kLin, i);
  r[7] = row("Decay", 0, 20000, 150, 0, C::PartialDecay, U::Milliseconds, kLog, i);
  r[8] = row("Sustain", 0, 1, 0.7f, 0, C::PartialSustain, U::Number, kLin, i);
  r[9] = row("Release", 0, 30000, 250, 0, C::PartialRelease, U::Milliseconds, kLog, i);
  r[10] = row("Attack curvature", -8, 8, 0, 5, C::PartialAttackCurve, U::Number, kLin, i);
  r[11] = row("Decay curvature", -8, 8, 0, 5, C::PartialDecayCurve, U::Number, kLin, i);
  r[12] = row("Release curvature", -8, 8, 0, 5, C::PartialReleaseCurve, U::Number, kLin, i);
  r[13] = toggle("Reset envelope level on gate", C::PartialEnvelopeRetrigger, 0, i);
}

constexpr ParameterDomain kSourcePhaseModDepth =
    row("Phase modulation index", 0, 64, 1, 5, C::PhaseModDepth, U::ModulationIndex, kLin);

constexpr std::array<ParameterDomain, kAdditiveFixed + 14 * kPartialMax> make_additive() {
  std::array<ParameterDomain, kAdditiveFixed + 14 * kPartialMax> t{};
  t[0] = kRatio;
  t[1] = kCoarse;
  t[2] = kFine;
  t[3] = kLevel;
  t[4] = kSourcePhaseModDepth;
  t[5] = kStartPhase;
  t[6] = toggle("Restart phase on note", C::Retrigger, 0);
  // Partials begin right behind the seven shared rows, so this layout relies on kAdditiveFixed
  // being 7. Partial k starts at 7 + 14 x k; the third one, k = 2, fills slots 35 to 48.
  for (std::size_t k = 0; k < kPartialMax; ++k) {
    partial_rows(&t[kAdditiveFixed + 14 * k], k, {"Partial frequency ratio", "Partial signed level"});
  }
  return t;
}
constexpr auto kAdditive = make_additive();

constexpr std::array<ParameterDomain, kMorphFixed + 14 * kPartialMax> make_spectral_morph() {
  std::array<ParameterDomain, kMorphFixed + 14 * kPartialMax> t{};
  // Copying the shared rows keeps slots 0 to 6 equal to those of the additive kind. The four morph
  // rows follow, which pushes every partial back by 4 and needs kMorphFixed to be 11. slot_of has
  // both shifts written in as plain numbers.
  for (std::size_t s = 0; s < kAdditiveFixed; ++s) t[s] = kAdditive[s];
  t[7] = row("Morph position", 0, 1, 0, 5, C::MorphPosition, U::Number, kLin);
  t[8] = row("Morph position CV amount", -4, 4, 1, 5, C::MorphCvAmount, U::Number, kLin);
  t[9] = row("Scan start", 0, 1, 0, 5, C::MorphStart, U::Number, kLin);
  t[10] = row("Scan end", 0, 1, 1, 5, C::MorphEnd, U::Number, kLin);
  for (std::size_t k = 0; k < kPartialMax; ++k) {
    partial_rows(&t[kMorphFixed + 14 * k], k, {"Partial frequency multiplier", "Partial signed level multiplier"});
  }
  return t;
}
constexpr auto kSpectralMorph = make_spectral_morph();

constexpr std::size_t kLaneMax = 32;
constexpr std::array<ParameterDomain, 1 + 6 * kLaneMax> make_sample_hold_bank() {
  std::array<ParameterDomain, 1 + 6 * kLaneMax> t{};
  t[0] = toggle("Reset hold bank on note", C::Retrigger, 1);
  for (std::size_t k = 0; k < kLaneMax; ++k) {
    const auto i = static_cast<std::uint8_t>(k);
    // Lane k starts at 1 + 6 x k, behind the one shared switch. The capture mode comes first
    // because its code is the base from which slot_of counts the other five.
    ParameterDomain* r = &t[1 + 6 * k];
    r[0] = row("Capture (0 rising, 1 falling, 2 both, 3 track high, 4 track low)", 0, 4, 0, 0, C::CaptureMode,
               U::Count, kInt, i);
    r[1] = row("Clock threshold", -16, 16, 0.5f, 0, C::CaptureThreshold, U::Number, kLin, i);
    r[2] = row("Clock hysteresis width", 0, 32, 0, 0, C::CaptureHysteresis, U::Number, kLin, i);
    r[3] = row("Live mapped gain", -16, 16, 1, 5, C::CaptureGain, U::Number, kLin, i);
    r[4] = row("Live mapped offset", -1e6f, 1e6f, 0, 5, C::CaptureOffset, U::Number, kLin, i);
    r[5] = row("Reset held value", -1e6f, 1e6f, 0, 0, C::CaptureResetValue, U::Number, kLin, i);
  }
  return t;
}
constexpr auto kSampleHoldBank = make_sample_hold_bank();

constexpr std::array<ParameterDomain, 2 + 6 * kLaneMax> make_trigger_delay() {
  std::array<ParameterDomain, 2 + 6 * kLaneMax> t{};
  t[0] = row("Coupling (0 independent, 1 parallel, 2 series)", 0, 2, 1, 0, C::Coupling, U::Count, kInt);
  t[1] = toggle("Reset bank on note", C::Retrigger, 1);
  for (std::size_t k = 0; k < kLaneMax; ++k) {
    const auto i = static_cast<std::uint8_t>(k);
    // Two shared rows come first, so lane k starts at 2 + 6 x k. The order of the six rows must
    // follow the order of their codes, beginning with TriggerDelayMs.
    ParameterDomain* r = &t[2 + 6 * k];
    r[0] = row("Delay (latched on arrival)", 0, 60000, 0, 0, C::TriggerDelayMs, U::Milliseconds, kLin, i);
    r[1] = row("Pulse width (latched on arrival)", 0, 60000, 10, 0, C::TriggerWidthMs, U::Milliseconds, kLin, i);
    r[2] = row("Trigger threshold", -16, 16, 0.5f, 0, C::TriggerThreshold, U::Number, kLin, i);
    r[3] = row("Trigger hysteresis width", 0, 32, 0, 0, C::TriggerHysteresis, U::Number, kLin, i);
    r[4] = row("Busy retrigger (0 ignore, 1 restart, 2 extend)", 0, 2, 1, 0, C::TriggerPolicy, U::Count, kInt, i);
    r[5] = row("Live pulse level", -16, 16, 1, 5, C::TriggerLevel, U::Number, kLin, i);
  }
  return t;
}
constexpr auto kTriggerDelay = make_trigger_delay();

// ---- Counted kinds with one table per count ----

// Tables of count 1..max laid end to end; table n starts at offset(n).
template <std::size_t Fixed, std::size_t PerMember, std::size_t Max>
struct PerCountTables {
  // Adds up the sizes of the tables for counts 1 to n - 1. With 8 fixed rows and 1 per member, n =
  // 3 gives 8 x 2 + 1 x 2 x 3 / 2 = 19, which is 9 + 10. The division is exact because (n - 1) x n
  // is always even. n must be at least 1, as n - 1 would wrap around for 0.
  static constexpr std::size_t offset(std::size_t n) { return Fixed * (n - 1) + PerMember * (n - 1) * n / 2; }
  // Sum of all table sizes: 8 x 16 + 16 x 17 / 2 = 264 rows for the sequential switch.
  static constexpr std::size_t kTotal = Fixed * Max + PerMember * Max * (Max + 1) / 2;
  std::array<ParameterDomain, kTotal> rows{};

  // Does not check n, so the caller has to ensure it lies in 1..Max. The span points into this
  // object and is valid only as long as the object lives.
  std::span<const ParameterDomain> table(std::size_t n) const noexcept {
    return std::span<const ParameterDomain>(rows).subspan(offset(n), Fixed + PerMember * n);
  }
};

constexpr std::size_t kSwitchMax = 16;
using SwitchTables = PerCountTables<8, 1, kSwitchMax>;
constexpr SwitchTables make_sequential_switch() {
  SwitchTables t;
  // A separate table is built for each count because limits and defaults depend on it. With n = 4
  // the active stages run from 1 to 4 with a default of 4, and the reset stage from 0 to 3. A
  // shared table cut to length could not express that.
  for (std::size_t n = 1; n <= kSwitchMax; ++n) {
    ParameterDomain* r = &t.rows[SwitchTables::offset(n)];
    const float count = static_cast<float>(n);
    r[0] = row("Active stages", 1, count, count, 0, C::Length, U::Count, kInt);
    // Zero-based, so the top is count - 1. With a single stage the range shrinks to 0..0, and code
    // that divides by maximum minus minimum would meet a zero.
    r[1] = row("Reset stage (zero-based)", 0, count - 1, 0, 0, C::InitialStep, U::Count, kInt);
    r[2] = row("Direction (0 forward, 1 reverse, 2 ping-pong)", 0, 2, 0, 0, C::Direction, U::Count, kInt);
    r[3] = row("Clock/reset threshold", -16, 16, 0.5f, 0, C::Threshold, U::Number, kLin);
    r[4] = row("Clock/reset hysteresis width", 0, 32, 0, 0, C::Hysteresis, U::Number, kLin);
    r[5] = toggle("Reset on note", C::Retrigger, 1);
    r[6] = row("Output gain", -16, 16, 1, 10, C::Gain, U::Number, kLin);
    r[7] = row("Output offset", -1e6f, 1e6f, 0, 10, C::Offset, U::Number, kLin);
    for (std::size_t k = 0; k < n; ++k) {
      // One row per channel, in slots 8 to 7 + n, all with the same code and told apart by the
      // index alone.
      r[8 + k] = row("Channel signed gain", -16, 16, 1, 5, C::ChannelGain, U::Number, kLin, static_cast<std::uint8_t>(k));
    }
  }
  return t;
}
constexpr SwitchTables kSequentialSwitch = make_sequential_switch();

constexpr std::size_t kStepMax = 32;
using SequencerTables = PerCountTables<14, 6, kStepMax>;
constexpr SequencerTables make_control_sequencer() {
  SequencerTables t;
  // Built per count for the same reason as the switch tables: the limits of the active steps and
  // of the reset step follow n. The 32 tables together take 14 x 32 + 6 x 32 x 33 / 2 = 3616 rows,
  // all built at compile time.
  for (std::size_t n = 1; n <= kStepMax; ++n) {
    ParameterDomain* r = &t.rows[SequencerTables::offset(n)];
    const float count = static_cast<float>(n);
    r[0] = row("Internal rate", 0, 1000, 4, 5, C::Rate, U::Hertz, kLin);
    r[1] = row("Active steps", 1, count, count, 0, C::Length, U::Count, kInt);
    r[2] = row("Reset step (zero-based)", 0, count - 1, 0, 0, C::InitialStep, U::Count, kInt);
    r[3] = row("Direction (0 forward, 1 reverse, 2 ping-pong)", 0, 2, 0, 0, C::Direction, U::Count, kInt);
    r[4] = row("Trigger threshold", -16, 16, 0.5f, 0, C::Threshold, U::Number, kLin);
    r[5] = row("Trigger hysteresis width", 0, 32, 0, 0, C::Hysteresis, U::Number, kLin);
    r[6] = toggle("Reset on note", C::Retrigger, 1);
    r[7] = toggle("Traversal (0 once, 1 loop)", C::LoopMode, 1);
    r[8] = row("Row 1 gain", -16, 16, 1, 10, C::Gain1, U::Number, kLin);
    r[9] = row("Row 2 gain", -16, 16, 1, 10, C::Gain2, U::Number, kLin);
    r[10] = row("Row 3 gain", -16, 16, 1, 10, C::Gain3, U::Number, kLin);
    r[11] = row("Row 1 offset", -1e6f, 1e6f, 0, 10, C::Offset1, U::Number, kLin);
    r[12] = row("Row 2 offset", -1e6f, 1e6f, 0, 10, C::Offset2, U::Number, kLin);
    r[13] = row("Row 3 offset", -1e6f, 1e6f, 0, 10, C::Offset3, U::Number, kLin);
    for (std::size_t k = 0; k < n; ++k) {
      const auto i = static_cast<std::uint8_t>(k);
      // Step k starts behind the 14 fixed rows, at 14 + 6 x k. The values of the three rows come
      // first, then duration, gate fraction and mode, in the order of the codes from StageValue1
      // on.
      ParameterDomain* s = &r[14 + 6 * k];
      s[0] = row("Row 1 value", -1e6f, 1e6f, 0, 0, C::StageValue1, U::Number, kLin, i);
      s[1] = row("Row 2 value", -1e6f, 1e6f, 0, 0, C::StageValue2, U::Number, kLin, i);
      s[2] = row("Row 3 value", -1e6f, 1e6f, 0, 0, C::StageValue3, U::Number, kLin, i);
      s[3] = row("Step duration multiplier (latched on entry)", 0.125f, 128, 1, 0, C::StageTimeScale, U::Number, kLog, i);
      s[4] = row("Internal gate fraction", 0, 1, 0.5f, 0, C::StageDuty, U::Number, kLin, i);
      s[5] = row("Step mode (0 normal, 1 skip, 2 stop; latched on entry)", 0, 2, 0, 0, C::StageMode, U::Count, kInt, i);
    }
  }
  return t;
}
constexpr SequencerTables kControlSequencer = make_control_sequencer();

constexpr std::size_t kSegmentMax = 64;
using FunctionTables = PerCountTables<10, 3, kSegmentMax>;
constexpr FunctionTables make_function_generator() {
  FunctionTables t;
  // The loop, hold and release limits refer to segment numbers, so each count from 1 to 64 needs
  // its own table.
  for (std::size_t n = 1; n <= kSegmentMax; ++n) {
    ParameterDomain* r = &t.rows[FunctionTables::offset(n)];
    const float count = static_cast<float>(n);
    r[0] = row("Initial value", -1e6f, 1e6f, 0, 0, C::InitialValue, U::Number, kLin);
    r[1] = row("Segment time multiplier", 0.001f, 1000, 1, 0, C::TimeScale, U::Number, kLog);
    r[2] = row("Loop: off / while gate / always", 0, 2, 0, 0, C::LoopMode, U::Count, kInt);
    // Both loop ends are zero-based and the last one is included. For 4 segments the defaults 0
    // and 3 cover the whole function. Nothing in these two rows keeps the start at or below the
    // end, since each is limited on its own.
    r[3] = row("First loop segment (zero based)", 0, count - 1, 0, 0, C::LoopStart, U::Count, kInt);
    r[4] = row("Last loop segment (inclusive)", 0, count - 1, count - 1, 0, C::LoopEnd, U::Count, kInt);
    // Counts from 1, because 0 is taken for \"off\", unlike the zero-based loop rows above. With 4
    // segments, 4 means holding after the last one, which has index 3.
    r[5] = row("Hold after segment: 0 off, 1..count", 0, count, 0, 0, C::SustainPoint, U::Count, kInt);
    // Zero-based again, with one extra value at the top: for 4 segments, 0 to 3 name a segment and
    // 4 completes the function. The default is the last segment.
    r[6] = row("Release segment (count completes)", 0, count, count - 1, 0, C::ReleaseStart, U::Count, kInt);
    r[7] = toggle("Restart level: current / initial", C::Retrigger, 1);
    r[8] = row("Function gain", -4, 4, 1, 10, C::Gain, U::Number, kLin);
    r[9] = row("Function offset", -1e6f, 1e6f, 0, 10, C::Offset, U::Number, kLin);
    for (std::size_t k = 0; k < n; ++k) {
      const auto i = static_cast<std::uint8_t>(k);
      // Segment k starts at 10 + 3 x k with its duration, target and curvature. A duration may be
      // 0, so a segment can have no length at all.
      ParameterDomain* s = &r[10 + 3 * k];
      s[0] = row("Segment duration", 0, 60000, 100, 0, C::SegmentTime, U::Milliseconds, kLin, i);
      s[1] = row("Segment target", -1e6f, 1e6f, 0, 0, C::SegmentValue, U::Number, kLin, i);
      s[2] = row("Segment curvature", -8, 8, 0, 0, C::SegmentCurve, U::Number, kLin, i);
    }
  }
  return t;
}
constexpr FunctionTables kFunctionGenerator = make_function_generator();

template <std::size_t N>
std::span<const ParameterDomain> all(const std::array<ParameterDomain, N>& t) noexcept {
  // The tables passed in have static storage, so the returned span stays valid for the whole run
  // and nothing is copied. This would not hold for a temporary array.
  return std::span<const ParameterDomain>(t);
}

// The first `fixed + per_member x count` rows of a shared table, or none
// when the count is outside 1..max.
template <std::size_t N>
std::span<const ParameterDomain> counted(const std::array<ParameterDomain, N>& t, std::size_t fixed,
                                         std::size_t per_member, std::size_t max, std::size_t count) noexcept {
  // Checked before the cut because first() with more rows than the table has is undefined. Four
  // unison members give 11 + 6 x 4 = 35 of the 107 rows.
  if (count < 1 || count > max) return {};
  return std::span<const ParameterDomain>(t).first(fixed + per_member * count);
}

// Compares the complete id, index included, and returns the first match. The position found is the
// slot, so kinds resolved this way follow their table when its rows are rearranged. The cost grows
// with the number of rows.
std::optional<std::size_t> scan(std::span<const ParameterDomain> rows, ParameterId id) noexcept {
  for (std::size_t s = 0; s < rows.size(); ++s) {
    if (ParameterId::eq(rows[s].id, id)) return s;
  }
  return std::nullopt;
}

// Slot of a member of an indexed family: `base + stride x index + f`, where
// f is the family's position among the kind's families in code order.
std::optional<std::size_t> member_slot(ParameterId id, C first_family, std::size_t families, std::size_t count,
                                       std::size_t base, std::size_t stride) noexcept {
  // Taken as a signed int so that codes below the family give a negative number, which the next
  // line rejects. Unsigned arithmetic would turn them into large values.
  const int f = static_cast<int>(id.kind) - static_cast<int>(first_family);
  // The index is compared with the count of this node and not with the largest one, so member 5 of
  // a node with 4 members is not found even though the shared table has a row for it.
  if (f < 0 || static_cast<std::size_t>(f) >= families || id.index >= count) return std::nullopt;
  return base + stride * id.index + static_cast<std::size_t>(f);
}

std::optional<std::size_t> fixed_slot(ParameterId id, std::span<const C> codes) noexcept {
  // Looks at the code alone and leaves the index out, unlike scan. The position in the list is
  // returned as the slot, so the list must name the codes in the order of the table rows.
  for (std::size_t s = 0; s < codes.size(); ++s) {
    if (id.kind == static_cast<std::uint8_t>(codes[s])) return s;
  }
  return std::nullopt;
}

// Mirrors slots 0 to 6 of make_additive. A row added or moved there has to be added or moved here
// as well.
constexpr std::array kAdditiveFixedCodes{C::Ratio, C::Coarse, C::Fine, C::Level, C::PhaseModDepth, C::Phase, C::Retrigger};

std::optional<std::size_t> additive_slot(ParameterId id, std::size_t n) noexcept {
  if (n < 1 || n > kPartialMax) return std::nullopt;
  // The shared codes are tried first, and whatever is left must be a partial. The level of the
  // third partial has index 2 and family position 1, which gives 7 + 14 x 2 + 1 = 36.
  if (auto s = fixed_slot(id, kAdditiveFixedCodes)) return s;
  return member_slot(id, C::PartialRatio, 14, n, kAdditiveFixed, 14);
}

}  // namespace

// Returns the rows in slot order, as a view of constant tables. Most kinds have one fixed table
// and ignore the count. For the counted kinds it sets the length, and a count out of range gives
// an empty span. An empty span also stands for the kinds that have no parameters, so callers
// cannot tell the two apart.
std::span<const ParameterDomain> ParameterCatalog::for_kind(NodeKindWord kind) noexcept {
  const std::size_t n = kind.count;
  switch (kind.type) {
    case NodeType::Performance:
    case NodeType::SampleHold:
    case NodeType::UnitDelay: return {};
    case NodeType::Oscillator: return all(kOscillator);
    case NodeType::SyncOscillator: return all(kSyncOscillator);
    case NodeType::MultiWaveOscillator: return all(kMultiWave);
    case NodeType::Wavefolder: return all(kWavefolder);
    case NodeType::CombResonator:
      // The count field holds the mode for this kind, not a number of members. Any value other
      // than Feedback selects the decay table, so no value yields an empty result.
      return kind.count == static_cast<std::uint8_t>(CombMode::Feedback) ? all(kCombFeedback) : all(kCombDecay);
    case NodeType::Unison: return counted(kUnison, kUnisonFixed, 6, kUnisonMax, n);
    case NodeType::FmOperator: return all(kFmOperator);
    case NodeType::Additive: return counted(kAdditive, kAdditiveFixed, 14, kPartialMax, n);
    case NodeType::Wavetable: return all(kWavetable);
    case NodeType::Lfo: return all(kLfo);
    case NodeType::Envelope: return all(kEnvelope);
    case NodeType::Filter: return all(kFilter);
    case NodeType::StateVariableFilter: return all(kStateVariable);
    case NodeType::LadderFilter: return all(kLadder);
    case NodeType::FilterBank: return all(kFilterBank);
    case NodeType::Mixer: return all(kMixer);
    case NodeType::Vca: return all(kVca);
    case NodeType::Math: return all(kMath);
    case NodeType::Noise: return all(kNoise);
    case NodeType::ColoredNoise: return all(kColoredNoise);
    case NodeType::PhysicalNoise: return all(kPhysicalNoise);
    case NodeType::SampleHoldBank: return counted(kSampleHoldBank, 1, 6, kLaneMax, n);
    case NodeType::TriggerDelay: return counted(kTriggerDelay, 2, 6, kLaneMax, n);
    case NodeType::Slew:
      // The count field is a mode here as well, with the linear table as the fallback for every
      // value but Exponential.
      return kind.count == static_cast<std::uint8_t>(SlewMode::Exponential) ? all(kSlewExponential)
                                                                             : all(kSlewLinear);
    case NodeType::StepSequencer: return all(kStepSequencer);
    case NodeType::MusicalClock: return all(kMusicalClock);
    case NodeType::SequentialSwitch:
      // The range test guards table(), which does not check its argument; a count of 0 would make
      // its offset wrap around.
      return n >= 1 && n <= kSwitchMax ? kSequentialSwitch.table(n) : std::span<const ParameterDomain>{};
    case NodeType::ControlSequencer:
      return n >= 1 && n <= kStepMax ? kControlSequencer.table(n) : std::span<const ParameterDomain>{};
    case NodeType::Constant: return all(kConstant);
    case NodeType::Output: return all(kOutput);
    case NodeType::ContourEnvelope: return all(kContour);
    case NodeType::FunctionGenerator:
      return n >= 1 && n <= kSegmentMax ? kFunctionGenerator.table(n) : std::span<const ParameterDomain>{};
    case NodeType::SpectralMorph: return counted(kSpectralMorph, kMorphFixed, 14, kPartialMax, n);
    case NodeType::SamplePlayer: return all(kSamplePlayer);
    case NodeType::Granular: return all(kGranular);
  }
  return {};
}

// The inverse of for_kind: for a slot returned here, the row of for_kind(kind) at that position
// describes the parameter. Counted kinds compute the position of their members directly, which
// spares a walk through hundreds of partial rows. An unknown code, a member index beyond the count
// or an invalid count all give nullopt.
std::optional<std::size_t> ParameterCatalog::slot_of(NodeKindWord kind, ParameterId id) noexcept {
  const std::size_t n = kind.count;
  switch (kind.type) {
    case NodeType::Unison: {
      if (n < 1 || n > kUnisonMax) return std::nullopt;
      // Lists the codes of rows 0 to 10 of make_unison in the same order, because the position
      // found here is returned as the slot unchanged.
      static constexpr std::array kCodes{C::Ratio,        C::Coarse,       C::Fine,
                                         C::Level,        C::PulseWidth,   C::Phase,
                                         C::Retrigger,    C::UnisonDetune, C::UnisonSpread,
                                         C::UnisonPhaseSpread, C::UnisonNormalization};
      if (auto s = fixed_slot(id, kCodes)) return s;
      // The level of the third voice has index 2 and family position 2, which gives 11 + 6 x 2 + 2
      // = 25, the row make_unison fills as r[2] for k = 2.
      return member_slot(id, C::UnisonRatio, 6, n, kUnisonFixed, 6);
    }
    case NodeType::Additive: return additive_slot(id, n);
    case NodeType::SpectralMorph: {
      if (n < 1 || n > kPartialMax) return std::nullopt;
      static constexpr std::array kMorph{C::MorphPosition, C::MorphCvAmount, C::MorphStart, C::MorphEnd};
      // The morph controls have to be handled here, since additive_slot does not know their codes.
      // The 7 is the number of shared rows in front of them, so MorphStart becomes slot 9.
      if (auto s = fixed_slot(id, kMorph)) return 7 + *s;
      auto s = additive_slot(id, n);
      // Partials sit behind the four morph rows, so their additive slot moves up by 4: the level
      // of the third partial goes from 36 to 40. Shared rows lie below kAdditiveFixed and keep
      // their slot.
      if (s && *s >= kAdditiveFixed) return *s + 4;
      return s;
    }
    case NodeType::SampleHoldBank:
      if (n < 1 || n > kLaneMax) return std::nullopt;
      if (id.kind == static_cast<std::uint8_t>(C::Retrigger)) return 0;
      // Counts from behind the single shared row. The gain of the first lane has index 0 and
      // family position 3 and lands in slot 4.
      return member_slot(id, C::CaptureMode, 6, n, 1, 6);
    case NodeType::TriggerDelay:
      if (n < 1 || n > kLaneMax) return std::nullopt;
      if (id.kind == static_cast<std::uint8_t>(C::Coupling)) return 0;
      if (id.kind == static_cast<std::uint8_t>(C::Retrigger)) return 1;
      // Counts from behind two shared rows. The pulse width of the fourth lane has index 3 and
      // family position 1, so it is slot 2 + 6 x 3 + 1 = 21.
      return member_slot(id, C::TriggerDelayMs, 6, n, 2, 6);
    case NodeType::SequentialSwitch:
      if (n < 1 || n > kSwitchMax) return std::nullopt;
      // A family of one code with a stride of 1, so channel k is slot 8 + k. Because this line
      // returns either way, a channel index beyond the count ends as nullopt without a search.
      if (id.kind == static_cast<std::uint8_t>(C::ChannelGain)) return member_slot(id, C::ChannelGain, 1, n, 8, 1);
      return scan(for_kind(kind).first(8), id);
    case NodeType::ControlSequencer:
      if (n < 1 || n > kStepMax) return std::nullopt;
      // Tried before the fixed rows; a code outside the family gives nullopt and falls through to
      // the search. The gate fraction of the third step has index 2 and family position 4, so it
      // is slot 14 + 6 x 2 + 4 = 30.
      if (auto s = member_slot(id, C::StageValue1, 6, n, 14, 6)) return s;
      // Relies on the count check above: for a bad count for_kind returns an empty span, and
      // taking the first 14 rows of that is undefined. Searching only the fixed rows is enough, as
      // the members were handled before.
      return scan(for_kind(kind).first(14), id);
    case NodeType::FunctionGenerator:
      if (n < 1 || n > kSegmentMax) return std::nullopt;
      // Segments have three rows each, so the target of the fourth segment, index 3 and family
      // position 1, is slot 10 + 3 x 3 + 1 = 20.
      if (auto s = member_slot(id, C::SegmentTime, 3, n, 10, 3)) return s;
      return scan(for_kind(kind).first(10), id);
    // Covers the kinds with a fixed table, including both modes of the comb and the slew, because
    // for_kind picks the table by mode. Kinds without parameters give an empty span and so always
    // nullopt.
    default: return scan(for_kind(kind), id);
  }
}

}  // namespace synth
