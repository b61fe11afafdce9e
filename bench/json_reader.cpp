// bench-deps: json-core
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

// A project-like text of about 1 MiB: many small objects, strings and six-arrays.
std::string make_text() {
  std::string out;
  // The writer appends to out, so the text is complete only after the last end_object.
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key("schema");
  w.uint(3);
  w.key("steps");
  w.begin_array();
  // Each step opens 8 objects (the step, its shape and six in frets), so the text holds 20000 of
  // them besides the root.
  for (int i = 0; i < 2500; ++i) {
    w.begin_object();
    w.key("shape");
    w.begin_object();
    w.key("chord");
    w.string("Cmaj9/E");
    w.key("frets");
    w.begin_array();
    for (int s = 0; s < 6; ++s) {
      w.begin_object();
      w.key("Fret");
      w.uint(static_cast<std::uint64_t>(s + 1));
      w.end_object();
    }
    w.end_array();
    w.end_object();
    w.key("beats");
    w.uint(4);
    w.key("level");
    w.number(0.72f);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

void BM_Parse(benchmark::State& state) {
  const std::string text = make_text();
  for (auto _ : state) {
    // A new reader is made in each iteration, so its construction is part of the measured cost.
    json::Reader reader(text);
    benchmark::DoNotOptimize(reader.ok());
  }
  // Text size times iterations turns the timing into bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_ParseValueAndWritePretty(benchmark::State& state) {
  const std::string text = make_text();
  for (auto _ : state) {
    const auto parsed = json::parse_value(text);
    // The rate counts the input once, although each pass both parses it and writes it again.
    benchmark::DoNotOptimize(json::to_pretty(parsed.value).size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValueAndWritePretty);

void BM_WritePretty(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(make_text().size());
  // Called once more after timing has stopped, only for the length, which is the same on each call
  // because the content is fixed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * make_text().size()));
}
BENCHMARK(BM_WritePretty);

} // namespace
