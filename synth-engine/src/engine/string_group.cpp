#include "synth/engine/string_group.hpp"

#include <cstring>
#include <typeinfo>

#include "synth/engine/engine.hpp"
#include "synth/instruments/guitar_string/group.hpp"
#include "synth/instruments/guitar_string/synth.hpp"
#include "synth/instruments/hold/wrapper.hpp"

namespace synth {

namespace {

// The guitar string a track plays, seen through the hold wrapper the factory
// puts around it; null for any other instrument. Exact types only: a
// subclass could render differently.
GuitarStringSynth* track_guitar_string(InstrumentContract& instrument) noexcept {
  InstrumentContract* inner = &instrument;
  if (typeid(*inner) == typeid(HoldWrapper)) inner = &static_cast<HoldWrapper*>(inner)->inner();
  if (typeid(*inner) != typeid(GuitarStringSynth)) return nullptr;
  return static_cast<GuitarStringSynth*>(inner);
}

}  // namespace

void StringTrackGroup::allocate(std::size_t frames) {
  frames_ = frames;
  storage_.assign(kMaxTracks * 2 * frames, 0.0f);
  count_ = 0;
}

void StringTrackGroup::render(std::span<EngineTrack> tracks, std::size_t n) noexcept {
  count_ = 0;
  if (n > frames_) return;
  std::array<GuitarStringSynth*, kMaxTracks> strings{};
  std::array<float*, kMaxTracks> left{};
  std::array<float*, kMaxTracks> right{};
  for (std::size_t t = 0; t < tracks.size() && count_ < kMaxTracks; ++t) {
    InstrumentContract& instrument = *tracks[t].instrument;
    // A silent instrument renders nothing; a staged one renders through its
    // staged frames.
    if (instrument.is_silent() || instrument.staged_block_render() != nullptr) continue;
    GuitarStringSynth* string = track_guitar_string(instrument);
    if (string == nullptr) continue;
    float* l = storage_.data() + 2 * count_ * frames_;
    float* r = l + frames_;
    strings[count_] = string;
    left[count_] = l;
    right[count_] = r;
    tracks_[count_] = t;
    rendered_[count_] = Rendered{std::span<const float>(l, n), std::span<const float>(r, n)};
    ++count_;
  }
  // One string alone gains nothing from the lanes; it renders in its turn.
  if (count_ < 2) {
    count_ = 0;
    return;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    std::memset(left[i], 0, n * sizeof(float));
    std::memset(right[i], 0, n * sizeof(float));
  }
  render_guitar_strings(std::span(strings.data(), count_), std::span(left.data(), count_),
                        std::span(right.data(), count_), n, best_guitar_lane_path(), lanes_);
}

const StringTrackGroup::Rendered* StringTrackGroup::rendered(std::size_t track) const noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    if (tracks_[i] == track) return &rendered_[i];
  }
  return nullptr;
}

}  // namespace synth
