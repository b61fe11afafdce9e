#pragma once
// The composition checks of the self-test: the reference project built
// through the editing model (the basis), its round trip and physical-state
// records, the slide and transpose check and the context placement check.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/domain/model/document.hpp"
#include "engine/domain/model/history.hpp"
#include "fret/pitch/class/string_fret.hpp"
#include "json/value.hpp"

namespace engine::acceptance {

namespace composition {

inline constexpr std::string_view kRegistersChangedText = "The absolute/reentrant fixture changed registers";
inline constexpr std::string_view kRootSoundsText = "The rootless fixture sounds its omitted root";
inline constexpr std::string_view kLibraryShapeName = "Original rootless Cmaj7/E";

// The reentrant tuning E4 A2 D3 G3 B3 E4 (lowest string position first).
inline constexpr fret::OpenPitches kBasisTuning = {64, 45, 50, 55, 59, 64};

// Four one-beat steps (a rootless "Cmaj7/E", "G", "Am", "F") at 180 BPM in
// the reentrant tuning, one saved shape, the cursor on step 1.
std::expected<domain::Document, std::string> build_basis();

// The two recommendation placements after and in place of step 1, each
// checked against the authored constraints, undone, redone and round-tripped
// into `folder`; gives the context record.
std::expected<json::Value, std::string> check_context_placement(const std::filesystem::path& folder,
                                                                 const domain::Document& basis);

// Undoes once; the model must then hold `original` with an empty undo stack.
std::expected<void, std::string> undo_placement_once(domain::Model& model, const domain::Document& original);

inline constexpr const char* kDeliverySchema = "tavrino.composition-delivery.v1";
inline constexpr const char* kDeliveryTitle = "Composition delivery \u00B7 rootless and pinned";
inline constexpr const char* kChartTitle = "Composition \u00B7 Cmaj7/E rootless \u2192 G \u2192 Am \u2192 F";
inline constexpr const char* kNoOutputFolderText = "Composition evidence requires an existing output directory";
inline constexpr const char* kFolderNotCreatedText = "Could not create the new composition artifact directory: ";
inline constexpr const char* kWavDurationText = "WAV metadata changed complete musical duration plus release window";
inline constexpr const char* kChartLacksText = "Printed composition lacks ";
inline constexpr const char* kChartStepsText = "Printed composition omitted a step or included executable content";
inline constexpr const char* kRestAttackText = "Rest export fabricated an attack";

// The basis with its draft, as a free sketch, replaced by six muted strings
// without chord, hand or intent; validated.
std::expected<domain::Document, std::string> rest_document(const domain::Document& basis);

// What a printed chart of the basis must show: the authored constraints and
// the actual registers, every step and nothing executable.
std::expected<void, std::string> check_printed_chart(std::string_view text);

// Creates "composition" in `output` and follows the basis from authoring to
// every delivered file; writes "composition/receipt.json" and gives it.
std::expected<json::Value, std::string> run_composition_delivery(const std::filesystem::path& output);

} // namespace composition

namespace basis {

inline constexpr std::string_view kRoundtripChangedText = "Composition project roundtrip changed its content";
inline constexpr std::string_view kTranspositionText =
    "Full transposition did not shift every physical-string pitch equally";

// Saves `<name>.tavrino` in `folder`, reopens it, requires it unchanged and
// gives {bytes, file, roundtrip}.
std::expected<json::Value, std::string> write_project_roundtrip(const std::filesystem::path& folder,
                                                                std::string_view name,
                                                                const domain::Document& document);

// Every string of `after` (under `after_document`) sounds a whole tone above
// the same string of `before`, or both are muted.
std::expected<void, std::string> check_full_transposition(const domain::Document& before_document,
                                                          const domain::Document& after_document,
                                                          const fret::Frets& before, const fret::Frets& after);

// The key, capo, open pitches, draft and steps with their sounding pitches.
json::Value physical_state(const domain::Document& document);

// The path's last component, or "" when it has none or it is not UTF-8.
std::string file_name_text(const std::filesystem::path& path);

} // namespace basis

namespace artifacts {

// Slide and transpose on a C-shape fixture and on the basis: pressed notes
// move and open strings stay, each transform is one undo, a transposition
// below the nut is refused without side effects; four projects are saved
// into `folder`. Gives the transforms record.
std::expected<json::Value, std::string> check_slide_and_transpose(const std::filesystem::path& folder,
                                                                  const domain::Document& basis);

} // namespace artifacts
} // namespace engine::acceptance
