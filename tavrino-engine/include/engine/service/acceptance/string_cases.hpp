#pragma once
// String-performance deliveries on tiny fixed documents: a Tie sounds as one
// continuous note, a Repluck re-excites the string, a Choke releases and then
// sends all-sound-off at the same tick; playing only the selected step
// attacks an incoming Tie afresh, a Tie that lost its source is refused by
// preparation and export alike, and on a re-entrant tuning choking one of two
// unison strings leaves the other untouched. Every case goes through the
// shared delivery; the cross-case checks are functions over its evidence.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/service/acceptance/evidence.hpp"
#include "engine/service/export/records.hpp"
#include "json/value.hpp"
#include "synth/engine/applied_command.hpp"

namespace engine::acceptance::cases {

inline constexpr const char* kTieGate = "Published Tie WAV differs from the independent single continuous gate";
inline constexpr const char* kNoExcitation = "Published Repluck WAV has no actual new excitation";
inline constexpr const char* kChokeOrder = "Authored Choke actual SMF does not release then CC120 at its boundary";
inline constexpr const char* kCurrentNotFresh =
    "Current incoming Tie did not freshly seed the chosen repeated beat request";
inline constexpr const char* kCropAccepted = "Current crop silently accepted its broken whole-document Tie";
inline constexpr const char* kExportAccepted = "Current export silently accepted its broken whole-document Tie";
inline constexpr const char* kInvalidPublished = "Failed Current export published an invalid file";
inline constexpr const char* kUnisonReleases = "Unison physical strings lost independent release frames";
inline constexpr const char* kUnisonController = "Unison Choke controller affected another physical string channel";
inline constexpr const char* kUnisonRegister = "Reentrant unison changed its absolute MIDI register";
inline constexpr const char* kUnisonSecondString =
    "Choking the first unison string altered the second string's actual PCM source";

inline constexpr const char* kInvalidInputFile = "invalid-whole-current-input.json";
inline constexpr const char* kInvalidWavFile = "invalid-whole-current.wav";

inline constexpr std::uint32_t kCaseRate = 48000;
inline constexpr std::uint64_t kBeatFrames = 12000;     // 240 BPM at 48 kHz
inline constexpr std::uint64_t kReleaseGapFrames = 576; // 12 ms
inline constexpr std::uint64_t kChokeFrame = 2 * kBeatFrames;
// The repluck window: frames 12000 to 14400, the first 50 ms of the second beat.
inline constexpr std::uint64_t kRepluckBegin = 2 * kBeatFrames;
inline constexpr std::uint64_t kRepluckEnd = 2 * (kBeatFrames + kCaseRate / 20);
inline constexpr double kMinimumRepluckRms = 0.00001;
// After the choke: ceil(3 ms) plus two frames, interleaved.
inline constexpr std::uint64_t kUnisonCompareFrom = 2 * (kChokeFrame + 144 + 2);
inline constexpr std::uint64_t kUnisonSecondRelease = 3 * kBeatFrames - kReleaseGapFrames;

// The export options of every case: the defaults, titled "Tavrino practice",
// every string together.
exports::ExportOptions delivery_options();

// The fixtures: on the lowest string Repluck, Tie (tie); Repluck, Repluck
// (repluck); Repluck, Tie, Choke (choke); Choke (controls-only).
std::expected<domain::Document, std::string> tie_fixture();
std::expected<domain::Document, std::string> repluck_fixture();
std::expected<domain::Document, std::string> choke_fixture();
std::expected<domain::Document, std::string> controls_only_fixture();
// The tie fixture with its second step selected into the draft.
std::expected<domain::Document, std::string> current_document();
// A copy of the current document whose first step chokes the lowest string,
// so the selected step's Tie has nothing sounding before it.
domain::Document broken_whole_document(const domain::Document& current);
// 240 BPM, tuning [64, 40, 55, 55, 59, 64], the lowest and highest strings
// open: Repluck/Repluck, Tie/Tie, Choke/Tie.
std::expected<domain::Document, std::string> unison_document();

// The checks over delivered evidence.
std::expected<void, std::string> check_tie_gate(std::span<const float> tie_wav, std::span<const float> reference);
// The RMS difference of samples [24000, 28800) of both; it must exceed 0.00001.
std::expected<double, std::string> check_repluck_excitation(std::span<const float> repluck_wav,
                                                           std::span<const float> tie_wav);
// The kinds of the channel-0 events at the tick of frame 24000: [128, 176].
std::expected<std::vector<std::uint64_t>, std::string> check_choke_order(const midi_evidence::SmfEvidence& smf);
// The attack frames of the trace: [0, 24000].
std::expected<std::vector<std::uint64_t>, std::string> check_current_attacks(
    std::span<const synth::AppliedCommand> trace);
// Both refusals happened (an absent text is a success) and nothing was
// published at the destination; gives the `invalidWholePhrase` record.
std::expected<json::Value, std::string> check_broken_refusals(const std::optional<std::string>& prepare_error,
                                                             const std::optional<std::string>& export_error,
                                                             bool destination_exists);
std::expected<void, std::string> check_unison_releases(std::span<const synth::AppliedCommand> trace);
std::expected<void, std::string> check_unison_controller(const midi_evidence::SmfEvidence& smf);
std::expected<void, std::string> check_unison_register(const midi_evidence::SmfEvidence& smf);
std::expected<void, std::string> check_unison_second_string(std::span<const float> unison_wav,
                                                            std::span<const float> reference);

// The two groups, each writing its files into the `performance` folder.
std::expected<json::Value, std::string> tie_repluck_choke(const std::filesystem::path& folder);
std::expected<json::Value, std::string> current_and_unison(const std::filesystem::path& folder);

} // namespace engine::acceptance::cases
