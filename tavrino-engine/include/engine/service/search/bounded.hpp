#pragma once
// Bounded shape search: one hand window (`search::generate_candidates`), one
// shape over the automatic windows (`bounded::realize_in_window`) and the
// shape-search job over the draft and the unfretted steps
// (`run::search_shapes`). Pure functions of a document copy and their
// arguments; the probe is asked at fixed points and the caller's check
// decides which fingerings fit its context.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/service/search/candidate.hpp"
#include "engine/settings/settings.hpp"
#include "fret/material/search/enumeration.hpp"

namespace engine::search {

inline constexpr std::string_view kCapoText = "Capo must be 0\u201312";
inline constexpr std::string_view kWindowBeyondNeckText =
    "The requested hand window lies beyond the available neck with this capo";
inline constexpr std::string_view kNoMaterialText = "Place notes or choose a harmonic target first";
inline constexpr std::string_view kHeldFretsOutsideText = "The held frets lie outside this hand window";
inline constexpr std::string_view kInvalidBoundsText = "Invalid physical voicing search bounds";
inline constexpr std::string_view kPinnedOutsideText = "A pinned fret lies outside the hand window";
inline constexpr std::string_view kRequiredOutsideText = "Required notes are outside the allowed material";

inline constexpr std::uint64_t kWindowVoicingLimit = 256;
inline constexpr std::uint8_t kMaxOptionSpan = 5;
inline constexpr std::size_t kMaxAutomaticWindows = 7;

// Frets in which strings may be pressed, inclusive; open strings are always
// available.
struct HandWindow {
  std::uint8_t first = 0;
  std::uint8_t last = 0;
  friend bool operator==(const HandWindow&, const HandWindow&) = default;
};

// The request of one window search.
struct VoicingSearch {
  std::vector<std::uint8_t> allowed;  // pitch classes that may sound
  std::vector<std::uint8_t> required; // pitch classes that must sound
  std::uint64_t limit = kWindowVoicingLimit;
  std::array<std::optional<fret::StringFret>, fret::kStringCount> fixed{};
  std::array<bool, fret::kStringCount> open_in_key{};
  std::optional<std::uint8_t> top_midi;
  fret::OpenPitches open_pitches{}; // capo included
  bool barre = true;
  bool allow_inner_mutes = false;
  std::uint8_t chord_root = harmony::kNoPitchClass;
  std::uint8_t bass = harmony::kNoPitchClass;
  std::uint8_t top = harmony::kNoPitchClass;
  HandWindow window;
  std::uint8_t span = 4;
  std::uint8_t min_strings = 3;
};

// One voicing found by the traversal (its `assignments` are the fingers).
using ScoredVoicing = fret::VoicingCandidate;

struct VoicingSearchResult {
  std::vector<ScoredVoicing> voicings; // best first
  std::uint64_t examined = 0;
  std::uint64_t nodes = 0;
  bool limit_reached = false;
};

struct BoundedRealization {
  std::vector<Candidate> candidates; // best first, never empty
  std::uint64_t examined = 0;
  std::uint64_t nodes = 0;
  bool limit_reached = false;
};

// A background realization of a step, with the step as it was searched so
// that the frets are filled in only while it is unchanged.
struct StepRealization {
  std::uint64_t step = 0;
  domain::VoicingIntent intent;
  domain::Shape shape;
  fret::Frets frets{};
  friend bool operator==(const StepRealization&, const StepRealization&) = default;
};

struct ShapeSearchResult {
  std::vector<StepRealization> step_realizations; // in step order
  std::expected<BoundedRealization, std::string> draft;
};

std::expected<VoicingSearchResult, std::string> generate_candidates(const VoicingSearch& search,
                                                                    fret::CancelCheck cancel);

namespace bounded {

// The windows of a search under the options and a capo: the automatic
// overlapping windows when the range starts at fret 0 and reaches fret 12,
// else the single window. Fails when the range lies beyond the neck.
std::expected<std::vector<HandWindow>, std::string> hand_windows(const SearchOptions& options, std::uint8_t capo);

// The windows that hold every pinned fret of `fixed`.
std::vector<HandWindow> windows_holding(std::vector<HandWindow> windows,
                                        const std::array<std::optional<fret::StringFret>, fret::kStringCount>& fixed);

// Whether open string `string` (0 = lowest) sounds a note of the document's
// key with the capo, when `open_first` asks for it.
bool open_string_in_key(bool open_first, const domain::Document& document, std::size_t string);

std::expected<BoundedRealization, std::string> realize_in_window(const domain::Document& document,
                                                                 const domain::Shape& shape,
                                                                 const domain::VoicingIntent& intent,
                                                                 const SearchOptions& options,
                                                                 fret::CancelCheck cancel,
                                                                 const CandidateCheck& check);

} // namespace bounded

namespace run {

ShapeSearchResult search_shapes(const domain::Document& document, const SearchOptions& options,
                                fret::CancelCheck cancel);

} // namespace run
} // namespace engine::search
