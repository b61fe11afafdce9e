/*
 * Pins the JSON text of effect graphs character by character, from whole bus lists down to single
 * nodes and kinds. Three helpers turn values into text: one calls buses_json, which can fail, and
 * two run a compact json::Writer over a local string. Most tests compare that text with literals,
 * so a change in member order, number format or spelling shows up as a failure. The kind and
 * parameter names are checked by walking the enum values in order. The last test builds a large
 * document from the same parts and checks its form instead of its full text.
 */
#include "synth/scene/effect_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace {

using fx::EffectBus;
using fx::EffectBusGraph;
using fx::EffectGraphDocument;
using fx::EffectKind;
using fx::EffectNode;
using fx::EffectNodeKind;
using fx::EffectParameterKey;

// A failed conversion marks the test as failed and yields an empty string, so the caller's
// comparison still runs instead of reading a value that is not there. The test goes on, because
// EXPECT_TRUE does not return from the helper.
std::string buses_text(const std::vector<EffectBusGraph>& buses) {
  auto text = synth::scene_codec::buses_json(buses);
  EXPECT_TRUE(text) << (text ? "" : text.error().text);
  return text ? *text : std::string();
}

// Writes one node without a graph or bus around it, so a case can be a single short line. The
// writer holds a reference to the output string and keeps its own error state, which is read after
// the write.
std::string node_text(const EffectNode& node) {
  std::string out;
  json::Writer writer(out, json::Style::Compact);
  synth::write_effect_node(node, writer);
  EXPECT_FALSE(writer.error());
  return out;
}

// Gives the kind on its own: a bare quoted name when it has no payload, or an object with the name
// as its single key when it has one.
std::string kind_text(EffectNodeKind kind) {
  std::string out;
  json::Writer writer(out, json::Style::Compact);
  synth::write_effect_node_kind(kind, writer);
  return out;
}

TEST(EffectGraphJson, TwoNodeMasterGraphByteForByte) {
  // The node initialisers follow the order id, kind, parameters, inputs, which is also the order
  // of the members in the text. Node 1 reads node 0 at gain 1.0, and the graph's output is node 1.
  EffectGraphDocument graph;
  graph.schema_version = 18;
  graph.nodes.push_back({0, EffectNodeKind::of(EffectKind::input), {}, {}});
  graph.nodes.push_back({1, EffectNodeKind::of(EffectKind::gain), {{EffectParameterKey::level, 0.5}}, {{0, 1.0}}});
  graph.output = 1;
  const std::vector<EffectBusGraph> buses = {{EffectBus::master(), graph}};
  // Whole doubles keep their fraction (the gain is 1.0), while ids, sources, the schema version
  // and the output are plain integers. Empty parameters and inputs are written as {} and [] and
  // not left out. The master bus is a bare string.
  const std::string expected =
      R"({"buses":[{"bus":"master","graph":{"schema_version":18,"nodes":[{"id":0,"kind":"input","parameters":{},)"
      R"("inputs":[]},{"id":1,"kind":"gain","parameters":{"level":0.5},"inputs":[{"source":0,"gain":1.0}]}],)"
      R"("output":1}}]})";
  EXPECT_EQ(buses_text(buses), expected);

  // write_effect_buses appends the same text.
  std::string appended = "x";
  // The leading x shows that the function adds to the string it is given and does not clear it
  // first.
  synth::write_effect_buses(buses, appended);
  EXPECT_EQ(appended, "x" + expected);
  // An empty bus list still gives the outer object with its key, not an empty text.
  EXPECT_EQ(buses_text({}), R"({"buses":[]})");
}

TEST(EffectGraphJson, MemberValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A track bus is an object holding its number, unlike the bare string for master. The default
  // graph shows that zero and empty members are written too.
  const std::vector<EffectBusGraph> track = {{EffectBus::track_bus(3), {}}};
  EXPECT_EQ(buses_text(track), R"({"buses":[{"bus":{"track":3},"graph":{"schema_version":0,"nodes":[],"output":0}}]})");

  struct Case {
    EffectNode node;
    std::string_view text;
  };
  // The first case gives mix before level, yet level comes first in the text: parameters are
  // written in key order (level is 0, mix is 7), not in order of insertion. It also keeps the sign
  // of -0.0. The second turns NaN into null, both as a parameter and as a gain, since JSON has no
  // NaN. The third has the largest 32-bit id, which would come out as -1 if treated as signed, and
  // fixes the exponent form: 1e-6 without padding, 1e+16 with a plus sign.
  const Case cases[] = {
      {{7, EffectNodeKind::of(EffectKind::mixer), {{EffectParameterKey::mix, 0.25}, {EffectParameterKey::level, -0.0}}, {}},
       R"({"id":7,"kind":"mixer","parameters":{"level":-0.0,"mix":0.25},"inputs":[]})"},
      {{2, EffectNodeKind::of(EffectKind::gain), {{EffectParameterKey::level, nan}}, {{0, nan}, {1, 2.0}}},
       R"({"id":2,"kind":"gain","parameters":{"level":null},"inputs":[{"source":0,"gain":null},{"source":1,"gain":2.0}]})"},
      {{4294967295u, EffectNodeKind::of(EffectKind::reverb), {{EffectParameterKey::image_monitor, 1e-6}}, {{9, 1e16}}},
       R"({"id":4294967295,"kind":"reverb","parameters":{"image_monitor":1e-6},"inputs":[{"source":9,"gain":1e+16}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(node_text(c.node), c.text);
}

TEST(EffectGraphJson, KindsWithPayloads) {
  struct Case {
    EffectNodeKind kind;
    std::string_view text;
  };
  // The delay is a float and must be printed as one: 0.1f gives 0.1, whereas widening it to double
  // first would give 0.10000000149011612. An infinite delay becomes null. The enumerators short_
  // and long_ carry an underscore because the bare words are C++ keywords, and the text drops it.
  // The clipper's curve is written under the key "mode", as the equalizer's mode is.
  const Case cases[] = {
      {EffectNodeKind::of(EffectKind::input), R"("input")"},
      {EffectNodeKind::of(EffectKind::envelope_filter), R"("envelope_filter")"},
      {EffectNodeKind::echo(1500.0f), R"({"echo":{"maximum_delay_ms":1500.0}})"},
      {EffectNodeKind::echo(750.0f), R"({"echo":{"maximum_delay_ms":750.0}})"},
      {EffectNodeKind::echo(0.1f), R"({"echo":{"maximum_delay_ms":0.1}})"},
      {EffectNodeKind::echo(std::numeric_limits<float>::infinity()), R"({"echo":{"maximum_delay_ms":null}})"},
      {EffectNodeKind::equalizer(fx::EqualizerMode::peak), R"({"equalizer":{"mode":"peak"}})"},
      {EffectNodeKind::equalizer(fx::EqualizerMode::low_shelf), R"({"equalizer":{"mode":"low_shelf"}})"},
      {EffectNodeKind::equalizer(fx::EqualizerMode::high_shelf), R"({"equalizer":{"mode":"high_shelf"}})"},
      {EffectNodeKind::equalizer(fx::EqualizerMode::lowpass), R"({"equalizer":{"mode":"lowpass"}})"},
      {EffectNodeKind::equalizer(fx::EqualizerMode::highpass), R"({"equalizer":{"mode":"highpass"}})"},
      {EffectNodeKind::soft_clipper(fx::ClipperCurve::cubic), R"({"soft_clipper":{"mode":"cubic"}})"},
      {EffectNodeKind::soft_clipper(fx::ClipperCurve::tanh), R"({"soft_clipper":{"mode":"tanh"}})"},
      {EffectNodeKind::soft_clipper(fx::ClipperCurve::hard), R"({"soft_clipper":{"mode":"hard"}})"},
      {EffectNodeKind::soft_clipper(fx::ClipperCurve::asymmetric), R"({"soft_clipper":{"mode":"asymmetric"}})"},
      {EffectNodeKind::phaser(6), R"({"phaser":{"stages":6}})"},
      {EffectNodeKind::expander(fx::ExpanderLookahead::off), R"({"expander":{"lookahead":"off"}})"},
      {EffectNodeKind::expander(fx::ExpanderLookahead::short_), R"({"expander":{"lookahead":"short"}})"},
      {EffectNodeKind::expander(fx::ExpanderLookahead::medium), R"({"expander":{"lookahead":"medium"}})"},
      {EffectNodeKind::expander(fx::ExpanderLookahead::long_), R"({"expander":{"lookahead":"long"}})"},
  };
  // The tag is printed as a number on failure, which tells apart cases whose text came out alike.
  for (const Case& c : cases) EXPECT_EQ(kind_text(c.kind), c.text) << static_cast<int>(c.kind.tag);
}

TEST(EffectGraphJson, KindTagsAndParameterNamesInIndexOrder) {
  // The position in the table is the enum value, so inserting a kind in the middle shifts the
  // later ones and fails here. Equalizer, for example, must stay at 3 and echo at 4.
  static constexpr std::string_view kTags[] = {
      "input", "gain", "mixer", "equalizer", "echo", "reverb", "stereo_width", "linked_bus_dynamics", "compressor",
      "soft_clipper", "chorus", "phaser", "stereo_delay", "room_reverb", "de_esser", "transient_shaper",
      "stereo_tremolo", "auto_pan", "flanger", "saturation", "stereo_chorus", "true_peak_limiter",
      "dynamic_equalizer", "multiband_compressor", "expander", "rotary_speaker", "stereo_phaser", "acoustic_room",
      "pattern_delay", "harmonic_drive", "resonance_suppressor", "octave_synth", "stereo_detune",
      "harmonic_tremolo", "envelope_filter",
  };
  // A new kind without an entry here stops the build, so the loop below covers the full range of
  // kinds.
  static_assert(std::size(kTags) == fx::kEffectKindCount);
  for (std::size_t i = 0; i < std::size(kTags); ++i) {
    EXPECT_EQ(fx::kind_name(static_cast<EffectKind>(i)), kTags[i]) << i;
  }
  // The same rule for parameter keys: 216 names, from level at 0 to image_monitor at 215. The
  // order matters beyond this test, since a node's parameters are written in key order.
  static constexpr std::string_view kNames[] = {
    "level", "pan", "frequency", "gain_db", "q", "delay_ms", "feedback", "mix", "damping_hz", "slew_ms",
    "ping_pong", "decay", "damping", "predelay_ms", "width", "compressor_enabled", "threshold_db", "ratio",
    "attack_ms", "release_ms", "knee_db", "makeup_db", "ceiling", "peak_release_ms", "drive_db", "lfo_rate_hz",
    "depth", "spread", "voices", "base_delay_ms", "max_depth_ms", "left_delay_ms", "right_delay_ms", "crossfeed",
    "low_cut_hz", "high_cut_hz", "mod_depth_ms", "stereo_phase", "duck_db", "duck_release_ms", "decay_seconds",
    "room_size", "diffusion", "late_mix", "high_decay_ratio", "range_db", "detector_ms", "stereo_link",
    "listen_key", "split_mix", "attack_gain_db", "sustain_gain_db", "wave_shape", "pulse_width", "invert_wet",
    "bias", "saturation_shape", "drive_compensation", "left_beats", "right_beats", "cycle_beats",
    "stereo_offset_ms", "tank_diffusion", "rms_blend", "hold_ms", "program_release", "tap_spread_ms", "drift",
    "input_trim_db", "ceiling_dbtp", "release_link", "gain_contour", "low_crossover_hz", "high_crossover_hz",
    "listen_band", "low_threshold_db", "low_ratio", "low_attack_ms", "low_release_ms", "low_knee_db",
    "low_range_db", "low_makeup_db", "low_rms_blend", "low_detector_ms", "mid_threshold_db", "mid_ratio",
    "mid_attack_ms", "mid_release_ms", "mid_knee_db", "mid_range_db", "mid_makeup_db", "mid_rms_blend",
    "mid_detector_ms", "high_threshold_db", "high_ratio", "high_attack_ms", "high_release_ms", "high_knee_db",
    "high_range_db", "high_makeup_db", "high_rms_blend", "high_detector_ms", "hysteresis_db", "rotary_mode",
    "rotor_balance", "rotary_doppler", "horn_slow_hz", "horn_fast_hz", "horn_acceleration_ms",
    "horn_deceleration_ms", "drum_slow_hz", "drum_fast_hz", "drum_acceleration_ms", "drum_deceleration_ms",
    "mic_distance_m", "mic_angle_degrees", "rotary_directivity", "phaser_stages", "phaser_spread",
    "phaser_stereo_offset", "phaser_envelope", "early_width", "low_decay_ratio", "pattern_division",
    "pattern_feedback_tap", "pattern_feedback_low_hz", "tap_a_time", "tap_a_level", "tap_a_pan", "tap_b_time",
    "tap_b_level", "tap_b_pan", "tap_c_time", "tap_c_level", "tap_c_pan", "tap_d_time", "tap_d_level", "tap_d_pan",
    "tap_e_time", "tap_e_level", "tap_e_pan", "tap_f_time", "tap_f_level", "tap_f_pan", "tap_g_time",
    "tap_g_level", "tap_g_pan", "tap_h_time", "tap_h_level", "tap_h_pan", "drive_monitor", "low_drive_db",
    "low_drive_curve", "low_drive_mix", "low_drive_level_db", "low_transient_protect", "mid_drive_db",
    "mid_drive_curve", "mid_drive_mix", "mid_drive_level_db", "mid_transient_protect", "high_drive_db",
    "high_drive_curve", "high_drive_mix", "high_drive_level_db", "high_transient_protect", "resonance_low_hz",
    "resonance_high_hz", "resonance_prominence_db", "resonance_persistence_ms", "resonance_difference",
    "octave_dry", "octave_down_one", "octave_down_two", "octave_up", "octave_sub_color", "octave_upper_color",
    "octave_sub_cut_hz", "octave_wet_cutoff_hz", "tracking_low_hz", "tracking_high_hz", "tracking_confidence",
    "tracking_floor_db", "octave_glide_ms", "detune_dry", "detune_wet", "voice_a_detune", "voice_b_detune",
    "voice_a_delay_ms", "voice_a_level", "voice_a_pan", "voice_b_delay_ms", "voice_b_level", "voice_b_pan",
    "detune_drift_cents", "detune_protection", "detune_source", "tremolo_low_depth", "tremolo_high_depth",
    "tremolo_division", "tremolo_lamp_ms", "tremolo_band_phase", "tremolo_low_trim_db", "tremolo_high_trim_db",
    "tremolo_protection", "envelope_span", "envelope_morph", "envelope_direction", "envelope_body_hz",
    "envelope_contour", "image_bass_hz", "image_bass_slope", "mid_trim_db", "side_shelf_hz", "side_shelf_db",
    "image_monitor",
  };
  // Ties the table to the key count, so a key added at the end cannot go unnoticed by the loop.
  static_assert(std::size(kNames) == fx::kEffectParameterKeyCount);
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    // The index is streamed so that a failure gives the position of the first shifted name.
    EXPECT_EQ(fx::key_name(static_cast<EffectParameterKey>(i)), kNames[i]) << i;
  }
}

// Every kind, every payload and parameters from both ends of the table, over
// a master graph and two track graphs: the text has no white space and the
// strict reader takes it.
TEST(EffectGraphJson, EveryKindReadsBackAsJsonWithoutWhiteSpace) {
  EffectGraphDocument graph;
  graph.schema_version = 40;
  // One node for each kind, with the kind's number as its id, so ids run from 0 to 34 and each
  // input below can name an earlier node by number.
  for (std::uint8_t k = 0; k < fx::kEffectKindCount; ++k) {
    EffectNode node;
    node.id = k;
    node.kind = EffectNodeKind::of(static_cast<EffectKind>(k));
    // These five numbers are the kinds that carry a payload, in the order of the name table:
    // equalizer, echo, soft clipper, phaser and expander. They replace the plain kind set just
    // above. The echo's NaN delay has to come out as null, which is searched for at the end.
    if (k == 3) node.kind = EffectNodeKind::equalizer(fx::EqualizerMode::high_shelf);
    if (k == 4) node.kind = EffectNodeKind::echo(std::numeric_limits<float>::quiet_NaN());
    if (k == 9) node.kind = EffectNodeKind::soft_clipper(fx::ClipperCurve::asymmetric);
    if (k == 11) node.kind = EffectNodeKind::phaser(12);
    if (k == 24) node.kind = EffectNodeKind::expander(fx::ExpanderLookahead::long_);
    // One key counts up from 0 and the other down from 215. With k at most 34 they reach 34 and
    // 181, so they never meet and each node has two parameters. The values are large but finite:
    // the greatest is 34 * 1e300, below the limit of a double.
    node.parameters[static_cast<EffectParameterKey>(k)] = 1e300 * k;
    node.parameters[static_cast<EffectParameterKey>(215 - k)] = -1.0 / (k + 1);
    // Node 0 has no inputs. The others read the node before them and node 0 with an infinite gain,
    // which JSON has no number for. Node 1 thus lists source 0 twice, which the writer must
    // accept.
    if (k > 0) node.inputs = {{static_cast<std::uint32_t>(k - 1), 0.5 * k}, {0, -std::numeric_limits<double>::infinity()}};
    graph.nodes.push_back(node);
  }
  // The last node's id, so the output refers to a node that exists.
  graph.output = 34;
  const std::vector<EffectBusGraph> buses = {
      {EffectBus::master(), graph}, {EffectBus::track_bus(0), graph}, {EffectBus::track_bus(255), {}}};
  const std::string text = buses_text(buses);
  // Names and values contain no blanks themselves, so any white space found would come from the
  // writer's layout.
  EXPECT_EQ(text.find_first_of(" \t\n\r"), std::string::npos);
  json::Reader reader(text);
  EXPECT_TRUE(reader.ok()) << reader.error_text();
  EXPECT_NE(text.find(R"({"echo":{"maximum_delay_ms":null}})"), std::string::npos);
  EXPECT_NE(text.find(R"("bus":{"track":255})"), std::string::npos);
}

}  // namespace
