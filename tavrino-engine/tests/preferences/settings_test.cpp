/*
 * Checks the settings record and its JSON form without touching files: the range rules of
 * validate, the matching of sound presets, and the exact text and errors of encode and decode. The
 * default text is the common base; the strict decoding tests alter one piece of it and compare the
 * whole message with its line and column. Decoding and range checks are separate steps, so a
 * record can decode and still be invalid. The last test feeds generated float texts through
 * decode, encode and decode again and compares the bits.
 */
#include "engine/settings/settings.hpp"
#include "json/writer.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using engine::AppPreferences;
using engine::SettingsError;

constexpr const char* kDefaultText = R"({
  "schema": 1,
  "language": "System",
  "dark": true,
  "auto_audition": true,
  "looping": false,
  "search": {
    "first": 0,
    "last": 24,
    "span": 4,
    "barre": true,
    "open_first": true
  },
  "audition": {
    "sound": {
      "brightness": 0.72,
      "damping": 0.3,
      "decay_s": 4.5,
      "body": 0.65,
      "pick_position": 0.18,
      "release_ms": 110.0,
      "stereo_width": 1.0,
      "level_db": 0.0
    },
    "output": {
      "device": null,
      "sample_rate": null,
      "buffer_frames": 512
    }
  }
})";

// Gives an empty string for valid settings, so that accepted and refused cases can share one
// comparison.
std::string message(const AppPreferences& p) {
  const auto r = p.validate();
  return r ? std::string() : std::string(engine::display_text(r.error()));
}

TEST(PreferencesRecord, DefaultEncodesToTheExactTextAndDecodesBitForBit) {
  const AppPreferences defaults;
  EXPECT_EQ(message(defaults), "");
  const auto text = engine::preferences::encode(defaults);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultText);
  const auto back = engine::preferences::decode(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, defaults);
  // Compares bits, which is stricter than ==: a zero that came back as -0.0 would be equal but
  // would fail here.
  EXPECT_EQ(std::memcmp(&back->audition.sound, &defaults.audition.sound, sizeof defaults.audition.sound), 0);
}

TEST(PreferencesRecord, NonDefaultValuesRoundTrip) {
  AppPreferences p;
  p.language = engine::AppLanguage::SimplifiedChinese;
  p.dark = false;
  p.search = {3, 12, 5, false, false};
  // This level and the pick position below sit on the lowest accepted values, so the record is
  // still valid. The device name holds quotes, which must be escaped, and a character of three
  // UTF-8 bytes.
  p.audition.sound.level_db = -36.0f;
  p.audition.sound.pick_position = 0.02f;
  p.audition.sound.brightness = 0.1f + 0.2f;
  p.audition.output = {std::string("USB \"Interface\" \xE2\x80\x94 1"), 96000u, 64};
  ASSERT_EQ(message(p), "");
  const auto back = engine::preferences::decode(*engine::preferences::encode(p));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(PreferencesRecord, SearchAndSchemaValidation) {
  struct Case { std::uint32_t schema; std::uint8_t first, last, span; bool ok; };
  // First and last may be equal and may reach 24, a span may be 0 to 5, and only schema 1 passes.
  // The case 5, 4 is refused for its order alone, as both values are within range.
  const Case cases[] = {
      {1, 24, 24, 5, true}, {1, 0, 24, 0, true}, {1, 0, 25, 4, false},
      {1, 5, 4, 4, false},  {1, 0, 24, 6, false}, {2, 0, 24, 4, false}, {0, 0, 24, 4, false},
  };
  for (const auto& c : cases) {
    AppPreferences p;
    p.schema = c.schema;
    p.search.first = c.first;
    p.search.last = c.last;
    p.search.span = c.span;
    // One message covers all these rules, so the values are printed to tell the cases apart. The
    // casts matter, since a uint8_t would be printed as a character.
    EXPECT_EQ(message(p), c.ok ? "" : "Unsupported settings version or search range")
        << c.schema << " " << int(c.first) << " " << int(c.last) << " " << int(c.span);
  }
}

TEST(PreferencesRecord, SoundValidationNamesTheFirstBadValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A pointer to member picks the one field to change. All the others keep their valid defaults,
  // so the message can only be about that field.
  struct Case { float engine::SoundSettings::*field; float value; const char* error; };
  // The limits themselves are accepted, and a value just past one is refused: brightness takes 0
  // and 1 but not 1.0000001f, the next float above 1. NaN compares false with everything, so a
  // range check has to be written so that a false comparison refuses the value.
  const Case cases[] = {
      {&engine::SoundSettings::brightness, 0.0f, ""},
      {&engine::SoundSettings::brightness, 1.0f, ""},
      {&engine::SoundSettings::brightness, 1.0000001f, "Audition brightness is outside its supported range"},
      {&engine::SoundSettings::damping, -0.0001f, "Audition damping is outside its supported range"},
      {&engine::SoundSettings::decay_s, 1.49f, "Audition decay is outside its supported range"},
      {&engine::SoundSettings::body, inf, "Audition body is outside its supported range"},
      {&engine::SoundSettings::pick_position, 0.02f, ""},
      {&engine::SoundSettings::pick_position, 0.4f, ""},
      {&engine::SoundSettings::pick_position, 0.41f, "Audition pick position is outside its supported range"},
      {&engine::SoundSettings::release_ms, 19.9f, "Audition release is outside its supported range"},
      {&engine::SoundSettings::stereo_width, 2.01f, "Audition stereo width is outside its supported range"},
      {&engine::SoundSettings::level_db, -36.0f, ""},
      {&engine::SoundSettings::level_db, -36.5f, "Audition level is outside its supported range"},
      {&engine::SoundSettings::level_db, nan, "Audition level is outside its supported range"},
      {&engine::SoundSettings::level_db, 0.1f, "Audition level is outside its supported range"},
  };
  for (const auto& c : cases) {
    AppPreferences p;
    p.audition.sound.*c.field = c.value;
    EXPECT_EQ(message(p), c.error) << c.value;
  }
  // Two fields are bad at once. Damping is reported although level was set first here, because the
  // fields are checked in the order of the record and only the first failure is named.
  AppPreferences two;
  two.audition.sound.level_db = 3.0f;
  two.audition.sound.damping = 2.0f;
  EXPECT_EQ(message(two), "Audition damping is outside its supported range");
}

TEST(PreferencesRecord, OutputValidation) {
  // Device, sample rate and buffer size share one message, so each case changes a single value and
  // leaves the others acceptable.
  const std::string bounds = "Audio output preferences exceed their supported bounds";
  struct Case { std::optional<std::string> device; std::optional<std::uint32_t> rate; std::uint32_t buffer; bool ok; };
  // A device name may have up to 1024 characters here, but may not be empty, blank, invalid UTF-8
  // or contain control characters, including U+0085, which takes two bytes. Spaces around a real
  // name are fine. Rate and buffer must be supported values, not merely lie within a range: 44000
  // and 500 are refused between accepted neighbours.
  const Case cases[] = {
      {std::string(1024, 'a'), std::nullopt, 512, true},
      {std::string(1025, 'a'), std::nullopt, 512, false},
      {std::string(" \xE3\x80\x80 "), std::nullopt, 512, false}, // spaces and an ideographic space only
      {std::string(""), std::nullopt, 512, false},
      {std::string("Out\tput"), std::nullopt, 512, false},
      {std::string("Out\nput"), std::nullopt, 512, false},
      {std::string("Out\xC2\x85put"), std::nullopt, 512, false}, // U+0085
      {std::string("Out\x7Fput"), std::nullopt, 512, false},
      {std::string("Out\xFFput"), std::nullopt, 512, false},    // not UTF-8
      {std::string("  Speakers  "), std::nullopt, 512, true},
      {std::nullopt, 44100u, 512, true},
      {std::nullopt, 44000u, 512, false},
      {std::nullopt, 96000u, 2048, true},
      {std::nullopt, std::nullopt, 500, false},
      {std::nullopt, std::nullopt, 4096, false},
      {std::nullopt, std::nullopt, 64, true},
  };
  for (const auto& c : cases) {
    AppPreferences p;
    p.audition.output = {c.device, c.rate, c.buffer};
    EXPECT_EQ(message(p), c.ok ? "" : bounds) << c.device.value_or("(none)") << " " << c.buffer;
  }
}

// Indexes 0 to 3 name presets and 4 means that the values match none. The level is left out of the
// match, so changing it to -12 keeps preset 3.
TEST(PreferencesRecord, PresetIndex) {
  engine::SoundSettings s;
  EXPECT_EQ(s.preset_index(), 0);
  s.apply_preset(3);
  s.level_db = -12.0f;
  EXPECT_EQ(s.preset_index(), 3);
  EXPECT_EQ(s.level_db, -12.0f);
  EXPECT_EQ(s.release_ms, 35.0f);
  s.apply_preset(1);
  EXPECT_EQ(s.preset_index(), 1);
  // One changed field is enough to lose the match, and applying the preset again brings it back.
  s.stereo_width = 1.2f;
  EXPECT_EQ(s.preset_index(), 4);
  s.apply_preset(1);
  // A level that is not a number is the exception to ignoring the level: it gives 4 although every
  // other field still matches.
  s.level_db = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(s.preset_index(), 4);
  engine::SoundSettings custom;
  custom.body = 0.5f;
  EXPECT_EQ(custom.preset_index(), 4);
}

// Replaces the first occurrence only. Text that is not found is reported as a failure, as the case
// would otherwise go on to test the unchanged base.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from;
  else text.replace(at, from.size(), to);
  return text;
}

TEST(PreferencesFile, StrictDecoding) {
  const std::string base = kDefaultText;
  struct Case { std::string text; const char* error; };
  const Case cases[] = {
      {with(base, ",\n    \"open_first\": true", ""), "missing field `open_first` at line 12 column 3"},
      {with(base, "\"open_first\": true", "\"open_first\": true, \"wide\": 1"),
       "unknown field `wide`, expected one of `first`, `last`, `span`, `barre`, `open_first` at line 12 column 30"},
      {with(base, "\"dark\": true", "\"dark\": true, \"dark\": false"), "duplicate field `dark` at line 4 column 22"},
      {with(base, "\"System\"", "\"Klingon\""),
       "unknown variant `Klingon`, expected one of `System`, `English`, `SimplifiedChinese` at line 3 column 23"},
      {with(base, "\"last\": 24", "\"last\": 256"), "invalid value: integer `256`, expected u8 at line 9 column 15"},
      {with(base, "\"buffer_frames\": 512", "\"buffer_frames\": 512.0"),
       "invalid type: floating point `512.0`, expected u32 at line 28 column 28"},
      {with(base, "\"brightness\": 0.72", "\"brightness\": \"0.72\""),
       "invalid type: string \"0.72\", expected f32 at line 16 column 26"},
      {with(base, "\"device\": null", "\"device\": 5"), "invalid type: integer `5`, expected a string at line 26 column 17"},
      {base + "\n}", "trailing characters at line 32 column 1"},
  };
  for (const auto& c : cases) {
    const auto r = engine::preferences::decode(c.text);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PreferencesFile, OptionalOutputKeysAndTheArrayForm) {
  const std::string base = kDefaultText;
  // Device and sample rate may be left out of the object form and then read as null, so the result
  // equals the defaults.
  const auto without = engine::preferences::decode(
      with(base, "\"device\": null,\n      \"sample_rate\": null,\n", ""));
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(*without, AppPreferences{});

  // A record may also be written as an array with the values in field order and no keys. The
  // checks pick values from each nested array, so a shift by one place would show.
  const auto arrays = engine::preferences::decode(
      R"([1, "English", false, true, true, [2, 20, 5, false, true],
          [[1, 0, 2, 0.5, 0.3, 30, 1.5, -6], ["Speakers", 48000, 256]]])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->language, engine::AppLanguage::English);
  EXPECT_EQ(arrays->search.last, 20);
  EXPECT_EQ(arrays->audition.sound.release_ms, 30.0f);
  EXPECT_EQ(arrays->audition.output.device, "Speakers");
  EXPECT_EQ(arrays->audition.output.sample_rate, 48000u);

  // In the array form nothing may be left out, not even the values that are optional as keys,
  // since a shorter array could not tell which one is absent.
  const auto short_output = engine::preferences::decode(
      R"([1, "English", false, true, true, [2, 20, 5, false, true], [[1, 0, 2, 0.5, 0.3, 30, 1.5, -6], [null, null]]])");
  ASSERT_FALSE(short_output);
  EXPECT_EQ(short_output.error(), "invalid length 2, expected struct OutputSettings with 3 elements at line 1 column 106");
}

TEST(PreferencesFile, FloatsBeyondSinglePrecisionAreOutOfRange) {
  const std::string base = kDefaultText;
  // The largest float is about 3.4e38, so 1e39 cannot be stored and is refused while reading. 1e38
  // fits and decodes.
  const auto over = engine::preferences::decode(with(base, "\"release_ms\": 110.0", "\"release_ms\": 1e39"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "number out of range at line 21 column 24");
  const auto within = engine::preferences::decode(with(base, "\"release_ms\": 110.0", "\"release_ms\": 1e38"));
  ASSERT_TRUE(within) << within.error();
  EXPECT_EQ(within->audition.sound.release_ms, 1e38f);
}

TEST(PreferencesRecord, NonFiniteFloatsAreNeverEncoded) {
  // Each of the eight fields is tried with each of the three values, so a field added to the
  // record needs an entry here as well. JSON has no way to write these values, and encode must
  // give an error instead of text that cannot be read back.
  float engine::SoundSettings::* const fields[] = {
      &engine::SoundSettings::brightness,    &engine::SoundSettings::damping,    &engine::SoundSettings::decay_s,
      &engine::SoundSettings::body,          &engine::SoundSettings::pick_position, &engine::SoundSettings::release_ms,
      &engine::SoundSettings::stereo_width, &engine::SoundSettings::level_db};
  const float bad[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN()};
  for (auto field : fields) {
    for (float value : bad) {
      AppPreferences p;
      p.audition.sound.*field = value;
      const auto text = engine::preferences::encode(p);
      ASSERT_FALSE(text) << *text;
      EXPECT_EQ(text.error(), "a non-finite float (NaN or infinity) cannot be written as JSON");
    }
  }
}

// Texts for a float field: shortest forms of random finite floats, random
// decimals over and beyond the single-precision range (subnormals, overflow,
// long digit strings) and a few fixed edges.
std::vector<std::string> float_texts(std::mt19937& rng, std::size_t count) {
  // The edges sit around the rounding limit: 3.4028235e38 rounds to the largest float, while
  // 3.4028236e38 and 3.40282357e38 round past it. The 39-digit integer is 2 to the power of 128,
  // the first power of two out of range. 1e-46 rounds to zero, and 16777217 is 2 to the power of
  // 24 plus 1, which a float cannot hold exactly.
  std::vector<std::string> texts = {"0", "-0.0", "1e38", "3.4028235e38", "3.4028236e38", "3.40282357e38",
                                    "-3.4028236e38", "1e39", "1e-46", "1.4e-45", "16777217", "1e400",
                                    "340282366920938463463374607431768211456", "0.72"};
  std::uniform_int_distribution<int> kind(0, 2), digit(0, 9), exponent(-60, 50), length(1, 25);
  while (texts.size() < count) {
    std::string t;
    switch (kind(rng)) {
    case 0: {
      float f = 0;
      const std::uint32_t bits = static_cast<std::uint32_t>(rng());
      std::memcpy(&f, &bits, sizeof f);
      // A random bit pattern can be NaN or infinity, which has no JSON text. The continue belongs
      // to the while loop, so the draw is repeated and the count still comes out right.
      if (!std::isfinite(f)) continue;
      t = json::number_text(f);
      break;
    }
    case 1: {
      if (rng() & 1) t += '-';
      // The first digit is 1 to 9, as JSON does not allow a leading zero before other digits.
      t += static_cast<char>('1' + digit(rng) % 9);
      t += '.';
      for (int i = length(rng); i > 0; --i) t += static_cast<char>('0' + digit(rng));
      // With exponents from -60 to 50 the values run from below the smallest subnormal to far
      // beyond the largest float.
      t += 'e' + std::to_string(exponent(rng));
      break;
    }
    default:
      // Integers of 22 to 46 digits without an exponent. The largest float has 39 digits, so they
      // fall on both sides of the limit.
      t += static_cast<char>('1' + digit(rng) % 9);
      for (int i = length(rng) + 20; i > 0; --i) t += static_cast<char>('0' + digit(rng));
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

// Whatever the reader accepts the writer writes, and the reader reads back the
// same bits; what it refuses is a number beyond f32.
TEST(PreferencesFile, EveryAcceptedFloatRoundTrips) {
  // The fixed seed makes a failing record come up again on the next run.
  std::mt19937 rng(20);
  const auto texts = float_texts(rng, 2400);
  for (std::size_t start = 0; start < texts.size(); start += 8) {
    // The array form keeps the record short: eight texts at a time fill the eight sound fields, so
    // 2400 texts make 300 records.
    std::string record = R"([1, "English", false, true, true, [2, 20, 5, false, true], [[)";
    bool all_finite = true;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::string& t = texts[(start + i) % texts.size()];
      if (i > 0) record += ", ";
      record += t;
      // The C library decides on its own which texts overflow a float. One such text is enough for
      // the whole record to be refused. A text too small for a float becomes zero or a subnormal
      // and counts as finite.
      if (!std::isfinite(std::strtof(t.c_str(), nullptr))) all_finite = false;
    }
    record += R"(], [null, null, 512]]])";
    const auto read = engine::preferences::decode(record);
    ASSERT_EQ(read.has_value(), all_finite) << record << (read ? "" : read.error());
    if (!read) {
      EXPECT_TRUE(read.error().starts_with("number out of range at line 1 column ")) << read.error();
      continue;
    }
    // Most of these values are far outside the ranges that validate allows, which works because
    // neither decode nor encode checks ranges.
    const auto text = engine::preferences::encode(*read);
    ASSERT_TRUE(text) << text.error();
    const auto again = engine::preferences::decode(*text);
    ASSERT_TRUE(again) << again.error() << "\n" << *text;
    // The bits are compared so that -0.0 must keep its sign, which == would not notice.
    EXPECT_EQ(std::memcmp(&again->audition.sound, &read->audition.sound, sizeof read->audition.sound), 0) << record;
    EXPECT_EQ(*again, *read);
  }
}

} // namespace
