#pragma once
// The basic playing plan of an audition or export: which strings sound at
// which frame, for how long and how loud, for the current shape alone or for
// every step of the progression, in one of three playing styles. Every time
// is a whole frame computed with unsigned 64-bit integers; only the pitch
// limit uses floating point.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/infra/audio/play_style.hpp"
#include "synth/scene_records/notes.hpp"

namespace engine::audio {

struct SessionPlan {
  std::vector<std::uint64_t> step_starts;  // one per planned step, also for a silent one
  std::array<std::vector<synth::SequencerNote>, 6> strings;  // low string first, sorted by onset
  std::uint64_t end_frame = 0;
};

namespace planning {

inline constexpr const char* kUnsupportedSampleRate = "Unsupported sample rate";
inline constexpr const char* kEmptyProgression = "Add a chord to the progression first";
inline constexpr const char* kChooseShapeFor = "Choose a shape for ";
inline constexpr const char* kSilentShape = "The selected shape is silent";
inline constexpr const char* kPitchTooHigh = "This tuning or fret is too high for the audio device sample rate";

inline constexpr float kFirstVelocity = 0.8f;
inline constexpr float kLaterVelocity = 0.73f;

// With `progression` every step of the document, else the draft shape as one
// step of 4 beats. A style value above Together plays as Together. The first
// failure in the order of the checks ends the planning; no partial plan.
std::expected<SessionPlan, std::string> plan_session_steps(const domain::Document& document, bool progression,
                                                           PlayStyle style, std::uint32_t sample_rate);

}  // namespace planning
}  // namespace engine::audio
