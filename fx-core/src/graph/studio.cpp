/*
 * Puts a set of stereo effects behind one interface: a table ties a StudioVariant number to a
 * name, a parameter count and an EffectKind, and StudioProcessor holds the one processor its
 * variant names. studio_route() turns an effect kind into variant and payload, construct() builds
 * the processor from exactly the listed number of values, then apply_parameters() feeds it from
 * the slots and process() runs frames through it. Methods dispatch on variant_ and read state_ as
 * the matching type, so the two must agree. Transfer shapes condense kind, sample rate and buffer
 * lengths into something comparable.
 */
#include "fx/graph/studio.hpp"

#include <string>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/graph/stereo_motion.hpp"
#include "fx/node/timing_division.hpp"

namespace fx {
namespace {

struct VariantInfo {
  std::string_view name;
  std::size_t parameters;
  EffectKind kind;
  // Abort message of a variant whose processor is not built.
  const char* unavailable;
};

// Indexed by the numeric value of StudioVariant, so rows must follow the enum's order: info()
// reads row n for variant n, and studio_route() casts a row index back to a variant. The number in
// a row is the exact value count construct() accepts. A new effect needs a row here, an enum value
// in the same position and a case in the StudioProcessor switches.
constexpr VariantInfo kVariants[kStudioVariantCount] = {
    {"stereo delay", 15, EffectKind::stereo_delay, "stereo delay processor is not available"},
    {"pattern delay", 38, EffectKind::pattern_delay, "pattern delay processor is not available"},
    {"room", 13, EffectKind::room_reverb, "room processor is not available"},
    {"acoustic room", 18, EffectKind::acoustic_room, "acoustic room processor is not available"},
    {"de-esser", 13, EffectKind::de_esser, "de-esser processor is not available"},
    {"transient shaper", 8, EffectKind::transient_shaper, "transient shaper processor is not available"},
    {"stereo motion", 7, EffectKind::stereo_tremolo, "stereo motion processor is not available"},
    {"flanger", 8, EffectKind::flanger, "flanger processor is not available"},
    {"stereo chorus", 15, EffectKind::stereo_chorus, "stereo chorus processor is not available"},
    {"saturation", 8, EffectKind::saturation, "saturation processor is not available"},
    {"harmonic drive", 21, EffectKind::harmonic_drive, "harmonic drive processor is not available"},
    {"resonance", 11, EffectKind::resonance_suppressor, "resonance processor is not available"},
    {"octave", 15, EffectKind::octave_synth, "octave processor is not available"},
    {"stereo detune", 17, EffectKind::stereo_detune, "stereo detune processor is not available"},
    {"harmonic tremolo", 17, EffectKind::harmonic_tremolo, "harmonic tremolo processor is not available"},
    {"envelope filter", 18, EffectKind::envelope_filter, "envelope filter processor is not available"},
    {"limiter", 8, EffectKind::true_peak_limiter, "limiter processor is not available"},
    {"dynamic EQ", 13, EffectKind::dynamic_equalizer, "dynamic EQ processor is not available"},
    {"multiband", 32, EffectKind::multiband_compressor, "multiband processor is not available"},
    {"expander", 16, EffectKind::expander, "expander processor is not available"},
    {"rotary speaker", 18, EffectKind::rotary_speaker, "rotary speaker processor is not available"},
    {"stereo phaser", 16, EffectKind::stereo_phaser, "stereo phaser processor is not available"},
};

// Single checked entry to the table. The range test catches a StudioVariant cast from an arbitrary
// number, which would otherwise index past the last row.
const VariantInfo& info(StudioVariant variant) noexcept {
  const auto n = static_cast<std::size_t>(variant);
  if (n >= kStudioVariantCount) base::invariant_failure_abort("studio variant out of range");
  return kVariants[n];
}

// Ends the default branches of the noexcept methods. Being [[noreturn]], it lets is_silent() and
// process() finish without a return value. An out-of-range variant aborts earlier, inside info(),
// with that function's message.
[[noreturn]] void unavailable(StudioVariant variant) noexcept { base::invariant_failure_abort(info(variant).unavailable); }

// The two lines of a delay processor at the rate; the runtime checked the
// rate, so a layout that cannot be addressed is a broken invariant.
template <class Processor>
DelayLineLayout<2> delay_lines(float sample_rate) {
  const auto layout = Processor::layout(static_cast<double>(sample_rate));
  if (!layout) base::invariant_failure("delay lines must have an addressable storage layout");
  return *layout;
}

// Left and right line lengths in the four-entry form the transfer shapes use. The trailing zeros
// are padding: the codes of the variants that call this carry two lengths, so the last two entries
// are neither copied nor compared.
template <class Processor>
std::array<std::uint64_t, 4> line_lengths(const Processor& p) noexcept {
  return {p.lines().left.length(), p.lines().right.length(), 0, 0};
}

// The limiter keeps the gain contour after the two links; its descriptor
// lists it before them.
constexpr std::size_t kLimiterOrder[8] = {0, 1, 2, 3, 4, 6, 7, 5};

// Entry i of the order table names the descriptor position that feeds parameter i. Descriptor
// values 0 to 4 stay put, 6 and 7 move to positions 5 and 6, and 5 goes last. construct() and
// apply_parameters() both come through here, so a limiter gets the same order when built and when
// updated.
TruePeakLimiterParameters limiter_parameters(const std::array<double, 8>& d) noexcept {
  float p[8];
  for (std::size_t i = 0; i < 8; ++i) p[i] = static_cast<float>(d[kLimiterOrder[i]]);
  return {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
}

// How many of the four lengths a shape code carries.
std::size_t carried_lengths(std::uint8_t code) noexcept {
  // studio_transfer_shape() assigns codes from 10 up. Among those, 10, 11, 16, 17 and 22 are
  // processors with a left and a right line, 12 is both rooms, 28 is the expander with its
  // lookahead and 29 the rotary speaker. An unlisted code carries no lengths, so a processor that
  // gains a length must be listed here, or the length is dropped and ignored in comparisons.
  switch (code) {
    case 1: case 2: case 3: case 4: case 5: return 2;
    case 6: case 7: case 8: return 1;
    case 9: return 4;
    case 10: case 11: case 16: case 17: case 22: return 2;
    case 12: return 4;
    case 28: return 1;
    case 29: return 4;
    default: return 0;
  }
}

} // namespace

std::string_view studio_variant_name(StudioVariant variant) noexcept { return info(variant).name; }
std::size_t studio_parameter_count(StudioVariant variant) noexcept { return info(variant).parameters; }

// Splits an effect kind into the variant that runs it and a payload that refines it. nullopt means
// no studio processor handles the kind, which callers must test before use.
std::optional<StudioRoute> studio_route(EffectNodeKind kind) noexcept {
  switch (kind.tag) {
    // Tremolo and auto-pan share one processor; the payload becomes its mode, 0 for gain
    // modulation and 1 for panning.
    case EffectKind::stereo_tremolo: return StudioRoute{StudioVariant::stereo_motion, 0};
    case EffectKind::auto_pan: return StudioRoute{StudioVariant::stereo_motion, 1};
    // The expander's payload is its lookahead choice, which construct() limits to 0 to 3. This
    // case must come before the table scan, which would also match the expander but return payload
    // 0.
    case EffectKind::expander: return StudioRoute{StudioVariant::expander, kind.payload};
    default: break;
  }
  // The remaining kinds need no payload, so the row whose kind matches gives the variant by its
  // index. auto_pan has no row, which is why it is handled above.
  for (std::size_t v = 0; v < kStudioVariantCount; ++v) {
    if (kVariants[v].kind == kind.tag) return StudioRoute{static_cast<StudioVariant>(v), 0};
  }
  return std::nullopt;
}

// Compares only what the code gives a meaning to, so leftover values in unused fields cannot make
// two equal shapes differ. A NaN sample rate equals nothing, not even itself.
bool operator==(const TransferShape& a, const TransferShape& b) noexcept {
  if (a.code != b.code || a.sample_rate != b.sample_rate) return false;
  // The flag counts for two codes: in 12 it separates the acoustic room from the room, in 15
  // panning from tremolo.
  if ((a.code == 12 || a.code == 15) && a.flag != b.flag) return false;
  for (std::size_t i = 0; i < carried_lengths(a.code); ++i) {
    if (a.lengths[i] != b.lengths[i]) return false;
  }
  return true;
}

// Returns nullopt when kind would be run by a different processor, so a shape exists just for a
// matching kind. Lengths that the chosen code does not carry are left out and stay as
// TransferShape initialises them.
std::optional<TransferShape> studio_transfer_shape(StudioVariant variant, std::uint8_t payload, EffectNodeKind kind,
                                                   float sample_rate,
                                                   const std::array<std::uint64_t, 4>& lengths) noexcept {
  const auto route = studio_route(kind);
  if (!route || route->variant != variant) return std::nullopt;
  // Tremolo and auto-pan route to the same variant, so the payload has to tell them apart. The
  // expander's payload is not tested; its lookahead enters the shape as a length instead.
  if (variant == StudioVariant::stereo_motion && route->payload != payload) return std::nullopt;
  TransferShape shape;
  shape.sample_rate = sample_rate;
  switch (variant) {
    // The two delays and the room are set by hand because the formula in the default branch does
    // not fit them: the pattern delay, variant 1, would get 10, which belongs to the stereo delay.
    case StudioVariant::stereo_delay: shape.code = 10; break;
    case StudioVariant::pattern_delay: shape.code = 11; break;
    case StudioVariant::room: shape.code = 12; break;
    // Both rooms run on RoomReverb and share code 12; the flag keeps their shapes apart even at
    // equal rates and lengths.
    case StudioVariant::acoustic_room: shape.code = 12; shape.flag = 1; break;
    case StudioVariant::stereo_motion: shape.code = 15; shape.flag = payload; break;
    // With the enum in table order, the de-esser (4) gets 13 and the rotary speaker (20) gets 29.
    // Renumbering the enum would change these codes and break the pairing with carried_lengths().
    default: shape.code = static_cast<std::uint8_t>(static_cast<std::uint8_t>(variant) + 9); break;
  }
  for (std::size_t i = 0; i < carried_lengths(shape.code); ++i) shape.lengths[i] = lengths[i];
  return shape;
}

// Builds the processor for spec.variant and stores it behind a unique_ptr in state_. The type
// stored here is the one the other methods later fetch for the same variant, so a change of type
// must be made in all of them. Values come in descriptor order, and apply_parameters() has to
// gather and convert them the same way, or the first update would change the sound.
StudioProcessor StudioProcessor::construct(const StudioSpec& spec, std::span<const double> values) {
  const VariantInfo& v = info(spec.variant);
  // An exact count is required, not a minimum. It keeps the fixed-index reads below, such as
  // values[7] for the limiter, inside the span.
  if (values.size() != v.parameters) base::invariant_failure(std::string(v.name) + " descriptor shape");
  StudioProcessor processor(spec.variant, spec.payload);
  switch (spec.variant) {
    case StudioVariant::stereo_motion: {
      auto state = std::make_unique<StereoMotionState>();
      for (std::size_t i = 0; i < state->values.size(); ++i) state->values[i] = values[i];
      // Rate and mode are fixed here; apply_parameters() later replaces the values but neither of
      // these.
      state->sample_rate = spec.sample_rate;
      state->mode = spec.payload;
      processor.state_ = std::move(state);
      return processor;
    }
    case StudioVariant::resonance:
      processor.state_ = std::make_unique<ResonanceSuppressorNode>(ResonanceAnalysisConfig::for_rate(spec.sample_rate),
                                                                   values);
      return processor;
    case StudioVariant::limiter: {
      std::array<double, 8> d;
      for (std::size_t i = 0; i < 8; ++i) d[i] = values[i];
      processor.state_ = std::make_unique<TruePeakLimiter>(spec.sample_rate, limiter_parameters(d));
      return processor;
    }
    case StudioVariant::multiband:
      processor.state_ = std::make_unique<MultibandCompressor>(spec.sample_rate, values);
      return processor;
    case StudioVariant::de_esser:
      processor.state_ = std::make_unique<DeEsserNode>(spec.sample_rate, values);
      return processor;
    case StudioVariant::transient_shaper:
      processor.state_ = std::make_unique<TransientShaper>(spec.sample_rate, values);
      return processor;
    case StudioVariant::envelope_filter:
      processor.state_ = std::make_unique<EnvelopeFilterNode>(spec.sample_rate, values);
      return processor;
    case StudioVariant::dynamic_eq:
      processor.state_ = std::make_unique<DynamicEqualizerNode>(spec.sample_rate, values);
      return processor;
    case StudioVariant::expander:
      // Checked before the cast, so ExpanderLookahead cannot receive a number above 3.
      if (spec.payload > 3) base::invariant_failure("expander lookahead out of range");
      processor.state_ = std::make_unique<ExpanderNode>(spec.sample_rate, static_cast<ExpanderLookahead>(spec.payload),
                                                        values);
      return processor;
    case StudioVariant::harmonic_tremolo: {
      // Value 4 arrives as a timing division and has to reach the node as beats. The copy exists
      // because the input span is read-only. apply_parameters() repeats the conversion on its
      // updates; leaving it out in one place would give the node two meanings for the same value.
      std::array<double, HarmonicTremoloNode::kValueCount> beats;
      for (std::size_t i = 0; i < beats.size(); ++i) beats[i] = values[i];
      beats[4] = timing_division_beats(beats[4]);
      processor.state_ = std::make_unique<HarmonicTremoloNode>(spec.sample_rate, beats);
      return processor;
    }
    case StudioVariant::stereo_phaser: {
      processor.state_ = std::make_unique<StereoPhaserNode>(spec.sample_rate, values);
      return processor;
    }
    case StudioVariant::saturation: {
      processor.state_ = std::make_unique<Saturation>(spec.sample_rate, values);
      return processor;
    }
    case StudioVariant::harmonic_drive: {
      processor.state_ = std::make_unique<HarmonicDrive>(spec.sample_rate, values);
      return processor;
    }
    case StudioVariant::stereo_delay: {
      processor.state_ =
          std::make_unique<StereoDelay>(delay_lines<StereoDelay>(spec.sample_rate), spec.sample_rate, values);
      return processor;
    }
    case StudioVariant::pattern_delay: {
      processor.state_ =
          std::make_unique<PatternDelay>(delay_lines<PatternDelay>(spec.sample_rate), spec.sample_rate, values);
      return processor;
    }
    case StudioVariant::stereo_chorus: {
      processor.state_ = std::make_unique<StereoChorus>(delay_lines<StereoChorus>(spec.sample_rate), spec.sample_rate,
                                                        StereoChorusSettings::from_values(values));
      return processor;
    }
    case StudioVariant::flanger: {
      processor.state_ = std::make_unique<Flanger>(delay_lines<Flanger>(spec.sample_rate), spec.sample_rate, values);
      return processor;
    }
    case StudioVariant::octave: {
      processor.state_ = std::make_unique<OctaveSynth>(spec.sample_rate, values);
      return processor;
    }
    case StudioVariant::stereo_detune: {
      const auto lines = StereoDetune::layout(spec.sample_rate);
      if (!lines) base::invariant_failure("stereo detune lines do not fit an allocation");
      processor.state_ = std::make_unique<StereoDetune>(spec.sample_rate, *lines, values);
      return processor;
    }
    case StudioVariant::room: {
      // One class serves both rooms. The factory chosen here must match the store_room() or
      // store_acoustic() call in apply_parameters(), since the two rooms have different value
      // counts, 13 and 18 in the table.
      processor.state_ = std::make_unique<RoomReverb>(RoomReverb::new_room(spec.sample_rate, values));
      return processor;
    }
    case StudioVariant::acoustic_room: {
      processor.state_ = std::make_unique<RoomReverb>(RoomReverb::new_acoustic(spec.sample_rate, values));
      return processor;
    }
    case StudioVariant::rotary_speaker: {
      const auto layout = rotary_layout(spec.sample_rate);
      if (!layout) base::invariant_failure("rotary speaker histories must have addressable storage layout");
      processor.state_ = std::make_unique<RotarySpeaker>(*layout, spec.sample_rate, values);
      return processor;
    }
    // Reached by a variant that has a table row but no case above, since info() has already
    // rejected numbers beyond the table.
    default:
      base::invariant_failure(v.unavailable);
  }
}

// The accessors from here on ask boxed() for one fixed type. is_silent() and transfer_shape()
// dereference the result without a test, relying on being inside the case of the matching variant.
const StereoMotionState* StudioProcessor::stereo_motion() const noexcept { return boxed<StereoMotionState>(); }

const ResonanceSuppressorNode* StudioProcessor::resonance() const noexcept { return boxed<ResonanceSuppressorNode>(); }

const TruePeakLimiter* StudioProcessor::limiter() const noexcept { return boxed<TruePeakLimiter>(); }

const MultibandCompressor* StudioProcessor::multiband() const noexcept { return boxed<MultibandCompressor>(); }

const RotarySpeaker* StudioProcessor::rotary() const noexcept { return boxed<RotarySpeaker>(); }

// Used for both the room and the acoustic room, which store the same type; the pointer does not
// tell which of the two it is, variant_ does.
const RoomReverb* StudioProcessor::room() const noexcept { return boxed<RoomReverb>(); }

const StereoDetune* StudioProcessor::stereo_detune() const noexcept { return boxed<StereoDetune>(); }

const OctaveSynth* StudioProcessor::octave() const noexcept { return boxed<OctaveSynth>(); }

const Flanger* StudioProcessor::flanger() const noexcept { return boxed<Flanger>(); }

const StereoChorus* StudioProcessor::stereo_chorus() const noexcept { return boxed<StereoChorus>(); }

const PatternDelay* StudioProcessor::pattern_delay() const noexcept { return boxed<PatternDelay>(); }

const StereoDelay* StudioProcessor::stereo_delay() const noexcept { return boxed<StereoDelay>(); }

const HarmonicDrive* StudioProcessor::harmonic_drive() const noexcept { return boxed<HarmonicDrive>(); }

const Saturation* StudioProcessor::saturation() const noexcept { return boxed<Saturation>(); }

const StereoPhaserNode* StudioProcessor::stereo_phaser() const noexcept { return boxed<StereoPhaserNode>(); }

const HarmonicTremoloNode* StudioProcessor::harmonic_tremolo() const noexcept { return boxed<HarmonicTremoloNode>(); }

const DeEsserNode* StudioProcessor::de_esser() const noexcept { return boxed<DeEsserNode>(); }

const TransientShaper* StudioProcessor::transient_shaper() const noexcept { return boxed<TransientShaper>(); }

const EnvelopeFilterNode* StudioProcessor::envelope_filter() const noexcept { return boxed<EnvelopeFilterNode>(); }

const DynamicEqualizerNode* StudioProcessor::dynamic_eq() const noexcept { return boxed<DynamicEqualizerNode>(); }

const ExpanderNode* StudioProcessor::expander() const noexcept { return boxed<ExpanderNode>(); }

// Pushes the current slot values into the processor, so it belongs before the frames they should
// affect. Slots are read by position, and their order must be that of the values given to
// construct(). The span is mutable because next_parameter_value() steps a smoother as it reads: an
// extra call for the same frame would make the parameters glide faster.
void StudioProcessor::apply_parameters(std::span<EffectParameterSlot> slots) noexcept {
  switch (variant_) {
    case StudioVariant::stereo_motion: {
      // std::get throws if state_ holds another type, and in a noexcept method that ends the
      // program. variant_ and state_ must therefore change together.
      auto& state = *std::get<std::unique_ptr<StereoMotionState>>(state_);
      // One call moves these smoothers by one step, so the glide time depends on how often the
      // caller comes here.
      for (std::size_t i = 0; i < state.values.size(); ++i) state.values[i] = next_parameter_value(slots, i);
      return;
    }
    case StudioVariant::resonance:
      std::get<std::unique_ptr<ResonanceSuppressorNode>>(state_)->update(
          gather_parameters<ResonanceSuppressorNode::kParameters>(slots));
      return;
    case StudioVariant::limiter:
      std::get<std::unique_ptr<TruePeakLimiter>>(state_)->set_parameters(
          limiter_parameters(gather_parameters<8>(slots)));
      return;
    case StudioVariant::multiband:
      std::get<std::unique_ptr<MultibandCompressor>>(state_)->refresh(
          gather_parameters<MultibandCompressor::kParameterCount>(slots));
      return;
    case StudioVariant::de_esser:
      std::get<std::unique_ptr<DeEsserNode>>(state_)->update(gather_parameters<DeEsserNode::kParameterCount>(slots));
      return;
    case StudioVariant::transient_shaper:
      std::get<std::unique_ptr<TransientShaper>>(state_)->set_parameters(
          gather_parameters<TransientShaper::kParameterCount>(slots));
      return;
    case StudioVariant::envelope_filter:
      std::get<std::unique_ptr<EnvelopeFilterNode>>(state_)->update(
          gather_parameters<EnvelopeFilterNode::kParameterCount>(slots));
      return;
    case StudioVariant::dynamic_eq:
      std::get<std::unique_ptr<DynamicEqualizerNode>>(state_)->update(
          gather_parameters<DynamicEqualizerNode::kParameterCount>(slots));
      return;
    case StudioVariant::expander:
      std::get<std::unique_ptr<ExpanderNode>>(state_)->refresh(gather_parameters<ExpanderNode::kParameterCount>(slots));
      return;
    case StudioVariant::harmonic_tremolo:
      // The lambda lets the gathered array be edited before it is passed on: value 4 goes through
      // the same conversion as in construct().
      std::get<std::unique_ptr<HarmonicTremoloNode>>(state_)->update([&] {
        auto values = gather_parameters<HarmonicTremoloNode::kValueCount>(slots);
        values[4] = timing_division_beats(values[4]);
        return values;
      }());
      return;
    case StudioVariant::stereo_phaser:
      std::get<std::unique_ptr<StereoPhaserNode>>(state_)->update(gather_parameters<StereoPhaserNode::kValueCount>(slots));
      return;
    case StudioVariant::saturation:
      std::get<std::unique_ptr<Saturation>>(state_)->set_parameters(gather_parameters<Saturation::kParameterCount>(slots));
      return;
    case StudioVariant::harmonic_drive:
      std::get<std::unique_ptr<HarmonicDrive>>(state_)->set_parameters(gather_parameters<HarmonicDrive::kParameterCount>(slots));
      return;
    case StudioVariant::stereo_delay:
      std::get<std::unique_ptr<StereoDelay>>(state_)->set(gather_parameters<StereoDelay::kValueCount>(slots));
      return;
    case StudioVariant::pattern_delay:
      std::get<std::unique_ptr<PatternDelay>>(state_)->store(gather_parameters<PatternDelay::kValueCount>(slots));
      return;
    case StudioVariant::stereo_chorus:
      std::get<std::unique_ptr<StereoChorus>>(state_)->set(
          StereoChorusSettings::from_values(gather_parameters<StereoChorusSettings::kValueCount>(slots)));
      return;
    case StudioVariant::flanger:
      std::get<std::unique_ptr<Flanger>>(state_)->set(gather_parameters<Flanger::kValueCount>(slots));
      return;
    case StudioVariant::octave:
      std::get<std::unique_ptr<OctaveSynth>>(state_)->set_parameters(gather_parameters<OctaveSynth::kValueCount>(slots));
      return;
    case StudioVariant::stereo_detune:
      std::get<std::unique_ptr<StereoDetune>>(state_)->set(gather_parameters<StereoDetune::kValueCount>(slots));
      return;
    case StudioVariant::room:
      // The room and the acoustic room share a class but not a parameter list, so each calls its
      // own store method.
      std::get<std::unique_ptr<RoomReverb>>(state_)->store_room(gather_parameters<RoomReverb::kRoomValues>(slots));
      return;
    case StudioVariant::acoustic_room:
      std::get<std::unique_ptr<RoomReverb>>(state_)->store_acoustic(
          gather_parameters<RoomReverb::kAcousticValues>(slots));
      return;
    case StudioVariant::rotary_speaker:
      std::get<std::unique_ptr<RotarySpeaker>>(state_)->set(gather_parameters<RotarySpeaker::kValueCount>(slots));
      return;
    default:
      unavailable(variant_);
  }
}

// Runs one frame through the processor and repacks its result, be it an array, a pair or already a
// StereoFrame, as a StereoFrame. Slots are not read here; the processor works with the values of
// the last apply_parameters() call, or those of construct() before that. tempo_bpm goes to the
// effects whose call takes it and is ignored for the others.
StereoFrame StudioProcessor::process(float left, float right, double tempo_bpm) noexcept {
  if (variant_ == StudioVariant::resonance) {
    const auto y = std::get<std::unique_ptr<ResonanceSuppressorNode>>(state_)->process_sample(left, right);
    return {y[0], y[1]};
  }
  if (variant_ == StudioVariant::limiter) {
    const auto y = std::get<std::unique_ptr<TruePeakLimiter>>(state_)->process_frame(left, right);
    return {y[0], y[1]};
  }
  if (variant_ == StudioVariant::stereo_motion) {
    return stereo_motion_process(*std::get<std::unique_ptr<StereoMotionState>>(state_), left, right, tempo_bpm);
  }
  if (variant_ == StudioVariant::multiband) return std::get<std::unique_ptr<MultibandCompressor>>(state_)->process(left, right);
  // The four variants above have already returned, so they need no case here.
  switch (variant_) {
    case StudioVariant::de_esser: return std::get<std::unique_ptr<DeEsserNode>>(state_)->process_sample(left, right);
    case StudioVariant::transient_shaper: return std::get<std::unique_ptr<TransientShaper>>(state_)->process(left, right);
    case StudioVariant::envelope_filter:
      return std::get<std::unique_ptr<EnvelopeFilterNode>>(state_)->process_sample(left, right);
    case StudioVariant::dynamic_eq:
      return std::get<std::unique_ptr<DynamicEqualizerNode>>(state_)->process_sample(left, right);
    case StudioVariant::expander: return std::get<std::unique_ptr<ExpanderNode>>(state_)->process(left, right);
    case StudioVariant::harmonic_tremolo: {
      const auto [l, r] = std::get<std::unique_ptr<HarmonicTremoloNode>>(state_)->process_sample(left, right, tempo_bpm);
      return {l, r};
    }
    case StudioVariant::stereo_phaser: {
      const auto [l, r] = std::get<std::unique_ptr<StereoPhaserNode>>(state_)->process_sample(left, right, tempo_bpm);
      return {l, r};
    }
    case StudioVariant::saturation: {
      const auto [l, r] = std::get<std::unique_ptr<Saturation>>(state_)->process_frame(left, right);
      return {l, r};
    }
    case StudioVariant::harmonic_drive: {
      const auto [l, r] = std::get<std::unique_ptr<HarmonicDrive>>(state_)->process_frame(left, right);
      return {l, r};
    }
    case StudioVariant::stereo_delay: {
      return std::get<std::unique_ptr<StereoDelay>>(state_)->process(left, right, tempo_bpm);
    }
    case StudioVariant::pattern_delay: {
      return std::get<std::unique_ptr<PatternDelay>>(state_)->process(left, right, tempo_bpm);
    }
    case StudioVariant::stereo_chorus: {
      // The chorus has no tempo argument in process(), so the tempo is set first; process_frames()
      // does this once per block.
      StereoChorus& chorus = *std::get<std::unique_ptr<StereoChorus>>(state_);
      chorus.set_tempo(tempo_bpm);
      return chorus.process(left, right);
    }
    case StudioVariant::flanger: {
      return std::get<std::unique_ptr<Flanger>>(state_)->process(left, right);
    }
    case StudioVariant::octave: {
      return std::get<std::unique_ptr<OctaveSynth>>(state_)->process_frame(left, right);
    }
    case StudioVariant::stereo_detune: {
      return std::get<std::unique_ptr<StereoDetune>>(state_)->process(left, right);
    }
    case StudioVariant::room: {
      const auto y = std::get<std::unique_ptr<RoomReverb>>(state_)->process_frame(left, right);
      return {y.first, y.second};
    }
    case StudioVariant::acoustic_room: {
      const auto y = std::get<std::unique_ptr<RoomReverb>>(state_)->process_frame(left, right);
      return {y.first, y.second};
    }
    case StudioVariant::rotary_speaker: {
      const auto y = std::get<std::unique_ptr<RotarySpeaker>>(state_)->process(left, right);
      return {y.first, y.second};
    }
    default: break;
  }
  unavailable(variant_);
}

// Processes the block in place, overwriting each frame with its output. Nothing here steps the
// slots, so parameter targets stay as last applied for the whole block; a caller that wants new
// slot values for each frame has to pass shorter blocks.
void StudioProcessor::process_frames(std::span<StereoFrame> frames, double tempo_bpm) noexcept {
  // Same steps as process(), but the variant test and the tempo update happen once instead of for
  // each frame.
  if (variant_ == StudioVariant::stereo_chorus) {
    StereoChorus& chorus = *std::get<std::unique_ptr<StereoChorus>>(state_);
    chorus.set_tempo(tempo_bpm);
    for (StereoFrame& f : frames) f = chorus.process(f.left, f.right);
    return;
  }
  for (StereoFrame& f : frames) f = process(f.left, f.right, tempo_bpm);
}

// Keeps the processor object and does not rebuild it: stereo motion retains its values, mode and
// sample rate and just rewinds the phase, while the other variants forward to their own reset().
// Smoothers in the slots are not touched.
void StudioProcessor::reset() noexcept {
  switch (variant_) {
    case StudioVariant::stereo_motion:
      std::get<std::unique_ptr<StereoMotionState>>(state_)->phase = 0.0;
      return;
    case StudioVariant::resonance:
      std::get<std::unique_ptr<ResonanceSuppressorNode>>(state_)->reset();
      return;
    case StudioVariant::limiter:
      std::get<std::unique_ptr<TruePeakLimiter>>(state_)->reset();
      return;
    case StudioVariant::multiband:
      std::get<std::unique_ptr<MultibandCompressor>>(state_)->reset();
      return;
    case StudioVariant::de_esser:
      std::get<std::unique_ptr<DeEsserNode>>(state_)->reset();
      return;
    case StudioVariant::transient_shaper:
      std::get<std::unique_ptr<TransientShaper>>(state_)->reset();
      return;
    case StudioVariant::envelope_filter:
      std::get<std::unique_ptr<EnvelopeFilterNode>>(state_)->reset();
      return;
    case StudioVariant::dynamic_eq:
      std::get<std::unique_ptr<DynamicEqualizerNode>>(state_)->reset();
      return;
    case StudioVariant::expander:
      std::get<std::unique_ptr<ExpanderNode>>(state_)->reset();
      return;
    case StudioVariant::harmonic_tremolo:
      std::get<std::unique_ptr<HarmonicTremoloNode>>(state_)->reset();
      return;
    case StudioVariant::stereo_phaser:
      std::get<std::unique_ptr<StereoPhaserNode>>(state_)->reset();
      return;
    case StudioVariant::saturation:
      std::get<std::unique_ptr<Saturation>>(state_)->reset();
      return;
    case StudioVariant::harmonic_drive:
      std::get<std::unique_ptr<HarmonicDrive>>(state_)->reset();
      return;
    case StudioVariant::stereo_delay:
      std::get<std::unique_ptr<StereoDelay>>(state_)->reset();
      return;
    case StudioVariant::pattern_delay:
      std::get<std::unique_ptr<PatternDelay>>(state_)->reset();
      return;
    case StudioVariant::stereo_chorus:
      std::get<std::unique_ptr<StereoChorus>>(state_)->reset();
      return;
    case StudioVariant::flanger:
      std::get<std::unique_ptr<Flanger>>(state_)->reset();
      return;
    case StudioVariant::octave:
      std::get<std::unique_ptr<OctaveSynth>>(state_)->reset();
      return;
    case StudioVariant::stereo_detune:
      std::get<std::unique_ptr<StereoDetune>>(state_)->reset();
      return;
    case StudioVariant::room:
      std::get<std::unique_ptr<RoomReverb>>(state_)->reset();
      return;
    case StudioVariant::acoustic_room:
      std::get<std::unique_ptr<RoomReverb>>(state_)->reset();
      return;
    case StudioVariant::rotary_speaker:
      std::get<std::unique_ptr<RotarySpeaker>>(state_)->reset();
      return;
    default:
      unavailable(variant_);
  }
}

// Forwards the question to the processor, apart from two variants that answer true outright. The
// slots are consulted for the envelope filter alone and are not stepped, so asking does not
// disturb the smoothing.
bool StudioProcessor::is_silent(std::span<const EffectParameterSlot> slots) const noexcept {
  switch (variant_) {
    case StudioVariant::stereo_motion:
      // Stereo motion scales the current input and stores no audio, so zero input gives zero
      // output at once.
      return true;
    case StudioVariant::resonance:
      return resonance()->is_silent();
    case StudioVariant::limiter:
      return limiter()->is_silent();
    case StudioVariant::multiband:
      return std::get<std::unique_ptr<MultibandCompressor>>(state_)->is_silent();
    case StudioVariant::de_esser:
      return de_esser()->is_silent();
    case StudioVariant::transient_shaper:
      return true;
    case StudioVariant::envelope_filter:
      // Targets are used instead of smoothed values, so the answer follows where the parameters
      // are heading. A key with no slot counts as 0.0.
      return envelope_filter()->is_silent(parameter_target(slots, EffectParameterKey::mix),
                                          parameter_target(slots, EffectParameterKey::listen_key),
                                          parameter_target(slots, EffectParameterKey::envelope_body_hz));
    case StudioVariant::dynamic_eq:
      return dynamic_eq()->is_silent();
    case StudioVariant::expander:
      return expander()->is_silent();
    case StudioVariant::harmonic_tremolo:
      return harmonic_tremolo()->is_silent();
    case StudioVariant::stereo_phaser:
      return stereo_phaser()->is_silent();
    case StudioVariant::saturation:
      return saturation()->is_silent();
    case StudioVariant::harmonic_drive:
      return harmonic_drive()->is_silent();
    case StudioVariant::stereo_delay:
      return stereo_delay()->is_silent();
    case StudioVariant::pattern_delay:
      return pattern_delay()->is_silent();
    case StudioVariant::stereo_chorus:
      return stereo_chorus()->is_silent();
    case StudioVariant::flanger:
      return flanger()->is_silent();
    case StudioVariant::octave:
      return octave()->is_silent();
    case StudioVariant::stereo_detune:
      return stereo_detune()->is_silent();
    case StudioVariant::room:
      return room()->is_silent();
    case StudioVariant::acoustic_room:
      return room()->is_silent();
    case StudioVariant::rotary_speaker:
      return rotary()->is_silent();
    default:
      unavailable(variant_);
  }
}

// Supplies the sample rate and lengths of the live processor to studio_transfer_shape(), which
// decides whether kind fits this variant and picks the code. The result is nullopt when kind
// routes elsewhere. For stereo motion, the payload given at construction also has to match.
std::optional<TransferShape> StudioProcessor::transfer_shape(EffectNodeKind kind) const noexcept {
  switch (variant_) {
    case StudioVariant::stereo_motion:
      // Empty braces pass four zero lengths; the code of this variant carries none, so the zeros
      // are not even copied.
      return studio_transfer_shape(variant_, payload_, kind, stereo_motion()->sample_rate, {});
    case StudioVariant::resonance:
      return studio_transfer_shape(variant_, payload_, kind, resonance()->analyzer().config().sample_rate, {});
    case StudioVariant::limiter:
      return studio_transfer_shape(variant_, payload_, kind, limiter()->sample_rate(), {});
    case StudioVariant::multiband:
      return studio_transfer_shape(variant_, payload_, kind, multiband()->sample_rate(), {});
    case StudioVariant::de_esser:
      return studio_transfer_shape(variant_, payload_, kind, de_esser()->sample_rate(), {});
    case StudioVariant::transient_shaper:
      return studio_transfer_shape(variant_, payload_, kind, transient_shaper()->sample_rate(), {});
    case StudioVariant::envelope_filter:
      return studio_transfer_shape(variant_, payload_, kind, envelope_filter()->sample_rate(), {});
    case StudioVariant::dynamic_eq:
      return studio_transfer_shape(variant_, payload_, kind, dynamic_eq()->sample_rate(), {});
    case StudioVariant::expander:
      // The lookahead in frames is the one length code 28 carries, so expanders whose frame counts
      // differ get unequal shapes even at the same rate.
      return studio_transfer_shape(variant_, payload_, kind, static_cast<float>(expander()->sample_rate()),
                                   {expander()->lookahead().frames(), 0, 0, 0});
    case StudioVariant::harmonic_tremolo:
      return studio_transfer_shape(variant_, payload_, kind, harmonic_tremolo()->sample_rate(), {});
    case StudioVariant::stereo_phaser:
      return studio_transfer_shape(variant_, payload_, kind, stereo_phaser()->sample_rate(), {});
    case StudioVariant::saturation:
      return studio_transfer_shape(variant_, payload_, kind, saturation()->sample_rate(), {});
    case StudioVariant::harmonic_drive:
      return studio_transfer_shape(variant_, payload_, kind, harmonic_drive()->sample_rate(), {});
    case StudioVariant::stereo_delay:
      return studio_transfer_shape(variant_, payload_, kind, static_cast<float>(stereo_delay()->sample_rate()),
                                   line_lengths(*stereo_delay()));
    case StudioVariant::pattern_delay:
      return studio_transfer_shape(variant_, payload_, kind, static_cast<float>(pattern_delay()->sample_rate()),
                                   line_lengths(*pattern_delay()));
    case StudioVariant::stereo_chorus:
      return studio_transfer_shape(variant_, payload_, kind, static_cast<float>(stereo_chorus()->sample_rate()),
                                   line_lengths(*stereo_chorus()));
    case StudioVariant::flanger:
      return studio_transfer_shape(variant_, payload_, kind, static_cast<float>(flanger()->sample_rate()),
                                   line_lengths(*flanger()));
    case StudioVariant::octave:
      return studio_transfer_shape(variant_, payload_, kind, octave()->sample_rate(), {});
    case StudioVariant::stereo_detune:
      return studio_transfer_shape(variant_, payload_, kind, stereo_detune()->sample_rate(),
                                   line_lengths(*stereo_detune()));
    case StudioVariant::room:
      // Code 12 carries four lengths, so the whole array from shape_lengths() takes part in the
      // comparison.
      return studio_transfer_shape(variant_, payload_, kind, static_cast<float>(room()->sample_rate()),
                                   room()->shape_lengths());
    case StudioVariant::acoustic_room:
      return studio_transfer_shape(variant_, payload_, kind, static_cast<float>(room()->sample_rate()),
                                   room()->shape_lengths());
    case StudioVariant::rotary_speaker:
      return studio_transfer_shape(variant_, payload_, kind, rotary()->sample_rate(), rotary()->line_lengths());
    default:
      unavailable(variant_);
  }
}

} // namespace fx
