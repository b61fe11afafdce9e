#pragma once
// The studio processors: the node kinds 12 to 34 behind one boxed variant,
// routed by variant number, and the shapes that decide whether a state may
// be carried into a new runtime.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "fx/tremolo/harmonic.hpp"
#include "fx/modulation/phasers.hpp"
#include "fx/distortion/saturation.hpp"
#include "fx/multiband/drive.hpp"
#include "fx/delay/stereo_delay.hpp"
#include "fx/spatial/pattern.hpp"
#include "fx/spatial/chorus.hpp"
#include "fx/spatial/flanger.hpp"
#include "fx/octave/synth.hpp"
#include "fx/spatial/detune.hpp"
#include "fx/spatial/room.hpp"
#include "fx/spatial/rotary.hpp"
#include "fx/node/frame.hpp"
#include "fx/node/kinds.hpp"
#include "fx/graph/slots.hpp"
#include "fx/loudness/reconstruction.hpp"
#include "fx/resonance/suppressor.hpp"
#include "fx/multiband/compressor.hpp"
#include "fx/dynamics/envelope.hpp"
#include "fx/dynamics/equalizer.hpp"
#include "fx/dynamics/sibilance.hpp"
#include "fx/dynamics/transient.hpp"
#include "fx/gate/expander.hpp"

namespace fx {

enum class StudioVariant : std::uint8_t {
  stereo_delay,
  pattern_delay,
  room,
  acoustic_room,
  de_esser,
  transient_shaper,
  stereo_motion,
  flanger,
  stereo_chorus,
  saturation,
  harmonic_drive,
  resonance,
  octave,
  stereo_detune,
  harmonic_tremolo,
  envelope_filter,
  limiter,
  dynamic_eq,
  multiband,
  expander,
  rotary_speaker,
  stereo_phaser,
};

inline constexpr std::uint8_t kStudioVariantCount = 22;

// "stereo delay", "dynamic EQ", ...
std::string_view studio_variant_name(StudioVariant variant) noexcept;
// The exact parameter count the variant is built with.
std::size_t studio_parameter_count(StudioVariant variant) noexcept;

struct StudioRoute {
  StudioVariant variant;
  // The stereo-motion mode (1 for auto-pan) or the expander's lookahead.
  std::uint8_t payload;
};
// The variant of a node kind 12 to 34; nothing for the other kinds.
std::optional<StudioRoute> studio_route(EffectNodeKind kind) noexcept;

// What must agree for a processor state to be carried into a new runtime.
struct TransferShape {
  std::uint8_t code = 0;
  std::uint8_t flag = 0;
  float sample_rate = 0.0f;
  std::array<std::uint64_t, 4> lengths{};

  // Compares the code and the fields the code carries.
  friend bool operator==(const TransferShape& a, const TransferShape& b) noexcept;
};

// The shape of a variant's state, or nothing when the node kind is not the
// variant's kind. `lengths` are the processor's buffer lengths.
std::optional<TransferShape> studio_transfer_shape(StudioVariant variant, std::uint8_t payload, EffectNodeKind kind,
                                                   float sample_rate,
                                                   const std::array<std::uint64_t, 4>& lengths) noexcept;

struct StudioSpec {
  StudioVariant variant = StudioVariant::stereo_delay;
  std::uint8_t payload = 0;
  float sample_rate = 48000.0f;
};

// Stereo tremolo and auto-pan: the seven parameter values, the phase in
// cycles, the rate and the mode (1 for auto-pan).
struct StereoMotionState {
  std::array<double, 7> values{};
  double phase = 0.0;
  float sample_rate = 48000.0f;
  std::uint8_t mode = 0;
};

class StudioProcessor {
 public:
  // Runs where allocation is allowed. A count other than the variant's ends
  // the thread with "<name> descriptor shape"; so does a variant whose
  // processor this build does not have, with a message naming it.
  static StudioProcessor construct(const StudioSpec& spec, std::span<const double> values);

  StudioVariant variant() const noexcept { return variant_; }
  std::uint8_t payload() const noexcept { return payload_; }

  void apply_parameters(std::span<EffectParameterSlot> slots) noexcept;
  StereoFrame process(float left, float right, double tempo_bpm) noexcept;
  // process() over every frame, in place and in order.
  void process_frames(std::span<StereoFrame> frames, double tempo_bpm) noexcept;
  void reset() noexcept;
  bool is_silent(std::span<const EffectParameterSlot> slots) const noexcept;
  std::optional<TransferShape> transfer_shape(EffectNodeKind kind) const noexcept;

  const StereoMotionState* stereo_motion() const noexcept;
  const ResonanceSuppressorNode* resonance() const noexcept;
  const TruePeakLimiter* limiter() const noexcept;
  const MultibandCompressor* multiband() const noexcept;
  const RotarySpeaker* rotary() const noexcept;
  const RoomReverb* room() const noexcept;
  const StereoDetune* stereo_detune() const noexcept;
  const OctaveSynth* octave() const noexcept;
  const Flanger* flanger() const noexcept;
  const StereoChorus* stereo_chorus() const noexcept;
  const PatternDelay* pattern_delay() const noexcept;
  const StereoDelay* stereo_delay() const noexcept;
  const HarmonicDrive* harmonic_drive() const noexcept;
  const Saturation* saturation() const noexcept;
  const StereoPhaserNode* stereo_phaser() const noexcept;
  const HarmonicTremoloNode* harmonic_tremolo() const noexcept;
  const DeEsserNode* de_esser() const noexcept;
  const TransientShaper* transient_shaper() const noexcept;
  const EnvelopeFilterNode* envelope_filter() const noexcept;
  const DynamicEqualizerNode* dynamic_eq() const noexcept;
  const ExpanderNode* expander() const noexcept;

 private:
  // The alternative's processor, or null when the state holds another.
  template <class T>
  const T* boxed() const noexcept {
    const auto* box = std::get_if<std::unique_ptr<T>>(&state_);
    return box ? box->get() : nullptr;
  }

  StudioProcessor(StudioVariant variant, std::uint8_t payload) noexcept : variant_(variant), payload_(payload) {}

  StudioVariant variant_;
  std::uint8_t payload_;
  std::variant<std::monostate, std::unique_ptr<StereoMotionState>, std::unique_ptr<ResonanceSuppressorNode>,
               std::unique_ptr<TruePeakLimiter>, std::unique_ptr<MultibandCompressor>, std::unique_ptr<DeEsserNode>,
               std::unique_ptr<TransientShaper>, std::unique_ptr<EnvelopeFilterNode>,
               std::unique_ptr<DynamicEqualizerNode>, std::unique_ptr<ExpanderNode>,
               std::unique_ptr<HarmonicTremoloNode>,
               std::unique_ptr<StereoPhaserNode>,
               std::unique_ptr<Saturation>,
               std::unique_ptr<HarmonicDrive>,
               std::unique_ptr<StereoDelay>,
               std::unique_ptr<PatternDelay>,
               std::unique_ptr<StereoChorus>,
               std::unique_ptr<Flanger>,
               std::unique_ptr<OctaveSynth>,
               std::unique_ptr<StereoDetune>,
               std::unique_ptr<RoomReverb>,
               std::unique_ptr<RotarySpeaker>>
      state_;
};

} // namespace fx
