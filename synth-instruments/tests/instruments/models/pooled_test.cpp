// What every pooled model shares: the gain ramp, chunked rendering, the
// choke, voice counts, foreign controls, determinism and allocation-free
// commands.
#include "synth/instruments/models/pooled.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "synth/instruments/guitar/guitar_synth.hpp"
#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/models/pluck.hpp"
#include "synth/instruments/models/subtractive.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::InstrumentContract;
using synth::InstrumentControl;
using synth::InstrumentKind;

// One row of the table that the tests loop over. The functions hide the concrete synth type, so a
// test works on the common contract and still reaches the pool size and gain smoother, which the
// contract does not offer here.
struct Model {
  std::string name;
  // The voice count is a request; the model may limit it, which is why voice_count reads the pool
  // itself.
  std::function<std::unique_ptr<InstrumentContract>(float rate, std::uint64_t voices)> make;
  std::function<std::uint64_t(const InstrumentContract&)> voice_count;
  // Refers to the smoother inside the instrument, so it shows later changes and is valid only
  // while the instrument lives. Copy it to keep an earlier state.
  std::function<const synth::StringSmoother&(const InstrumentContract&)> gain;
  // A control of the model's own kind with output gain `gain` and a long
  // release, and one that carries another kind's record.
  std::function<InstrumentControl(float gain)> control;
};

// The cast to a reference throws std::bad_cast on a mismatch, so a table row wired to the wrong
// synth fails its test instead of reading another type's memory.
template <class Synth>
const Synth& as(const InstrumentContract& instrument) {
  return dynamic_cast<const Synth&>(instrument);
}

// To add a model, give it a row with a long release and a control whose tag and settings record
// belong together; the tests below then cover it.
std::vector<Model> models() {
  std::vector<Model> out;
  out.push_back({"pluck",
                 [](float rate, std::uint64_t voices) {
                   return std::make_unique<synth::PluckSynth>(synth::PluckSynth::create(rate, voices, {}));
                 },
                 [](const InstrumentContract& i) { return std::uint64_t{as<synth::PluckSynth>(i).pool().size()}; },
                 [](const InstrumentContract& i) -> const synth::StringSmoother& {
                   // The explicit reference return type is needed. A plain lambda would deduce a
                   // value, and the std::function would then hand out a reference to a temporary
                   // copy.
                   return as<synth::PluckSynth>(i).gain();
                 },
                 [](float gain) {
                   synth::PluckSettings s;
                   s.gain = gain;
                   // The long decay keeps the string ringing through the choke test, so silence
                   // there cannot come from the note dying out by itself.
                   s.decay_s = 20.0f;
                   return InstrumentControl{4, s};
                 }});
  out.push_back({"guitar",
                 [](float rate, std::uint64_t voices) {
                   return std::make_unique<synth::GuitarSynth>(synth::GuitarSynth::create(rate, voices, {}));
                 },
                 [](const InstrumentContract& i) { return std::uint64_t{as<synth::GuitarSynth>(i).pool().size()}; },
                 [](const InstrumentContract& i) -> const synth::StringSmoother& {
                   return as<synth::GuitarSynth>(i).gain();
                 },
                 [](float gain) {
                   synth::GuitarSynthSettings s;
                   s.gain = gain;
                   // Both times are raised so that neither the release nor the string's own decay
                   // ends the note early.
                   s.release_ms = 20000.0f;
                   s.decay_s = 20.0f;
                   return InstrumentControl{5, s};
                 }});
  out.push_back({"fm",
                 [](float rate, std::uint64_t voices) {
                   return std::make_unique<synth::FmSynth>(synth::FmSynth::create(rate, voices, {}));
                 },
                 [](const InstrumentContract& i) { return std::uint64_t{as<synth::FmSynth>(i).pool().size()}; },
                 [](const InstrumentContract& i) -> const synth::StringSmoother& {
                   return as<synth::FmSynth>(i).gain();
                 },
                 [](float gain) {
                   synth::FmSettings s;
                   s.gain = gain;
                   s.algorithm = 2;
                   // Every operator gets the long release and the same level, so whichever ones
                   // algorithm 2 sends to the output, none is left with a short tail.
                   for (auto& op : s.operators) {
                     op.envelope.release_ms = 30000.0f;
                     op.level = 0.5f;
                   }
                   return InstrumentControl{3, s};
                 }});
  out.push_back({"additive",
                 [](float rate, std::uint64_t voices) {
                   return std::make_unique<synth::AdditiveSynth>(synth::AdditiveSynth::create(rate, voices, {}));
                 },
                 [](const InstrumentContract& i) {
                   return std::uint64_t{as<synth::AdditiveSynth>(i).pool().size()};
                 },
                 [](const InstrumentContract& i) -> const synth::StringSmoother& {
                   return as<synth::AdditiveSynth>(i).gain();
                 },
                 [](float gain) {
                   synth::AdditiveSettings s;
                   s.gain = gain;
                   s.envelope.release_ms = 30000.0f;
                   return InstrumentControl{2, s};
                 }});
  out.push_back({"subtractive",
                 [](float rate, std::uint64_t voices) {
                   return std::make_unique<synth::SubtractiveSynth>(synth::SubtractiveSynth::create(rate, voices, {}));
                 },
                 [](const InstrumentContract& i) {
                   return std::uint64_t{as<synth::SubtractiveSynth>(i).pool().size()};
                 },
                 [](const InstrumentContract& i) -> const synth::StringSmoother& {
                   return as<synth::SubtractiveSynth>(i).gain();
                 },
                 [](float gain) {
                   synth::SubtractiveSettings s;
                   s.gain = gain;
                   s.amplitude_envelope.release_ms = 30000.0f;
                   // Noise is part of the sound here, so the chunking test also depends on the
                   // noise running on unbroken from one render to the next.
                   s.noise_level = 0.5f;
                   return InstrumentControl{1, s};
                 }});
  return out;
}

// Compares bit patterns rather than values: +0 and -0 then differ, and a NaN equals itself when
// its bits match, neither of which float comparison gives.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<std::uint32_t>(v[i]);
  return out;
}

// A fixed sequence of commands with renders of uneven lengths; the output of
// both channels, one after the other.
std::vector<float> play(InstrumentContract& instrument) {
  std::vector<float> out;
  std::vector<float> l, r;
  // Both buffers are resized and zeroed for each block, so no samples of the previous block can
  // leak into the collected output.
  const auto block = [&](std::size_t n) {
    l.assign(n, 0.0f);
    r.assign(n, 0.0f);
    instrument.render(l, r);
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), r.begin(), r.end());
  };
  instrument.note_on(60, 0.0f, 0.8f);
  block(300);
  instrument.note_on(64, 12.5f, 0.6f);
  // The third held key. With the two voices of the foreign-control test both are already taken, so
  // the sequence also runs through voice reuse.
  instrument.note_on(67, -30.0f, 1.0f);
  block(777);
  instrument.note_off(60);
  block(129);
  // Strikes a key that is still in its release, then lets go of everything before a single frame
  // is rendered, so a note with no held time is covered too.
  instrument.note_on(60, 0.0f, 0.5f);
  instrument.all_notes_off();
  block(1024);
  instrument.note_on(72, 0.0f, 0.9f);
  block(64);
  instrument.all_sound_off();
  block(512);
  return out;
}

TEST(PooledFrame, ZeroFrameRenderChangesNothing) {
  for (const Model& m : models()) {
    auto instrument = m.make(48000.0f, 4);
    instrument->apply_control(m.control(0.25f));
    // A copy, not a reference: the smoother in the instrument may move during the render, and the
    // comparison needs the state from before it.
    const synth::StringSmoother before = m.gain(*instrument);
    // Without a ramp under way an advancing smoother would not show, and the check on the gain
    // would prove nothing.
    ASSERT_NE(before.current, before.target) << m.name;
    // The left span is empty while the right has room for eight frames. The shorter one decides,
    // so no frame is rendered and the right buffer stays untouched.
    std::vector<float> l, r(8, 0.0f);
    instrument->render(l, r);
    EXPECT_EQ(m.gain(*instrument).current, before.current) << m.name;
    EXPECT_EQ(r, std::vector<float>(8, 0.0f)) << m.name;
  }
}

TEST(PooledFrame, SilentModelFollowsGainInClosedForm) {
  for (const Model& m : models()) {
    auto instrument = m.make(48000.0f, 4);
    instrument->apply_control(m.control(0.25f));
    const synth::StringSmoother before = m.gain(*instrument);
    std::vector<float> l(500, 0.0f), r(500, 0.0f);
    instrument->render(l, r);
    // A one-pole step moves the gain by q times its distance to the target, so n frames leave (1 -
    // q)^n of that distance. With the q that gain_coefficient gives at 48 kHz, 500 frames leave
    // exp(-500/720), about half. The ramp therefore has to advance even while no voice sounds.
    const float expected =
        (before.current - before.target) * std::pow(1.0f - before.q, 500.0f) + before.target;
    EXPECT_FLOAT_EQ(m.gain(*instrument).current, expected) << m.name;
    EXPECT_EQ(l, std::vector<float>(500, 0.0f)) << m.name;
  }
}

TEST(PooledFrame, LongBlocksEqualChunkedPieces) {
  for (const Model& m : models()) {
    auto whole = m.make(48000.0f, 4);
    auto pieces = m.make(48000.0f, 4);
    // Both instances get the same commands in the same order, so the division into renders is the
    // only difference between them.
    for (auto* instrument : {whole.get(), pieces.get()}) {
      instrument->apply_control(m.control(0.5f));  // the ramp moves during the block
      instrument->note_on(57, 0.0f, 1.0f);
      instrument->note_on(64, 0.0f, 0.7f);
    }
    std::vector<float> wl(1000, 0.0f), wr(1000, 0.0f), pl(1000, 0.0f), pr(1000, 0.0f);
    whole->render(wl, wr);
    for (std::size_t at = 0; at < 1000; at += 256) {
      // The last piece is shorter: 256, 256, 256 and then 232 frames. Ramp, envelopes and voices
      // must carry on exactly across these borders.
      const std::size_t n = std::min<std::size_t>(256, 1000 - at);
      pieces->render(std::span<float>(pl).subspan(at, n), std::span<float>(pr).subspan(at, n));
    }
    EXPECT_EQ(bits(wl), bits(pl)) << m.name;
    EXPECT_EQ(bits(wr), bits(pr)) << m.name;
    // Guards against a match between two silent outputs.
    EXPECT_NE(wl, std::vector<float>(1000, 0.0f)) << m.name;
  }
}

TEST(PooledFrame, AllSoundOffSilencesWithinThreeMilliseconds) {
  for (float rate : {48000.0f, 8000.0f, 96000.0f}) {
    for (const Model& m : models()) {
      auto instrument = m.make(rate, 4);
      instrument->apply_control(m.control(1.0f));  // the longest release each model has
      instrument->note_on(60, 0.0f, 1.0f);
      instrument->note_on(67, 0.0f, 1.0f);
      std::vector<float> l(2000, 0.0f), r(2000, 0.0f);
      instrument->render(l, r);
      // The voices must really be sounding before the choke, or the silence checked afterwards
      // would mean nothing.
      ASSERT_FALSE(instrument->is_silent()) << m.name;
      instrument->all_sound_off();
      // Three milliseconds rounded up plus one frame: 145 frames at 48 kHz and 25 at 8 kHz. The
      // choke must follow time, not a fixed number of frames.
      const std::size_t frames = static_cast<std::size_t>(std::ceil(0.003 * rate)) + 1;
      l.assign(frames, 0.0f);
      r.assign(frames, 0.0f);
      instrument->render(l, r);
      EXPECT_TRUE(instrument->is_silent()) << m.name << " " << rate;
      EXPECT_EQ(instrument->active_voice_count(), 0u) << m.name;
      // Once the voices are reported as gone, the output has to be exactly zero, not merely quiet.
      l.assign(64, 0.0f);
      r.assign(64, 0.0f);
      instrument->render(l, r);
      EXPECT_EQ(l, std::vector<float>(64, 0.0f)) << m.name;
    }
  }
}

TEST(PooledFrame, VoiceCountsAndRate) {
  for (const Model& m : models()) {
    // A request for 0 still gives one voice and 200 is cut to 64. The temporary instrument lives
    // until the end of the full expression, so reading its pool here is valid.
    EXPECT_EQ(m.voice_count(*m.make(48000.0f, 0)), 1u) << m.name;
    EXPECT_EQ(m.voice_count(*m.make(48000.0f, 200)), 64u) << m.name;
    EXPECT_EQ(m.voice_count(*m.make(48000.0f, 7)), 7u) << m.name;
  }
  // NaN falls back to 48 kHz and 100 Hz is raised to 8 kHz, while 500 kHz passes through
  // unchanged.
  EXPECT_EQ(synth::pooled::resolve_rate(std::nanf("")), 48000.0f);
  EXPECT_EQ(synth::pooled::resolve_rate(100.0f), 8000.0f);
  EXPECT_EQ(synth::pooled::resolve_rate(500000.0f), 500000.0f);
  // The time constant is 720 frames at 48 kHz, which is 15 ms. The comparison is exact, so even a
  // rearranged float formula can fail it.
  EXPECT_EQ(synth::pooled::gain_coefficient(48000.0f), 1.0f - std::exp(-1.0f / 720.0f));
}

TEST(PooledFrame, ForeignControlChangesNothing) {
  const std::vector<Model> all = models();
  for (const Model& m : all) {
    // Five models give 20 ordered pairs, each with a new instrument and an untouched reference.
    for (const Model& other : all) {
      if (other.name == m.name) continue;
      auto instrument = m.make(48000.0f, 2);
      auto reference = m.make(48000.0f, 2);
      instrument->apply_control(other.control(0.1f));
      // The model's own tag with another kind's record is foreign too.
      InstrumentControl mixed = other.control(0.1f);
      // Tag and record now disagree. A model that trusted the tag alone would try to read settings
      // that are not there, so both have to match before a control counts.
      mixed.kind = m.control(1.0f).kind;
      instrument->apply_control(mixed);
      // The target is checked before playing, since a control taken by mistake would show there
      // first.
      EXPECT_EQ(m.gain(*instrument).target, m.gain(*reference).target) << m.name << " " << other.name;
      EXPECT_EQ(bits(play(*instrument)), bits(play(*reference))) << m.name << " " << other.name;
    }
  }
}

TEST(PooledFrame, SameCommandsGiveSameBitsAlsoAfterReset) {
  for (const Model& m : models()) {
    auto a = m.make(44100.0f, 3);
    auto b = m.make(44100.0f, 3);
    const auto first = bits(play(*a));
    EXPECT_EQ(first, bits(play(*b))) << m.name;
    // Reset has to restore all that shapes the sound, including noise states, gain and voice
    // order; anything left over would change the second performance.
    a->reset();
    EXPECT_TRUE(a->is_silent()) << m.name;
    EXPECT_EQ(bits(play(*a)), first) << m.name;
  }
}

TEST(PooledFrame, GainRampTowardZeroEndsOnExactZero) {
  for (const Model& m : models()) {
    auto instrument = m.make(48000.0f, 2);
    instrument->note_on(60, 0.0f, 1.0f);
    instrument->apply_control(m.control(0.0f));
    std::vector<float> l(256, 0.0f), r(256, 0.0f);
    // An exponential ramp never arrives at zero by itself and would pass through subnormal
    // numbers, which are slow on many processors, so the smoother must snap to zero earlier. The
    // limit of 400 blocks is 102400 frames, about 142 time constants of 720 frames; the normal
    // float range ends after about 87.
    for (int i = 0; i < 400 && m.gain(*instrument).current != 0.0f; ++i) {
      instrument->render(l, r);
      ASSERT_NE(std::fpclassify(m.gain(*instrument).current), FP_SUBNORMAL) << m.name;
    }
    EXPECT_EQ(m.gain(*instrument).current, 0.0f) << m.name;
  }
}

TEST(PooledFrame, HostileCommandsKeepTheOutputFinite) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {nan, inf, -inf, 1e30f, -1e30f, 0.0f, 0.5f, 2.0f};
  for (const Model& m : models()) {
    auto instrument = m.make(48000.0f, 4);
    std::vector<float> l(300, 0.0f), r(300, 0.0f);
    int n = 0;
    for (float detune : values) {
      for (float velocity : values) {
        // Runs all 64 pairs of detune and velocity. The key takes values above 127 as well: n = 4
        // gives 148.
        instrument->note_on(static_cast<std::uint8_t>(n * 37 % 256), detune, velocity);
        // The counter moves on inside the condition, so every fifth note is followed by a release;
        // the first one, at n = 5, is for key 55.
        if (++n % 5 == 0) instrument->note_off(static_cast<std::uint8_t>(n * 11 % 256));
        instrument->render(l, r);
      }
    }
    // Checked once after all the notes: a bad value that got into a filter or loop tends to stay
    // there and would still show up here.
    for (std::size_t i = 0; i < l.size(); ++i) {
      ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << m.name << " " << i;
    }
  }
}

TEST(PooledFrame, CommandsControlsResetAndRenderDoNotAllocate) {
  for (const Model& m : models()) {
    auto instrument = m.make(48000.0f, 16);
    const InstrumentControl control = m.control(0.7f);
    std::vector<float> l(1000, 0.0f), r(1000, 0.0f);
    // Counting starts here, so the instrument, the control and the buffers have to be built before
    // this line.
    test_support::AllocationCounter allocations;
    // Thirty keys on 16 voices, so the last 14 must take over voices in use, and that may not
    // allocate either.
    for (std::uint8_t k = 30; k < 60; ++k) instrument->note_on(k, 3.0f, 0.9f);
    instrument->render(l, r);
    instrument->apply_control(control);
    instrument->note_off(40);
    instrument->all_notes_off();
    instrument->render(l, r);
    instrument->all_sound_off();
    instrument->render(l, r);
    (void)instrument->is_key_sounding(41);
    (void)instrument->active_voice_count();
    instrument->reset();
    EXPECT_EQ(allocations.count(), 0u) << m.name;
  }
}

}  // namespace
