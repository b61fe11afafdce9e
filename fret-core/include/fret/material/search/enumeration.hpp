#pragma once
// Bounded depth-first enumeration of the playable voicings of a chord in a
// hand window. The walk allocates nothing: options, candidates and the kept
// set live in storage sized when the search is created.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fret/containers/small_list.hpp"
#include "fret/material/search/hand.hpp"
#include "fret/pitch/class/voicing.hpp"
#include "harmony/note/pitch_class.hpp"

namespace fret {

inline constexpr std::uint64_t kVoicingNodeBudget = 1'999'999;
inline constexpr std::uint64_t kVoicingLeafBudget = 250'000;
inline constexpr std::uint64_t kCancelPollInterval = 128;
inline constexpr std::uint64_t kMaxVoicingResults = 256;
inline constexpr std::uint8_t kMaxVoicingSpan = 8;

using PitchClassList = SmallList<harmony::PitchClass, 12>;

enum class VoicingRequestError : std::uint8_t {
  ResultCount,
  FretWindow,
  Span,
  MinStrings,
  PitchClassByte,
  TopPitch,
  PitchRange,
  PinnedOutsideWindow,
  RequiredUnreachable,
};

std::string_view display_text(VoicingRequestError error) noexcept;

// The request of one enumeration. It can only be built through `make`, which
// refuses fields outside the bounds the walk relies on.
class VoicingSearchRequest {
public:
  struct Fields {
    PitchClassList allowed;  // pitch classes a string may sound
    PitchClassList required; // pitch classes that must all sound
    std::uint64_t max_results = 16;
    std::array<std::optional<StringFret>, kStringCount> fixed{};
    std::array<std::uint8_t, kStringCount> open_bonus{};
    std::optional<std::uint8_t> top_midi;
    OpenPitches open_pitches{};
    bool allow_barre = true;
    bool allow_inner_mutes = false;
    std::uint8_t preferred_bass = harmony::kNoPitchClass;
    std::uint8_t bass = harmony::kNoPitchClass;
    std::uint8_t top = harmony::kNoPitchClass;
    std::uint8_t first_fret = 0;
    std::uint8_t last_fret = 0;
    std::uint8_t max_span = 4;
    std::uint8_t min_strings = 1;
  };

  // Bounds: 1 to 256 results; first fret <= last fret <= 24; span <= 8; 1 to 6
  // strings; target bytes 0 to 12; top pitch <= 127; every open pitch plus the
  // last fret within MIDI 127; pinned frets inside the window; every required
  // pitch class allowed, a target, or sounded by a pinned string.
  static std::expected<VoicingSearchRequest, VoicingRequestError> make(const Fields& fields);

  const Fields& fields() const noexcept { return fields_; }
  const Fields* operator->() const noexcept { return &fields_; }

  std::uint16_t allowed_mask() const noexcept { return allowed_mask_; }
  std::uint16_t required_mask() const noexcept { return required_mask_; }

private:
  explicit VoicingSearchRequest(const Fields& fields) noexcept;

  Fields fields_;
  std::uint16_t allowed_mask_ = 0;
  std::uint16_t required_mask_ = 0;
};

struct VoicingCandidate {
  SmallList<harmony::PitchClass, kStringCount> pitch_classes; // distinct, in string order
  FingerAssignments assignments;
  Pitches pitches{};
  Frets frets{};
  float score = 0.0f; // lower is better
  std::optional<HandBarre> barre;
  std::uint8_t tier = 0;
  friend bool operator==(const VoicingCandidate&, const VoicingCandidate&) = default;
};

// Score under the IEEE total order of 32-bit floats, then frets string by string.
bool candidate_less(const VoicingCandidate& a, const VoicingCandidate& b) noexcept;

// A non-owning cancellation check: true when the walk must stop.
class CancelCheck {
public:
  CancelCheck() noexcept = default;
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CancelCheck> && std::is_invocable_r_v<bool, F&>)
  CancelCheck(F& probe) noexcept
      : context_(static_cast<void*>(&probe)),
        call_([](void* c) { return static_cast<bool>((*static_cast<F*>(c))()); }) {}

  bool operator()() const { return call_ != nullptr && call_(context_); }

private:
  void* context_ = nullptr;
  bool (*call_)(void*) = nullptr;
};

using StringOptions = SmallList<StringFret, 2 + kMaxFret>;

// The state of one enumeration.
struct VoicingSearch {
  VoicingSearch(const VoicingSearchRequest& request, CancelCheck cancel);

  const VoicingSearchRequest& request;
  CancelCheck cancel;
  std::array<StringOptions, kStringCount> options;
  std::vector<VoicingCandidate> kept; // a max-heap under candidate_less, capacity max_results + 1
  std::uint64_t leaves = 0;
  std::uint64_t nodes = 0;
  bool exhausted = false;
  bool cancelled = false;
};

struct VoicingSearchResult {
  std::vector<VoicingCandidate> candidates; // best first
  std::uint64_t leaves = 0;
  std::uint64_t nodes = 0;
  bool exhausted = false;
  bool cancelled = false;
};

namespace entry {

// Options of string `index` in walk order: the pin alone, or Mute, then Open
// and the window's frets whose pitch the request admits.
StringOptions string_options(const VoicingSearchRequest& request, std::size_t index) noexcept;

// Runs one whole enumeration.
VoicingSearchResult search_voicings(const VoicingSearchRequest& request, CancelCheck cancel = {});

} // namespace entry

namespace traversal {

// One step of the walk at string `index` with `frets` chosen below it.
void enumerate_voicings(VoicingSearch& search, std::size_t index, Frets& frets,
                        std::uint8_t sounding, bool any_sounds, bool gap_begun) noexcept;

std::uint32_t open_string_bonus(const Frets& frets, const VoicingSearchRequest& request) noexcept;

struct LowestFret {
  bool any = false;
  std::uint8_t fret = 0;
};
LowestFret lowest_pressed_fret(const Frets& frets) noexcept;

} // namespace traversal
} // namespace fret
