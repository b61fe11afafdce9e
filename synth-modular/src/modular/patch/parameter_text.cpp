/*
 * Turns parameter identifiers into text: names for the patch JSON, and enumerator-style names for
 * diagnostics. Both start from id.kind, used directly as an index into one of two parallel tables,
 * and indexed kinds then get a number from append_number. The text is built in a fixed-capacity
 * ParameterName and becomes a std::string only in the debug_text overloads. write_json checks the
 * parameter's index against its bound before it emits the key.
 */
#include "synth/modular/patch/parameter_text.hpp"

#include <string_view>

#include "json/writer.hpp"
#include "synth/diagnostic.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"

namespace synth {

namespace {

// Codes in order: the plain ids' texts, then the families' stems.
constexpr std::array<std::string_view, 213> kJsonIds{
    "ratio", "coarse", "fine", "level", "pulse_width", "position", "phase_mod_depth", "phase", "retrigger", "rate",
    "offset", "attack", "decay", "sustain", "release", "cutoff", "resonance", "feedback", "damping",
    "resonance_decay", "key_tracking", "drive", "saturation", "passband_compensation", "slope", "output_gain",
    "input_gain", "lowpass_gain", "bandpass_gain", "highpass_gain", "quality", "spacing", "mix", "low_cutoff",
    "high_cutoff", "band01", "band02", "band03", "band04", "band05", "band06", "band07", "band08", "band09",
    "band10", "band11", "band12", "band13", "band14", "center01", "center02", "center03", "center04", "center05",
    "center06", "center07", "center08", "center09", "center10", "center11", "center12", "gain1", "gain2", "gain3",
    "gain4", "gain", "bias", "curve", "scale", "value", "pan", "length", "duty", "step01", "step02", "step03",
    "step04", "step05", "step06", "step07", "step08", "step09", "step10", "step11", "step12", "step13", "step14",
    "step15", "step16", "step17", "step18", "step19", "step20", "step21", "step22", "step23", "step24", "step25",
    "step26", "step27", "step28", "step29", "step30", "step31", "step32", "delay", "hold", "attack_curve",
    "decay_curve", "release_curve", "morph_position", "morph_cv_amount", "morph_start", "morph_end", "speed",
    "sample_start", "sample_end", "sample_offset", "loop_mode", "crossfade", "crossfade_curve", "freeze",
    "position_cv_amount", "grain_size", "grain_position_spread", "grain_pitch_spread", "grain_pan_spread",
    "grain_gain_spread", "grain_size_spread", "grain_timing_spread", "grain_reverse_chance", "grain_window_shape",
    "grain_window_width", "grain_window_skew", "grain_boundary_mode", "random_seed", "scan_rate", "unison_detune",
    "unison_spread", "unison_phase_spread", "unison_normalization", "rise_time", "fall_time", "rise_rate",
    "fall_rate", "initial_value", "reference_frequency", "time_scale", "loop_start", "loop_end", "sustain_point",
    "release_start", "initial_step", "direction", "threshold", "hysteresis", "offset1", "offset2", "offset3",
    "coupling", "follower_ratio", "follower_coarse", "follower_fine", "follower_phase", "sync_clock_ratio",
    "sync_clock_coarse", "sync_clock_fine", "sync_clock_phase", "sync_mode", "sync_phase", "sync_strength",
    "partial_ratio_", "partial_level_", "partial_phase_", "partial_envelope_amount_", "partial_delay_",
    "partial_attack_", "partial_hold_", "partial_decay_", "partial_sustain_", "partial_release_",
    "partial_attack_curve_", "partial_decay_curve_", "partial_release_curve_", "partial_envelope_retrigger_",
    "unison_ratio_", "unison_fine_", "unison_level_", "unison_pan_", "unison_phase_", "unison_pulse_width_",
    "segment_time_", "segment_value_", "segment_curve_", "channel_gain_", "stage_value1_", "stage_value2_",
    "stage_value3_", "stage_time_scale_", "stage_duty_", "stage_mode_", "trigger_delay_", "trigger_width_",
    "trigger_threshold_", "trigger_hysteresis_", "trigger_policy_", "trigger_level_", "capture_mode_",
    "capture_threshold_", "capture_hysteresis_", "capture_gain_", "capture_offset_", "capture_reset_value_",
};
// Must keep the order of kJsonIds, because the same id.kind selects from both tables: kind 0 is
// "ratio" there and "Ratio" here. The declared size of 213 makes an extra entry a compile error,
// but a missing one compiles and leaves an empty string_view at the end. The spellings are not
// always mechanical conversions of each other: "trigger_delay_" pairs with "TriggerDelayMs", so
// neither table can be generated from the other by changing case.
constexpr std::array<std::string_view, 213> kEnumeratorNames{
    "Ratio", "Coarse", "Fine", "Level", "PulseWidth", "Position", "PhaseModDepth", "Phase", "Retrigger", "Rate",
    "Offset", "Attack", "Decay", "Sustain", "Release", "Cutoff", "Resonance", "Feedback", "Damping",
    "ResonanceDecay", "KeyTracking", "Drive", "Saturation", "PassbandCompensation", "Slope", "OutputGain",
    "InputGain", "LowpassGain", "BandpassGain", "HighpassGain", "Quality", "Spacing", "Mix", "LowCutoff",
    "HighCutoff", "Band01", "Band02", "Band03", "Band04", "Band05", "Band06", "Band07", "Band08", "Band09",
    "Band10", "Band11", "Band12", "Band13", "Band14", "Center01", "Center02", "Center03", "Center04", "Center05",
    "Center06", "Center07", "Center08", "Center09", "Center10", "Center11", "Center12", "Gain1", "Gain2", "Gain3",
    "Gain4", "Gain", "Bias", "Curve", "Scale", "Value", "Pan", "Length", "Duty", "Step01", "Step02", "Step03",
    "Step04", "Step05", "Step06", "Step07", "Step08", "Step09", "Step10", "Step11", "Step12", "Step13", "Step14",
    "Step15", "Step16", "Step17", "Step18", "Step19", "Step20", "Step21", "Step22", "Step23", "Step24", "Step25",
    "Step26", "Step27", "Step28", "Step29", "Step30", "Step31", "Step32", "Delay", "Hold", "AttackCurve",
    "DecayCurve", "ReleaseCurve", "MorphPosition", "MorphCvAmount", "MorphStart", "MorphEnd", "Speed",
    "SampleStart", "SampleEnd", "SampleOffset", "LoopMode", "Crossfade", "CrossfadeCurve", "Freeze",
    "PositionCvAmount", "GrainSize", "GrainPositionSpread", "GrainPitchSpread", "GrainPanSpread", "GrainGainSpread",
    "GrainSizeSpread", "GrainTimingSpread", "GrainReverseChance", "GrainWindowShape", "GrainWindowWidth",
    "GrainWindowSkew", "GrainBoundaryMode", "RandomSeed", "ScanRate", "UnisonDetune", "UnisonSpread",
    "UnisonPhaseSpread", "UnisonNormalization", "RiseTime", "FallTime", "RiseRate", "FallRate", "InitialValue",
    "ReferenceFrequency", "TimeScale", "LoopStart", "LoopEnd", "SustainPoint", "ReleaseStart", "InitialStep",
    "Direction", "Threshold", "Hysteresis", "Offset1", "Offset2", "Offset3", "Coupling", "FollowerRatio",
    "FollowerCoarse", "FollowerFine", "FollowerPhase", "SyncClockRatio", "SyncClockCoarse", "SyncClockFine",
    "SyncClockPhase", "SyncMode", "SyncPhase", "SyncStrength", "PartialRatio", "PartialLevel", "PartialPhase",
    "PartialEnvelopeAmount", "PartialDelay", "PartialAttack", "PartialHold", "PartialDecay", "PartialSustain",
    "PartialRelease", "PartialAttackCurve", "PartialDecayCurve", "PartialReleaseCurve", "PartialEnvelopeRetrigger",
    "UnisonRatio", "UnisonFine", "UnisonLevel", "UnisonPan", "UnisonPhase", "UnisonPulseWidth", "SegmentTime",
    "SegmentValue", "SegmentCurve", "ChannelGain", "StageValue1", "StageValue2", "StageValue3", "StageTimeScale",
    "StageDuty", "StageMode", "TriggerDelayMs", "TriggerWidthMs", "TriggerThreshold", "TriggerHysteresis",
    "TriggerPolicy", "TriggerLevel", "CaptureMode", "CaptureThreshold", "CaptureHysteresis", "CaptureGain",
    "CaptureOffset", "CaptureResetValue",
};

// Appends value in decimal, padded with leading zeros to min_digits. Digits come off the low end
// first and are reversed before appending: 7 with min_digits 2 gathers '7' then '0' and appends
// "07". The four-character buffers limit both arguments: min_digits must not exceed 4, because the
// padding loop does not check the buffer size, and a value above 9999 keeps just its low four
// digits.
void append_number(ParameterName& out, unsigned value, unsigned min_digits) noexcept {
  char digits[4];
  unsigned n = 0;
  // The body runs once before the test so that 0 still produces a digit.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < sizeof digits);
  while (n < min_digits) digits[n++] = '0';
  char ordered[4];
  for (unsigned i = 0; i < n; ++i) ordered[i] = digits[n - 1 - i];
  // The buffer has no terminating zero, so the length has to be passed along with it.
  out.append(std::string_view(ordered, n));
}

}  // namespace

// Copies characters until the fixed buffer is full, then drops the rest silently. The capacity
// test comes before each write, so length_ never passes kCapacity, but a caller cannot tell from
// the call that a name was cut short.
void ParameterName::append(std::string_view part) noexcept {
  for (const char c : part) {
    if (length_ == kCapacity) return;
    text_[length_++] = c;
  }
}

// Builds the name that write_json stores, so a changed spelling or number format changes the
// written patches. A kind beyond the table gives an empty name rather than an out-of-range read.
ParameterName json_id(ParameterId id) noexcept {
  ParameterName out;
  if (id.kind >= kJsonIds.size()) return out;
  out.append(kJsonIds[id.kind]);
  // Numbers in JSON names are one-based and at least two digits wide, while id.index is
  // zero-based. With the stem "partial_ratio_", index 0 gives "partial_ratio_01" and index 11
  // gives "partial_ratio_12".
  if (is_indexed_parameter(id.kind)) append_number(out, static_cast<unsigned>(id.index) + 1, 2);
  return out;
}

// Follows the same steps as json_id with the other table, and likewise returns an empty name for
// an unknown kind.
ParameterName debug_name(ParameterId id) noexcept {
  ParameterName out;
  if (id.kind >= kEnumeratorNames.size()) return out;
  out.append(kEnumeratorNames[id.kind]);
  // The index is shown here as stored, zero-based and unpadded, so the parameter written to JSON
  // as "partial_ratio_01" reads "PartialRatio(0)" in diagnostics. Keep the offset of one in mind
  // when comparing the two.
  if (is_indexed_parameter(id.kind)) {
    out.append("(");
    append_number(out, id.index, 1);
    out.append(")");
  }
  return out;
}

// The view points into a temporary ParameterName that dies at the end of this statement, so the
// characters are copied into an owning string.
std::string debug_text(ParameterId id) { return std::string(debug_name(id).view()); }

std::string debug_text(const ParameterKey& key) {
  return diagnostic::Fields("ParameterKey")
      .field_text("node", node_id_debug_text(key.node))
      .field_text("parameter", debug_name(key.parameter).view())
      .finish();
}

// Every error other than InvalidUtf8 gets the bound message, so a new enumerator needs its own
// case here or it will be reported as an index problem.
std::string_view display_text(PatchJsonError error) noexcept {
  return error == PatchJsonError::InvalidUtf8 ? "invalid UTF-8 in a JSON string" : "indexed parameter exceeds its bound";
}

// The bound is exclusive: a bound of 8 admits indices 0 to 7. For a kind that is not indexed, the
// index is ignored and parameter_index_bound is not called.
bool parameter_index_in_bound(ParameterId id) noexcept {
  return !is_indexed_parameter(id.kind) || id.index < parameter_index_bound(id.kind);
}

// Writes the key as an object with the numeric node id followed by the parameter's JSON name. The
// only error this function itself returns is IndexedParameterOutOfBound.
std::expected<void, PatchJsonError> write_json(json::Writer& writer, const ParameterKey& key) {
  // Checked before begin_object so that a rejected key leaves nothing half-written in the writer.
  if (!parameter_index_in_bound(key.parameter)) return std::unexpected(PatchJsonError::IndexedParameterOutOfBound);
  writer.begin_object();
  writer.key("node");
  writer.uint(key.node);
  writer.key("parameter");
  writer.string(json_id(key.parameter).view());
  writer.end_object();
  return {};
}

}  // namespace synth
