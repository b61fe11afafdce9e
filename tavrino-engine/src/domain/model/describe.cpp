/*
 * Turns a step into lines of plain text: its frets, string actions, authored hand, sounding notes
 * and the targets of its intent. Small helpers word single values, joined strings them together,
 * and Shape::describe puts the lines in a fixed order. Sections without content, such as pins or a
 * bass target, are left out, while an absent hand and a silent shape get a line of their own.
 */
#include "engine/domain/model/describe.hpp"

#include <algorithm>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "harmony/chord/chord.hpp"

namespace engine::domain {

namespace shape {

std::string string_state_text(fret::StringFret state) {
  if (state.is_mute()) return "x";
  if (state.is_open()) return "open";
  return std::to_string(state.fret());
}

} // namespace shape

namespace {

std::string_view action_name(StringAction action) {
  switch (action) {
    case StringAction::Repluck: return "Repluck";
    case StringAction::Tie: return "Tie";
    case StringAction::Choke: return "Choke";
  }
  // Reached only by a value outside the enumerators, which an enum can hold after a cast.
  return "Repluck";
}

std::string_view finger_label(fret::Finger finger) {
  switch (finger) {
    case fret::Finger::Unknown: return "?";
    case fret::Finger::Thumb: return "T";
    case fret::Finger::Index: return "1";
    case fret::Finger::Middle: return "2";
    case fret::Finger::Ring: return "3";
    case fret::Finger::Little: return "4";
  }
  return "?";
}

std::string string_name(std::size_t index) { return "S" + std::to_string(fret::string_number(index)); }

// Separators go before each item but the first, so an empty range gives an empty string and a
// single item gets no separator.
template <typename Item, typename Text>
std::string joined(const Item& items, Text text, std::string_view separator = " ") {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    first = false;
    out += text(item);
  }
  return out;
}

// Step indexes count from 0 but the text counts from 1. A tie in the step at index 2, the third,
// therefore reads "from step 2", which is the step before it.
std::string string_line(std::size_t s, StringAction action, std::optional<std::size_t> step_index,
                        std::size_t step_count) {
  const std::string name = string_name(s);
  switch (action) {
    case StringAction::Repluck: return name + ": Repluck using the style strokes.";
    case StringAction::Choke: return name + ": Choke at step start; suppress this step's strokes.";
    case StringAction::Tie: break;
  }
  // The first step has no predecessor within a pass, so its tie comes from the last step, whose
  // one-based number equals step_count.
  if (step_index && *step_index == 0) {
    return name + ": Tie from step " + std::to_string(step_count) +
           " at return; first pass needs one seed, later passes do not reseed.";
  }
  return name + ": Tie from step " + std::to_string(step_index.value_or(0)) + "; no new attack, natural decay.";
}

// Without a hand there is one "unannotated" line and nothing more. Otherwise the fingers come
// first, then one line per barre, numbered from 1.
void hand_lines(std::vector<std::string>& lines, const fret::Frets& frets,
                const std::optional<fret::AuthoredFingering>& hand) {
  if (!hand) {
    lines.emplace_back("Hand: unannotated");
    return;
  }
  lines.push_back("Authored hand S6 to S1: " + joined(hand->fingers, finger_label));
  for (std::size_t b = 0; b < hand->barres.size(); ++b) {
    const fret::AuthoredBarre& barre = hand->barres[b];
    lines.push_back("Authored barre " + std::to_string(b + 1) + ": " + std::string(finger_label(barre.finger)) +
                    " at fret " + std::to_string(barre.fret) + ", S" + std::to_string(barre.from_string) + " to S" +
                    std::to_string(barre.to_string));
  }
  // A finger set on a muted string is worth a remark, but the break keeps it to one line however
  // many strings are concerned.
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    if (hand->fingers[s] != fret::Finger::Unknown && frets[s].is_mute()) {
      lines.emplace_back("Finger on x: authored muting contact");
      break;
    }
  }
}

} // namespace

// Intent and performance come from the step, whereas frets, hand and pitches are separate
// arguments; step.shape is not read, so the caller must pass values that belong together. The
// document only supplies the step count for the tie wording.
std::vector<std::string> Shape::describe(const Document& document, const Step& step, const fret::Frets& frets,
                                         const std::optional<fret::AuthoredFingering>& hand,
                                         const std::array<std::optional<std::uint8_t>, fret::kStringCount>& pitches,
                                         const harmony::Chord* chord, std::optional<std::size_t> step_index) {
  const VoicingIntent& intent = step.intent;
  std::vector<std::string> lines;
  lines.push_back("Frets S6 to S1: " + joined(frets, shape::string_state_text));
  lines.push_back("Performance S6 to S1: " +
                  joined(step.performance, [](StringAction a) { return std::string(action_name(a)); }));
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    lines.push_back(string_line(s, step.performance[s], step_index, document.steps.size()));
  }
  hand_lines(lines, frets, hand);

  // Pitch classes are listed once each, in the order the strings first sound them. MIDI 40, 47,
  // 52, 56, 59, 64 gives the classes 4, 11, 8, as the later octaves repeat earlier ones.
  std::vector<harmony::PitchClass> sounding;
  for (const auto& p : pitches) {
    if (!p) continue;
    const auto pc = harmony::PitchClass::from_semitones(*p);
    if (std::find(sounding.begin(), sounding.end(), pc) == sounding.end()) sounding.push_back(pc);
  }
  const auto pc_name = [](harmony::PitchClass pc) { return std::string(pc.name()); };
  lines.push_back("Sounding notes: " + (sounding.empty() ? std::string("rest") : joined(sounding, pc_name)));

  std::vector<std::string> pins;
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    if (intent.fixed[s]) pins.push_back(string_name(s) + ":" + shape::string_state_text(*intent.fixed[s]));
  }
  if (!pins.empty()) lines.push_back("Pinned positions: " + joined(pins, [](const std::string& p) { return p; }, ", "));

  if (!intent.omitted_intervals.empty()) {
    std::string line = "Omitted: ";
    // Intervals are semitones above the chord root, so they become note names only when a chord is
    // known: 4 over C reads E. Without a chord the bare numbers appear in brackets, as in "[4,
    // 7]".
    if (chord) {
      line += joined(intent.omitted_intervals,
                     [&](std::uint8_t i) { return pc_name(chord->root().transposed(int{i})); });
    } else {
      line += "[" + joined(intent.omitted_intervals, [](std::uint8_t i) { return std::to_string(i); }, ", ") + "]";
    }
    const auto& omitted = intent.omitted_intervals;
    // Interval 0 is the root itself, hence the extra remark.
    if (std::find(omitted.begin(), omitted.end(), std::uint8_t{0}) != omitted.end()) line += " (rootless target)";
    lines.push_back(std::move(line));
  }

  // An exact pitch takes precedence over a bare note name. MIDI 64 gives 64 / 12 - 1 = 4, so E4;
  // pitches below 12 come out as octave -1.
  if (intent.top_midi) {
    lines.push_back("Melody target: " + pc_name(harmony::PitchClass::from_semitones(*intent.top_midi)) +
                    std::to_string(int{*intent.top_midi} / 12 - 1));
  } else if (intent.top) {
    lines.push_back("Melody target: " + pc_name(*intent.top));
  }

  std::optional<harmony::PitchClass> bass = intent.bass;
  // The intent's bass outranks the slash bass of the chord symbol.
  if (!bass && chord) bass = chord->bass();
  if (bass) lines.push_back("Bass target: " + pc_name(*bass));

  if (intent.keep_shape) lines.emplace_back("Keep this fingering during phrase arranging");
  return lines;
}

} // namespace engine::domain
