/*
 * Turns the change records of a transformation preview into translated one-line descriptions.
 * describe_transform_change picks a branch by the record's type, builds the before and after
 * values with the small label helpers, and puts them into a translated template. Optional values
 * that are missing become a word such as "free" or "Unnamed shape". note_name and note_names also
 * serve the transformation dialog. No state is kept; the ImGui context is passed on to the
 * translation calls.
 */
#include "app/views/authoring/transform_text.hpp"

#include <type_traits>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/chord_diagram.hpp"

namespace app::i18n {
namespace {

namespace change = engine::domain::change;

std::string text(ImGuiContext* ctx, std::string_view literal) { return std::string(tr_ui(ctx, literal)); }

std::string symbol_or_unnamed(ImGuiContext* ctx, const std::optional<std::string>& symbol) {
  return symbol ? *symbol : text(ctx, "Unnamed shape");
}

// Tests presence, not value, so MIDI note 0 is still named as a note; "free" means that no exact
// pitch is set.
std::string midi_or_free(ImGuiContext* ctx, const std::optional<std::uint8_t>& midi) {
  return midi ? note_name(*midi) : text(ctx, "free");
}

// The {target}, {before} and {after} values of a change line.
std::array<kit::catalog_format::Argument, 3> values(const std::string& target, const std::string& before,
                                                    const std::string& after) {
  return {{{"target", target}, {"before", before}, {"after", after}}};
}

} // namespace

// Steps are stored from 0 and shown from 1, so step 0 reads "Step 1". The step field is not read
// for the current shape.
std::string change_target_label(ImGuiContext* ctx, const engine::domain::TransformTarget& target) {
  if (target.kind == engine::domain::TransformTarget::Kind::Current) return text(ctx, "Current shape");
  return tr_format(ctx, "Step {number}", {{"number", std::to_string(target.step + 1)}});
}

// Absence is tested before the value is used, and mute and open come before the number, so fret()
// is read only for a pressed string.
std::string string_fret_label(ImGuiContext* ctx, const std::optional<fret::StringFret>& state) {
  if (!state) return text(ctx, "free");
  if (state->is_mute()) return text(ctx, "muted");
  if (state->is_open()) return text(ctx, "open");
  return tr_format(ctx, "fret {number}", {{"number", std::to_string(state->fret())}});
}

std::string pitch_class_or_free(ImGuiContext* ctx, const std::optional<harmony::PitchClass>& pitch_class) {
  return pitch_class ? std::string(pitch_class->name()) : text(ctx, "free");
}

// Joins the names in the given order, as in C · E · G. An empty span gives an empty string.
std::string pitch_material_text(std::span<const harmony::PitchClass> pitch_classes) {
  std::string out;
  for (std::size_t i = 0; i < pitch_classes.size(); ++i) {
    if (i > 0) out += " · ";
    out += pitch_classes[i].name();
  }
  return out;
}

std::string note_name(std::uint8_t midi) { return harmony::note_name(midi); }

// Slot i of the result belongs to slot i of the pitches. A string without a pitch keeps its place
// as ×, so two results can be compared slot by slot.
std::array<std::string, fret::kStringCount> note_names(const fret::Pitches& pitches) {
  std::array<std::string, fret::kStringCount> out;
  for (std::size_t i = 0; i < pitches.size(); ++i) out[i] = pitches[i] ? note_name(*pitches[i]) : std::string("×");
  return out;
}

// The visitor is a generic lambda, so if constexpr compiles just the branch that fits each record
// type. This is needed because the types differ in their fields: KeyChanged is read without a
// target, for instance.
std::string describe_transform_change(ImGuiContext* ctx, const engine::domain::TransformChange& change) {
  return std::visit(
      [ctx](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, change::KeyChanged>) {
          const std::string before_tonic(c.before.tonic.name()), after_tonic(c.after.tonic.name());
          const std::string before_mode(mode_label(ctx, static_cast<std::size_t>(c.before.mode)));
          const std::string after_mode(mode_label(ctx, static_cast<std::size_t>(c.after.mode)));
          return tr_format(ctx, "Key: {before_tonic} {before_mode} → {after_tonic} {after_mode}",
                           {{"before_tonic", before_tonic},
                            {"before_mode", before_mode},
                            {"after_tonic", after_tonic},
                            {"after_mode", after_mode}});
        } else if constexpr (std::is_same_v<C, change::ChordChanged>) {
          const std::string label = change_target_label(ctx, c.target);
          const std::string before = symbol_or_unnamed(ctx, c.before), after = symbol_or_unnamed(ctx, c.after);
          return tr_format(ctx, "{target}: {before} → {after}", values(label, before, after));
        } else if constexpr (std::is_same_v<C, change::PinChanged>) {
          const std::string label = change_target_label(ctx, c.target);
          // Index 0 is shown as string 6 and index 5 as string 1. The braces in int{} reject a
          // narrowing conversion at compile time.
          const std::string string_number = std::to_string(6 - int{c.string});
          const std::string before = string_fret_label(ctx, c.before), after = string_fret_label(ctx, c.after);
          return tr_format(ctx, "{target} · held string {string}: {before} → {after}",
                           {{"target", label}, {"string", string_number}, {"before", before}, {"after", after}});
        } else if constexpr (std::is_same_v<C, change::BassTargetChanged>) {
          const std::string label = change_target_label(ctx, c.target);
          const std::string before = pitch_class_or_free(ctx, c.before), after = pitch_class_or_free(ctx, c.after);
          return tr_format(ctx, "{target} · bass target: {before} → {after}", values(label, before, after));
        } else if constexpr (std::is_same_v<C, change::TopTargetChanged>) {
          const std::string label = change_target_label(ctx, c.target);
          const std::string before = pitch_class_or_free(ctx, c.before), after = pitch_class_or_free(ctx, c.after);
          return tr_format(ctx, "{target} · melody target: {before} → {after}", values(label, before, after));
        } else if constexpr (std::is_same_v<C, change::TopPitchChanged>) {
          // Unlike the branch above, which compares pitch classes, this one holds MIDI numbers, so
          // a move by an octave shows up as a different note.
          const std::string label = change_target_label(ctx, c.target);
          const std::string before = midi_or_free(ctx, c.before), after = midi_or_free(ctx, c.after);
          return tr_format(ctx, "{target} · exact melody: {before} → {after}", values(label, before, after));
        } else if constexpr (std::is_same_v<C, change::OmittedChanged>) {
          // Just the sizes are shown: going from two targets to none reads "2 omitted-tone targets
          // → cleared", and swapping one target for another shows 1 on both sides.
          const std::string after = c.after.empty()
                                        ? text(ctx, "cleared")
                                        : tr_format(ctx, "{count} targets", {{"count", std::to_string(c.after.size())}});
          const std::string label = change_target_label(ctx, c.target), before = std::to_string(c.before.size());
          return tr_format(ctx, "{target} · {before} omitted-tone targets → {after}", values(label, before, after));
        } else if constexpr (std::is_same_v<C, change::MaterialChanged>) {
          const std::string label = change_target_label(ctx, c.target);
          const std::string before = pitch_material_text(c.before), after = pitch_material_text(c.after);
          return tr_format(ctx, "{target} · pitch material: {before} → {after}", values(label, before, after));
        } else if constexpr (std::is_same_v<C, change::AuthorFingeringChanged>) {
          const std::string label = change_target_label(ctx, c.target);
          const std::string action = c.after ? text(ctx, "keep the result as an authored fingering")
                                             : text(ctx, "use the harmonic target for future voicings");
          return tr_format(ctx, "{target}: {action}", {{"target", label}, {"action", action}});
        } else {
          // HandChanged is the one type left for this branch. A new alternative in the variant
          // stops the build here until it gets a branch of its own.
          static_assert(std::is_same_v<C, change::HandChanged>);
          // True when neither side has a hand, or both do with equal fingers and barres; a hand on
          // one side only counts as a change. Presence is tested before the fields because they
          // are read through the optionals.
          const bool same = (!c.before && !c.after) ||
                            (c.before && c.after && c.before->fingers == c.after->fingers &&
                             c.before->barres == c.after->barres);
          if (same) {
            const std::string label = change_target_label(ctx, c.target);
            return tr_format(ctx,
                             "{target} · authored fingers follow their strings; newly fretted strings remain Unknown.",
                             {{"target", label}});
          }
          const std::string label = change_target_label(ctx, c.target);
          const std::string before = diagram::hand_summary(ctx, c.before), after = diagram::hand_summary(ctx, c.after);
          return tr_format(ctx, "{target} · authored hand: {before} → {after}", values(label, before, after));
        }
      },
      change);
}

} // namespace app::i18n
