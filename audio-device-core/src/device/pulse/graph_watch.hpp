#pragma once
// The lost cycles of one stream in a PipeWire graph. A stream played
// through PipeWire's PulseAudio interface is a node of PipeWire's graph,
// run by the interface's own process: when that process misses a cycle the
// sink plays a cycle of silence, while the stream's queue still holds audio,
// so no underflow notice reaches the PulseAudio client. PipeWire's profiler
// tells of every cycle and of each node in it; this watch reads it for the
// stream's node and reports each run of cycles the node did not finish.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace audio::pipewire {

class GraphWatch {
public:
  // Called on the watch's own thread: a gap of the node's audio from `start`
  // to `end`, CLOCK_MONOTONIC nanoseconds. A run of lost cycles is reported
  // at its first cycle and again, whole, once it has ended.
  using Report = void (*)(void* user, std::int64_t start, std::int64_t end);

  // Watches the node behind the PulseAudio stream whose index is `serial`
  // (the interface gives streams the serial numbers of their nodes), through
  // PipeWire's socket `socket` (none: the client library's default). None
  // when PipeWire does not answer within a second, has no profiler or does
  // not show the node.
  static std::unique_ptr<GraphWatch> start(const std::optional<std::string>& socket, std::uint32_t serial,
                                           Report report, void* user);
  ~GraphWatch();
  GraphWatch(const GraphWatch&) = delete;
  // The stream plays again after a pause: the node's first cycles are its
  // start again, not a gap. Any thread.
  void restart() noexcept;
  GraphWatch& operator=(const GraphWatch&) = delete;

  struct State;

private:
  explicit GraphWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// PipeWire's socket for a PulseAudio server address of its interface: the
// interface listens in <runtime>/pulse/native, beside <runtime>/pipewire-0.
// None when the address names no such socket (the default then applies).
std::optional<std::string> socket_beside(const std::optional<std::string>& pulse_server);

} // namespace audio::pipewire
