/*
 * Builds a Document in memory by sliding one movable chord shape along the neck. The same shape
 * function feeds both the steps and the library, and the document itself names each chord from the
 * frets. Nothing is random, so repeated calls go through the same inputs.
 */
#pragma once
// The largest project the document limits allow in count, for the benchmarks
// of copying, saving and snapshotting: 64 steps of barre shapes (every fourth
// with an authored hand) and a library of 256 named shapes.
#include <cstdint>
#include <string>

#include "engine/domain/model/document.hpp"

namespace bench_support {

using engine::domain::Document;
using engine::domain::SavedShape;
using engine::domain::Step;
using fret::StringFret;

// Root fret 1 gives 1, 3, 3, 2, 1, 1; the highest fret is the root plus 2.
inline fret::Frets barre_shape(std::uint8_t root_fret) {
  return {StringFret::at(root_fret), StringFret::at(static_cast<std::uint8_t>(root_fret + 2)),
          StringFret::at(static_cast<std::uint8_t>(root_fret + 2)), StringFret::at(static_cast<std::uint8_t>(root_fret + 1)),
          StringFret::at(root_fret), StringFret::at(root_fret)};
}

inline Document large_document() {
  Document d;
  d.tuning = "E Standard";
  for (std::size_t i = 0; i < 64; ++i) {
    Step step;
    // Roots run from 1 to 10 and then repeat, so step 10 has the shape of step 0.
    step.shape.frets = barre_shape(static_cast<std::uint8_t>(1 + i % 10));
    step.shape.chord = d.chord_names_for(*step.shape.frets);
    if (i % 4 == 0) {
      fret::AuthoredFingering hand;
      hand.fingers = {fret::Finger::Index, fret::Finger::Ring, fret::Finger::Little, fret::Finger::Middle,
                      fret::Finger::Index, fret::Finger::Index};
      // String 0 carries the root fret, so the barre follows the shape set above: fret 5 at i = 4.
      hand.barres.push_back(fret::AuthoredBarre{step.shape.frets->at(0).fret(), 6, 1, fret::Finger::Index});
      step.shape.authored_fingering = hand;
    }
    step.intent.min_strings = static_cast<std::uint8_t>(3 + i % 4);
    step.intent.allow_inner_mutes = i % 2 == 0;
    d.steps.push_back(step);
  }
  for (std::uint64_t i = 0; i < 256; ++i) {
    SavedShape entry;
    entry.id = i + 1;
    entry.name = "Practice voicing number " + std::to_string(i + 1);
    entry.shape.frets = barre_shape(static_cast<std::uint8_t>(1 + i % 12));
    entry.shape.chord = d.chord_names_for(*entry.shape.frets);
    entry.tuning = "E Standard";
    d.library.push_back(entry);
  }
  // Set after the loop, once a step with index 10 exists.
  d.cursor = 10;
  d.select_step(10);
  return d;
}

} // namespace bench_support
