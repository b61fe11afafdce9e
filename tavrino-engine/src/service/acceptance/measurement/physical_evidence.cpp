/*
 * Plays single notes on a simulated guitar string, measures the sound and gathers the results in a
 * JSON receipt. run_receipt steps through sample rate, pitch and contact, and for each combination
 * runs measure_case, then check_case, then case_json. measure_case renders one second held and one
 * second released and fills a PhysicalCase; check_case applies the limits to it, and case_json
 * writes it out. The first error ends the run with its text, so a receipt exists only when every
 * combination passed.
 */
#include "engine/service/acceptance/physical_evidence.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/float_text.hpp"
#include "engine/service/acceptance/artifacts.hpp"
#include "engine/service/acceptance/measurement.hpp"
#include "synth/instruments/guitar_string/synth.hpp"

namespace engine::acceptance::physical_evidence {

namespace {

// These rates divide evenly by 100, 20, 10, 5 and 2, so the window bounds in measure_case are
// exact frame counts: 44100 / 20 is 2205. A rate that does not divide would shift the windows away
// from the seconds given in the receipt.
constexpr std::uint32_t kRates[] = {44100, 48000, 96000};
constexpr std::uint8_t kPitches[] = {36, 40, 45, 50, 55, 59, 64, 76, 88};
constexpr StringContact kContacts[] = {{StringContact::kNutOpen, 0},
                                       {StringContact::kCapoOpen, 0},
                                       {StringContact::kFretted, kFrettedRelativeFret}};
constexpr float kVelocity = 0.8f;
constexpr float kAudible = 1e-6f;
// Release is rendered in blocks of this many frames with silence tested between them, so it sets
// how coarse silent_by is: 256 frames at 48000 Hz is about 5.3 ms.
constexpr std::size_t kReleaseBlock = 256;

std::string fixed5(double v) {
  // Infinity and NaN go through float_text, the same form the other figures in the failure message
  // use. For finite values snprintf is bounded by the buffer, so a huge number is cut short rather
  // than written past the end.
  if (!std::isfinite(v)) return base::float_text(v);
  char text[64];
  std::snprintf(text, sizeof text, "%.5f", v);
  return text;
}

// Keeps a missing frame apart from frame zero, which is a valid result: None against Some(0).
std::string option_text(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Equal temperament counted from key 69 at 440 Hz. Key 45 lies 24 semitones lower, so the exponent
// is -2 and the result 110 Hz.
double requested_hz(std::uint8_t midi) { return 440.0 * std::exp2((static_cast<double>(midi) - 69.0) / 12.0); }

bool all_finite(const std::vector<float>& samples) {
  for (const float s : samples) {
    if (!std::isfinite(s)) return false;
  }
  return true;
}

// Adds to the caller's peak and count instead of resetting them, so several buffers can be folded
// into one result. The count is of samples, so a frame at full scale in both channels adds two.
// NaN would fail both comparisons and go unnoticed, which is why measure_case runs all_finite on
// the buffers first.
void fold_level(const std::vector<float>& samples, float& peak, std::uint64_t& clipped) {
  for (const float s : samples) {
    const float magnitude = std::fabs(s);
    if (magnitude > peak) peak = magnitude;
    if (magnitude >= 1.0f) ++clipped;
  }
}

json::Value tone_json(const synth::GuitarConfig& c) {
  json::Value tone = json::Value::object();
  tone["attackMs"] = receipt_number(c.attack_ms);
  tone["body"] = receipt_number(c.body);
  tone["bodySize"] = receipt_number(c.body_scale);
  tone["brightness"] = receipt_number(c.brightness);
  tone["damping"] = receipt_number(c.damping);
  tone["decaySeconds"] = receipt_number(c.decay_s);
  tone["gain"] = receipt_number(c.gain);
  tone["pan"] = receipt_number(c.pan);
  tone["pickPosition"] = receipt_number(c.pick_position);
  tone["releaseMs"] = receipt_number(c.release_ms);
  tone["seed"] = std::uint64_t{c.seed};
  return tone;
}

json::Value numbers(std::initializer_list<double> values) {
  json::Value::Array out;
  for (const double v : values) out.push_back(v);
  return json::Value(std::move(out));
}

}  // namespace

std::string contact_text(const StringContact& contact) {
  switch (contact.kind) {
  case StringContact::kNutOpen: return "NutOpen";
  case StringContact::kCapoOpen: return "CapoOpen";
  default: return "Fretted { fret: " + std::to_string(contact.fret) + " }";
  }
}

// These names are the receipt's identifiers; run_receipt spells out the same three strings under
// "contacts", so a change here must be made there too.
const char* contact_name(const StringContact& contact) {
  switch (contact.kind) {
  case StringContact::kNutOpen: return "nut-open";
  case StringContact::kCapoOpen: return "capo-open";
  default: return "fretted";
  }
}

// Translates the synth's key zone into the contact terms used here. A zone that is none of the
// three gives an empty optional, which compares unequal to any wanted contact, so measure_case
// needs no separate test for it.
std::optional<StringContact> contact_of(const synth::KeyZone& zone) {
  switch (zone.zone) {
  case synth::KeyZone::kOpen: return StringContact{StringContact::kNutOpen, 0};
  case synth::KeyZone::kCapo: return StringContact{StringContact::kCapoOpen, 0};
  case synth::KeyZone::kFretted: return StringContact{StringContact::kFretted, zone.fret};
  default: return std::nullopt;
  }
}

// Works backwards from the wanted pitch to an open key that puts it at the given contact. For key
// 45, nut-open sets open_key 45, while capo-open sets 43 with the capo at 2, since 43 + 2 = 45.
// The subtractions are narrowed to eight bits and would wrap for a key below the fret; the lowest
// pitch used is 36.
synth::GuitarConfig case_config(std::uint8_t midi, const StringContact& contact, std::uint32_t k) {
  synth::GuitarConfig config;  // the default tone
  switch (contact.kind) {
  case StringContact::kNutOpen: config.open_key = midi; break;
  case StringContact::kCapoOpen:
    config.open_key = static_cast<std::uint8_t>(midi - 2);
    config.capo = 2;
    break;
  default: config.open_key = static_cast<std::uint8_t>(midi - contact.fret); break;
  }
  // run_receipt advances k once per contact with three contacts per pitch, so k % 6 puts nut-open
  // on strings 0 and 3, capo-open on 1 and 4, and fretted on 2 and 5.
  config.string = static_cast<std::uint8_t>(k % 6);
  return config;
}

std::expected<void, std::string> check_case(const PhysicalCase& c) {
  // Stated as what must hold, so a NaN in a measured value makes its comparison false and fails
  // the case. The two optionals are tested for presence, which lets silent_by be 0. The audible
  // limit is strict: at 48000 Hz the first audible frame must be 479 or earlier.
  const bool passes = std::isfinite(c.cents) && std::fabs(c.cents) < measurement::kMaxAllowedPitchCents &&
                      c.first10ms_rms > 0.0001 && c.first_audible && *c.first_audible < c.rate / 100 &&
                      c.late_rms < c.early_rms && c.release_late_rms < 0.00001 && c.silent_by && c.silent_after &&
                      c.peak >= 0.0f && c.peak < 1.0f && c.clipped == 0;
  if (passes) return {};
  return std::unexpected("Physical string rate=" + std::to_string(c.rate) + " MIDI=" + std::to_string(c.midi) +
                         " contact=" + contact_text(c.contact) + ": cents=" + fixed5(c.cents) +
                         ", firstAudible=" + option_text(c.first_audible) +
                         ", attackRms=" + base::float_text(c.first10ms_rms) +
                         ", earlyRms=" + base::float_text(c.early_rms) + ", lateRms=" + base::float_text(c.late_rms) +
                         ", releaseLateRms=" + base::float_text(c.release_late_rms) +
                         ", silentBy=" + option_text(c.silent_by) + ", silent=" + (c.silent_after ? "true" : "false") +
                         ", peak=" + base::float_text(c.peak) + ", clipped=" + std::to_string(c.clipped));
}

json::Value case_json(const PhysicalCase& c) {
  const std::uint8_t relative = c.contact.kind == StringContact::kFretted ? c.contact.fret : 0;
  json::Value out = json::Value::object();
  out["baseOpenMidi"] = std::uint64_t{c.config.open_key};
  out["capo"] = std::uint64_t{c.config.capo};
  out["cents"] = receipt_number(c.cents);
  out["contact"] = contact_name(c.contact);
  out["earlyRms"] = receipt_number(c.early_rms);
  // Can be a constant because measure_case returns an error, not a case, when a held or released
  // buffer holds a non-finite sample.
  out["finiteStereo"] = true;
  out["first10msRms"] = receipt_number(c.first10ms_rms);
  out["firstAudibleFrame"] = c.first_audible ? json::Value(*c.first_audible) : json::Value();
  out["heldFrames"] = std::uint64_t{c.rate};
  out["lateRms"] = receipt_number(c.late_rms);
  out["midi"] = std::uint64_t{c.midi};
  out["peak"] = receipt_number(c.peak);
  // The relative fret counts from the capo, so the capo is added to get the position from the nut:
  // capo-open has relative fret 0 and capo 2, giving 2.
  out["physicalStoppingFret"] = std::uint64_t{relative} + c.config.capo;
  out["rate"] = std::uint64_t{c.rate};
  out["relativeFret"] = std::uint64_t{relative};
  out["releaseFirst100msRms"] = receipt_number(c.release_first100ms_rms);
  out["releaseFrames"] = std::uint64_t{c.rate};
  out["releaseLateRms"] = receipt_number(c.release_late_rms);
  out["requestedHz"] = requested_hz(c.midi);
  out["samplesAtOrAboveFullScale"] = c.clipped;
  out["silentAfterOneSecondRelease"] = c.silent_after;
  out["silentByReleaseFrameUpperBound"] = c.silent_by ? json::Value(*c.silent_by) : json::Value();
  out["silentByReleaseSecondsUpperBound"] =
      c.silent_by ? receipt_number(static_cast<double>(*c.silent_by) / c.rate) : json::Value();
  out["stringIndex"] = std::uint64_t{c.config.string};
  out["tone"] = tone_json(c.config);
  return out;
}

// Measures without judging quality: an error here means the case could not be set up or measured,
// while the limits are left to check_case. The order matters, since the release has to follow the
// held second on the same model.
std::expected<PhysicalCase, std::string> measure_case(std::uint32_t rate, std::uint8_t midi,
                                                      const StringContact& contact, std::uint32_t k) {
  const synth::GuitarConfig config = case_config(midi, contact, k);
  // Asks the layout, before a synth is built, whether this configuration really puts the key at
  // the wanted contact.
  if (contact_of(synth::KeyZone::locate(config.open_key, config.capo, midi)) != contact) {
    return std::unexpected(std::string(kContactNotRealized));
  }
  synth::GuitarStringSynth model = synth::GuitarStringSynth::create(static_cast<float>(rate), config);
  PhysicalCase c;
  c.rate = rate;
  c.midi = midi;
  c.contact = contact;
  c.config = model.config();

  model.note_on(midi, 0.0f, kVelocity);
  // The same question put to the synth after note_on, so a note it did not take, or placed
  // elsewhere, stops here instead of being measured as silence.
  if (contact_of(model.zone()) != contact) {
    return std::unexpected("Physical source rejected MIDI " + std::to_string(midi) + " at " + std::to_string(rate) +
                           " Hz");
  }
  std::vector<float> held_left(rate, 0.0f), held_right(rate, 0.0f);
  model.render(held_left, held_right);
  if (!all_finite(held_left) || !all_finite(held_right)) {
    return std::unexpected("Nonfinite physical-string held PCM at " + std::to_string(rate) + " Hz MIDI " +
                           std::to_string(midi));
  }
  // Pitch is taken from the left channel after the first 200 ms, which keeps the attack out of the
  // estimate. At 48000 Hz that skips 9600 samples and leaves 38400.
  const std::span<const float> slice = std::span<const float>(held_left).subspan(rate / 5);
  auto cents = measurement::measure_pitch_cents(slice, static_cast<double>(rate), requested_hz(midi));
  if (!cents) {
    return std::unexpected("Physical string " + std::to_string(rate) + " Hz MIDI " + std::to_string(midi) + " " +
                           contact_text(contact) + ": " + cents.error());
  }
  c.cents = *cents;
  // At 48000 Hz the windows are frames 0 to 480, 2400 to 9600 and 38400 to 48000. They must agree
  // with the seconds that run_receipt lists under measurementWindowsSeconds.
  c.first10ms_rms = measurement::window_rms(held_left, 0, rate / 100);
  c.early_rms = measurement::window_rms(held_left, rate / 20, rate / 5);
  c.late_rms = measurement::window_rms(held_left, 4 * static_cast<std::size_t>(rate) / 5, rate);
  for (std::size_t i = 0; i < held_left.size() && i < held_right.size(); ++i) {
    const float a = std::fabs(held_left[i]), b = std::fabs(held_right[i]);
    // The louder channel decides, so a note panned to one side still counts. If no frame passes
    // the threshold the optional stays empty and check_case refuses the case.
    if ((a > b ? a : b) > kAudible) {
      c.first_audible = i;
      break;
    }
  }

  model.note_off(midi);
  std::vector<float> release_left(rate, 0.0f), release_right(rate, 0.0f);
  // Covers a string already silent at note_off; the loop below could report 256 at the earliest.
  if (model.is_silent()) c.silent_by = 0;
  for (std::size_t done = 0; done < release_left.size();) {
    const std::size_t n = release_left.size() - done < kReleaseBlock ? release_left.size() - done : kReleaseBlock;
    model.render(std::span<float>(release_left).subspan(done, n), std::span<float>(release_right).subspan(done, n));
    done += n;
    // Silence is seen only at a block's end, so this is an upper bound: a string that falls silent
    // at frame 1000 is recorded as 1024. The first hit is kept. The last block may be shorter, 128
    // frames at 48000 Hz.
    if (!c.silent_by && model.is_silent()) c.silent_by = done;
  }
  if (!all_finite(release_left) || !all_finite(release_right)) {
    return std::unexpected("Nonfinite physical-string release PCM at " + std::to_string(rate) + " Hz MIDI " +
                           std::to_string(midi));
  }
  c.silent_after = model.is_silent();
  c.release_late_rms = measurement::window_rms(release_left, rate / 2, rate);
  c.release_first100ms_rms = measurement::window_rms(release_left, 0, rate / 10);
  for (const auto* channel : {&held_left, &held_right, &release_left, &release_right}) {
    fold_level(*channel, c.peak, c.clipped);
  }
  return c;
}

std::expected<json::Value, std::string> run_receipt() {
  json::Value::Array cases;
  double max_cents = 0.0, max_release = 0.0, max_silence = 0.0;
  // Starts at infinity so that the first case always replaces it; zero would stay the minimum for
  // good.
  double min_attack = std::numeric_limits<double>::infinity();
  float peak = 0.0f;
  std::uint32_t k = 0;
  for (const std::uint32_t rate : kRates) {
    for (const std::uint8_t midi : kPitches) {
      for (const StringContact& contact : kContacts) {
        auto c = measure_case(rate, midi, contact, k++);
        if (!c) return std::unexpected(std::move(c.error()));
        if (auto checked = check_case(*c); !checked) return std::unexpected(std::move(checked.error()));
        if (std::fabs(c->cents) > max_cents) max_cents = std::fabs(c->cents);
        if (c->release_late_rms > max_release) max_release = c->release_late_rms;
        // The dereference relies on check_case having refused a case without silent_by, so it must
        // stay after that check.
        const double silence = static_cast<double>(*c->silent_by) / rate;
        if (silence > max_silence) max_silence = silence;
        if (c->first10ms_rms < min_attack) min_attack = c->first10ms_rms;
        if (c->peak > peak) peak = c->peak;
        cases.push_back(case_json(*c));
      }
    }
  }
  json::Value out = json::Value::object();
  out["caseCount"] = std::uint64_t{cases.size()};
  out["contacts"] = json::Value(json::Value::Array{"nut-open", "capo-open", "fretted"});
  out["deviceOpened"] = false;
  out["frettedRelativeFret"] = std::uint64_t{kFrettedRelativeFret};
  out["implementation"] = "GuitarStringSynth";
  out["instrument"] = "GuitarString";
  out["maxAbsolutePitchCents"] = receipt_number(max_cents);
  out["maxAllowedPitchCents"] = measurement::kMaxAllowedPitchCents;
  out["maxRelease500to1000msRms"] = receipt_number(max_release);
  out["maxReleaseSilenceSecondsUpperBound"] = receipt_number(max_silence);
  out["measuredGuitarCalibration"] = false;
  json::Value windows = json::Value::object();
  // These pairs restate in seconds the frame bounds computed in measure_case and do not follow
  // them if they change.
  windows["attack"] = numbers({0.0, 0.01});
  windows["early"] = numbers({0.05, 0.2});
  windows["late"] = numbers({0.8, 1.0});
  windows["releaseLate"] = numbers({0.5, 1.0});
  out["measurementWindowsSeconds"] = std::move(windows);
  json::Value::Array pitches;
  for (const std::uint8_t p : kPitches) pitches.push_back(std::uint64_t{p});
  out["midiPitches"] = json::Value(std::move(pitches));
  out["minFirst10msRms"] = receipt_number(min_attack);
  out["peakSingleStringStereo"] = receipt_number(peak);
  out["pitchMeasurements"] = json::Value(std::move(cases));
  out["realtimeDeadlineMeasured"] = false;
  // The rates are written out again here, and the scope text below fixes the total at 81, which is
  // 3 rates by 9 pitches by 3 contacts. Changing the tables at the top means updating both.
  out["sampleRates"] = json::Value(json::Value::Array{std::uint64_t{44100}, std::uint64_t{48000}, std::uint64_t{96000}});
  out["schema"] = "tavrino.physical-guitar-pcm.v1";
  out["scope"] =
      "81 bounded actual PCM cases of an authored physical-string/contact approximation. Contact/loss coefficients "
      "are authored, not calibrated measurements of a real guitar. Legacy Guitar measurements are separate.";
  out["subjectiveListening"] = false;
  out["tone"] = "GuitarConfig::default";
  return out;
}

}  // namespace engine::acceptance::physical_evidence
