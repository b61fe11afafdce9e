/*
 * Draws one chord step as an SVG group: header texts, a fretboard grid, barres, six strings with
 * their marks, and description rows. The range of frets to show and the wrapped description are
 * worked out first, because together they fix the card's height, which the frame needs at the
 * start. Drawing then appends to a single string, with later shapes painted over earlier ones.
 * Coordinates start at the card's own corner, so the caller can place the returned text anywhere,
 * using the returned height.
 */
#include <algorithm>
#include <array>
#include <string>

#include "engine/domain/model/describe.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/domain/model/step.hpp"
#include "engine/service/export/charts.hpp"
#include "harmony/catalog/palette.hpp"
#include "harmony/chord/chord.hpp"
#include "harmony/note/pitch_class.hpp"

namespace engine::exports::charts {

namespace {

using domain::StringAction;
using fret::Finger;

std::string_view action_label(StringAction action) {
  switch (action) {
    case StringAction::Repluck: return "repluck";
    case StringAction::Tie: return "tie";
    case StringAction::Choke: return "choke";
  }
  // Reached for a value that no case names. Leaving out a default label lets the compiler warn
  // when an enumerator has no case.
  return "repluck";
}

std::string_view finger_letter(Finger finger) {
  switch (finger) {
    case Finger::Unknown: return "?";
    case Finger::Thumb: return "T";
    case Finger::Index: return "1";
    case Finger::Middle: return "2";
    case Finger::Ring: return "3";
    case Finger::Little: return "4";
  }
  return "?";
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// Index 0 is string 6, at x 45, and index 5 is string 1, at x 315; these are also the two ends of
// the fret lines.
std::uint32_t string_x(std::size_t i) { return static_cast<std::uint32_t>(45 + 54 * i); }

struct FretWindow {
  std::uint32_t first = 1;  // F
  std::uint32_t rows = 5;   // R
};

// Chooses the first fret and the number of rows so that every fretted note and barre fits, with at
// least five rows. Frets 7 to 9 without a capo give first 7 and five rows (7 to 11). Frets 3 to 9
// start at 1, since the lowest is below 5, and give nine rows. With nothing fretted, the default
// of frets 1 to 5 is used.
FretWindow fret_window(const fret::Frets& frets, const std::optional<fret::AuthoredFingering>& hand,
                       std::uint8_t capo) {
  std::vector<std::uint32_t> collected;
  for (const fret::StringFret& f : frets)
    if (f.is_fret()) collected.push_back(f.fret());
  if (hand)
    for (const fret::AuthoredBarre& b : hand->barres) collected.push_back(b.fret);
  if (collected.empty()) return {};
  const std::uint32_t m = *std::min_element(collected.begin(), collected.end());
  const std::uint32_t M = *std::max_element(collected.begin(), collected.end());
  FretWindow w;
  if (m >= 5) {
    // Caps the start so that five rows end no later than fret 24 counted from the neck's own nut.
    // With capo 2 the cap is 18, so a lowest fret of 19 gives rows 18 to 22. The test on capo
    // keeps the unsigned subtraction from wrapping.
    const std::uint32_t top = capo > 20 ? 0u : 20u - capo;
    w.first = std::min(m, std::max(top, 1u));
  }
  const std::uint32_t span = M > w.first ? M - w.first : 0u;
  w.rows = std::max(span, 4u) + 1;
  return w;
}

}  // namespace

std::expected<ChartCard, std::string> render_chart_card(const domain::Document& document, const domain::Step& step,
                                                        std::uint64_t position,
                                                        std::optional<std::uint64_t> source_step) {
  const domain::Shape& shape = step.shape;
  if (!shape.frets) return std::unexpected(std::string("Choose every physical shape before printing"));
  const fret::Frets& frets = *shape.frets;
  const fret::OpenPitches open = document.capo_pitches();
  const fret::Pitches sounding = document.shape_pitches(frets);

  std::optional<harmony::Chord> chord;
  // Stays "custom" when the shape names no chord, and also when the chord has no roman numeral
  // label in the document's key. A chord name that does not parse fails the whole card.
  std::string degree = "custom";
  if (shape.chord) {
    auto parsed = harmony::Chord::parse(*shape.chord);
    if (!parsed) return std::unexpected(harmony::display_text(parsed.error()));
    chord = std::move(*parsed);
    std::string label = harmony::palette::roman_numeral_label(document.key, *chord);
    if (!label.empty()) degree = std::move(label);
  }

  const std::optional<fret::AuthoredFingering>& hand = shape.authored_fingering;
  const FretWindow window = fret_window(frets, hand, document.capo);
  const std::uint32_t F = window.first;
  const std::uint32_t R = window.rows;

  std::vector<std::string> rows;
  for (const std::string& line : domain::Shape::describe(document, step, frets, hand, sounding,
                                                         chord ? &*chord : nullptr,
                                                         source_step ? std::optional<std::size_t>(*source_step)
                                                                     : std::nullopt)) {
    for (std::string& row : chunked_rows(line, 43)) rows.push_back(std::move(row));
  }
  const std::uint32_t D = static_cast<std::uint32_t>(rows.size());
  // The height depends on the row count, so the description is wrapped before anything is drawn.
  // Five fret rows and four text rows give 60 + 110 + 192 = 362; the last text baseline is then at
  // 338, leaving 24 units below it.
  const std::uint32_t H = 15 * D + 22 * R + 192;

  // Steps are counted from zero inside and from one in the output. "sketch" marks a card that
  // comes from no stored step, even though its heading still shows a position.
  const std::string source = source_step ? num(*source_step + 1) : std::string("sketch");
  std::string actions;
  for (std::size_t i = 0; i < fret::kStringCount; ++i) {
    if (i > 0) actions += ",";
    actions += action_label(step.performance[i]);
  }

  std::string out;
  out.reserve(4096);
  // 1. The card and its frame.
  out += "<g data-step=\"" + num(position + 1) + "\" data-degree=\"" + escape_xml(degree) + "\" data-hand=\"" +
         (hand ? "authored" : "unannotated") + "\" data-source-step=\"" + source +
         "\" data-performance-s6-to-s1=\"" + actions + "\">";
  out += "<rect x=\"1\" y=\"1\" width=\"358\" height=\"" + num(H - 2) +
         "\" rx=\"6\" fill=\"white\" stroke=\"#999\"/>";

  // 2. Header texts.
  write_text(out, 15, 28, 19, num(position + 1) + ". " + std::string(shape.label()));
  write_text(out, 15, 49, 12, "Degree " + degree + " \u00B7 " + num(step.beats) + " beats");
  write_text(out, 15, 68, 11, "Capo " + num(document.capo) + " \u00B7 frets relative to capo");
  write_text(out, 15, 85, 10, "String number / open pitch \u00B7 actual pitch + MIDI below");

  // 3. Fret lines and fret numbers.
  for (std::uint32_t r = 0; r <= R; ++r) {
    const std::uint32_t y = 130 + 22 * r;
    // The thick line stands for the nut, so it appears only when the window starts at fret 1.
    const bool nut = r == 0 && F == 1;
    out += "<line x1=\"45\" y1=\"" + num(y) + "\" x2=\"315\" y2=\"" + num(y) + "\" stroke=\"#555\" stroke-width=\"" +
           (nut ? "3" : "1") + "\"/>";
    if (r < R) write_text(out, 13, 145 + 22 * r, 10, num(F + r));
  }

  // 4. String lines.
  for (std::size_t i = 0; i < fret::kStringCount; ++i) {
    const std::string x = num(string_x(i));
    out += "<line x1=\"" + x + "\" y1=\"130\" x2=\"" + x + "\" y2=\"" + num(130 + 22 * R) + "\" stroke=\"#555\"/>";
  }

  // 5. Authored barres.
  if (hand) {
    std::size_t k = 0;
    for (const fret::AuthoredBarre& b : hand->barres) {
      ++k;
      // Barre strings are numbered 6 down to 1 from left to right, so string 6 maps to x 45 and
      // string 1 to x 315. A number above 6 would wrap the unsigned subtraction.
      const std::uint32_t x1 = 45 + 54 * (6u - b.from_string);
      const std::uint32_t x2 = 45 + 54 * (6u - b.to_string);
      // Centres the bar between two fret lines, 11 units below the upper one. Barre frets were
      // counted when the window was chosen, so from fret 1 upward b.fret is not below F.
      const std::uint32_t y = 141 + 22 * (b.fret - F);
      const std::string letter(finger_letter(b.finger));
      const std::string title = "Authored barre " + num(k) + ": finger " + letter + ", fret " + num(b.fret) + ", S" +
                                num(b.from_string) + " to S" + num(b.to_string);
      out += "<g data-barre=\"" + num(k) + "\" data-fret=\"" + num(b.fret) + "\" data-from-string=\"" +
             num(b.from_string) + "\" data-to-string=\"" + num(b.to_string) + "\" data-finger=\"" + letter +
             "\"><title>" + escape_xml(title) + "</title><line x1=\"" + num(x1) + "\" y1=\"" + num(y) + "\" x2=\"" +
             num(x2) + "\" y2=\"" + num(y) +
             "\" stroke=\"#165f58\" stroke-width=\"7\" stroke-linecap=\"round\"/><text x=\"" + num((x1 + x2) / 2) +
             "\" y=\"" + num(y - 6) + "\" text-anchor=\"middle\" font-size=\"8\" fill=\"#165f58\">" + letter +
             "</text></g>";
    }
  }

  // 6. Every string.
  for (std::size_t i = 0; i < fret::kStringCount; ++i) {
    const std::uint32_t x = string_x(i);
    const std::size_t n = 6 - i;
    const fret::StringFret state = frets[i];
    write_text(out, static_cast<std::uint32_t>(37 + 54 * i), 101, 10, "S" + num(n));
    // The open pitch sits high enough that an open-string circle below it
    // (which ends above the nut) never touches its descenders.
    write_text(out, static_cast<std::uint32_t>(35 + 54 * i), 113, 10, harmony::note_name(open[i]));

    const StringAction action = step.performance[i];
    out += "<g data-string=\"" + num(n) + "\" data-fret=\"" + domain::shape::string_state_text(state) +
           "\" data-midi=\"" + (sounding[i] ? num(*sounding[i]) : std::string("-")) + "\"";
    if (hand) out += " data-finger=\"" + std::string(finger_letter(hand->fingers[i])) + "\"";
    std::string kind = "none";
    std::uint64_t from_step = 0;
    if (action == StringAction::Tie) {
      // A tie on the first step continues from the last step of the loop, whose one-based number
      // is the step count. For a later step, the zero-based index already equals the one-based
      // number of the step before: index 3 is step 4 and continues from step 3. A sketch has no
      // known predecessor and reports 0.
      if (source_step && *source_step == 0) {
        kind = "loop-return";
        from_step = document.steps.size();
      } else {
        kind = "previous-step";
        from_step = source_step ? *source_step : 0;
      }
    }
    out += " data-performance=\"" + std::string(action_label(action)) + "\" data-continuation-kind=\"" + kind +
           "\" data-document-wrap-tie=\"" + (document.wrap_ties[i] ? "true" : "false") + "\" data-source-step=\"" +
           source + "\"";
    if (action == StringAction::Tie) {
      out += " data-continuation-from-step=\"" + num(from_step) + "\"";
      if (kind == "loop-return") out += " data-first-pass-seed=\"required\"";
    }
    out += ">";

    if (state.is_fret()) {
      // Guards the unsigned subtraction: a fret below the window would be drawn in the first row
      // and not wrap to a huge offset.
      const std::uint32_t row = state.fret() >= F ? state.fret() - F : 0u;
      out += "<circle cx=\"" + num(x) + "\" cy=\"" + num(141 + 22 * row) + "\" r=\"7\" fill=\"#222\"/>";
      if (hand)
        out += "<text x=\"" + num(x) + "\" y=\"" + num(144 + 22 * row) +
               "\" text-anchor=\"middle\" font-size=\"9\" fill=\"white\">" +
               std::string(finger_letter(hand->fingers[i])) + "</text>";
    } else if (state.is_open()) {
      out += "<circle cx=\"" + num(x) + "\" cy=\"123\" r=\"4\" fill=\"white\" stroke=\"black\"/>";
    } else {
      // A muted string can still have an authored finger. Its letter then follows the cross, and
      // the text starts 4 units further left to keep the wider pair roughly centred.
      const bool fingered = hand && hand->fingers[i] != Finger::Unknown;
      if (fingered)
        write_text(out, x - 8, 126, 12, "\u00D7" + std::string(finger_letter(hand->fingers[i])));
      else
        write_text(out, x - 4, 126, 12, "\u00D7");
    }

    write_text(out, static_cast<std::uint32_t>(33 + 54 * i), 147 + 22 * R, 11,
               sounding[i] ? harmony::note_name(*sounding[i]) : std::string("mute"));
    write_text(out, static_cast<std::uint32_t>(36 + 54 * i), 161 + 22 * R, 10,
               sounding[i] ? num(*sounding[i]) : std::string("-"));
    out += "</g>";
  }

  // 7. Description rows.
  for (std::size_t k = 0; k < rows.size(); ++k)
    write_text(out, 15, static_cast<std::uint32_t>(183 + 22 * R + 15 * k), 11, rows[k]);
  out += "</g>";
  return ChartCard{std::move(out), H};
}

}  // namespace engine::exports::charts
