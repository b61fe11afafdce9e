#include "audio/device/pulse.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include <alsa/asoundlib.h>
#include <pulse/pulseaudio.h>

#include "audio/device/portaudio.hpp"
#include "audio/device/queue.hpp"
#include "graph_watch.hpp"

namespace audio {
namespace {

constexpr pa_usec_t kConnectTimeout = 2 * PA_USEC_PER_SEC;
constexpr pa_usec_t kProbeTimeout = PA_USEC_PER_SEC;
constexpr pa_usec_t kOperationTimeout = 2 * PA_USEC_PER_SEC;
constexpr std::uint32_t kMaxRate = 384000;
constexpr const char* kClientName = "Tavrino";

std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
  case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
  case SampleFormat::I32: return PA_SAMPLE_S32NE;
  case SampleFormat::I16: return PA_SAMPLE_S16NE;
  case SampleFormat::U8: return PA_SAMPLE_U8;
  default: return std::nullopt;
  }
}

std::string error_text(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// Errors after which the sink or the whole server is gone for this stream.
bool device_gone(int error) {
  return error == PA_ERR_KILLED || error == PA_ERR_CONNECTIONTERMINATED || error == PA_ERR_NOENTITY ||
         error == PA_ERR_CONNECTIONREFUSED;
}

std::int64_t monotonic_nanos() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One client connection: a threaded main loop and its context. Everything
// that touches the context runs under the loop's lock, as the client
// library requires; callbacks run on the loop's thread with it held.
class Connection {
public:
  using FailureHook = void (*)(void* user, int error);

  static std::expected<std::unique_ptr<Connection>, std::string> open(const std::optional<std::string>& server,
                                                                      pa_usec_t timeout) {
    auto connection = std::unique_ptr<Connection>(new Connection());
    if (!connection->loop_) return std::unexpected(std::string("could not create the PulseAudio main loop"));
    if (!connection->context_) return std::unexpected(std::string("could not create the PulseAudio context"));
    pa_context_set_state_callback(connection->context_, &on_state, connection.get());
    if (pa_context_connect(connection->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      return std::unexpected(error_text(connection->context_));
    }
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
      return std::unexpected(std::string("could not start the PulseAudio main loop"));
    }
    connection->started_ = true;
    Locked lock(*connection);
    const bool done = connection->wait([&] { return !is_connecting(pa_context_get_state(connection->context_)); },
                                       timeout);
    if (pa_context_get_state(connection->context_) != PA_CONTEXT_READY) {
      if (!done) return std::unexpected(std::string("the PulseAudio server did not answer in time"));
      return std::unexpected(error_text(connection->context_));
    }
    return connection;
  }

  ~Connection() {
    if (context_) {
      {
        Locked lock(*this);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
      // Joins the loop's thread: no callback runs after this.
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_context_unref(context_);
    } else if (started_) {
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class Locked {
  public:
    explicit Locked(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const noexcept { return context_; }
  pa_threaded_mainloop* loop() const noexcept { return loop_; }
  void signal() noexcept { pa_threaded_mainloop_signal(loop_, 0); }

  // Under the lock: waits until `done` holds, at most `timeout`; false on
  // time-out. Every callback that may change `done` signals the loop.
  template <class Done>
  bool wait(Done done, pa_usec_t timeout) {
    Timer timer_state{loop_, false};
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + timeout, &on_timer, &timer_state);
    while (!done() && !timer_state.expired) pa_threaded_mainloop_wait(loop_);
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
  }

  // Under the lock: waits for an operation to finish; false when it did not.
  bool finish(pa_operation* operation) {
    if (!operation) return false;
    const bool done = wait([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                           kOperationTimeout);
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
  }

  // Under the lock: called on the loop's thread when the connection fails.
  void set_failure_hook(FailureHook hook, void* user) noexcept {
    hook_ = hook;
    hook_user_ = user;
  }

private:
  Connection() : loop_(pa_threaded_mainloop_new()) {
    if (loop_) context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
  }

  static bool is_connecting(pa_context_state_t state) {
    return state == PA_CONTEXT_UNCONNECTED || state == PA_CONTEXT_CONNECTING || state == PA_CONTEXT_AUTHORIZING ||
           state == PA_CONTEXT_SETTING_NAME;
  }

  static void on_state(pa_context* context, void* user) {
    auto* self = static_cast<Connection*>(user);
    const pa_context_state_t state = pa_context_get_state(context);
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->hook_) {
      self->hook_(self->hook_user_, pa_context_errno(context));
    }
    self->signal();
  }

  struct Timer {
    pa_threaded_mainloop* loop;
    bool expired;
  };
  static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
    auto* timer = static_cast<Timer*>(user);
    timer->expired = true;
    pa_threaded_mainloop_signal(timer->loop, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  FailureHook hook_ = nullptr;
  void* hook_user_ = nullptr;
};

struct SinkInfo {
  std::string name;
  std::string description;
  std::string listed; // the description, followed by the name where another sink shares it
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
};

struct ServerSinks {
  std::vector<SinkInfo> sinks;
  std::string default_sink;
  bool pipewire = false; // PipeWire's PulseAudio interface
};

std::string sink_full_name(const SinkInfo& sink) { return sink.description + " (" + sink.name + ")"; }

// Sinks are listed by their descriptions; where two share one (two
// interfaces of one model), each is listed with its own name after it.
void name_sinks_apart(std::vector<SinkInfo>& sinks) {
  for (SinkInfo& sink : sinks) {
    const bool shared = std::any_of(sinks.begin(), sinks.end(), [&](const SinkInfo& other) {
      return &other != &sink && other.description == sink.description;
    });
    sink.listed = shared ? sink_full_name(sink) : sink.description;
  }
}

// Why the sinks could not be read: `answered` once the server took the
// connection (a failure after it is the server's), else no server answered.
struct SinkReadFailure {
  bool answered = false;
  std::string text;
};

std::expected<ServerSinks, SinkReadFailure> read_sinks(const std::optional<std::string>& server,
                                                       pa_usec_t connect_timeout) {
  auto connection = Connection::open(server, connect_timeout);
  if (!connection) return std::unexpected(SinkReadFailure{false, std::move(connection.error())});
  Connection& c = **connection;
  struct Reading {
    Connection* connection;
    ServerSinks result;
  } reading{&c, {}};
  Connection::Locked lock(c);
  pa_operation* info = pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* i, void* user) {
        auto* r = static_cast<Reading*>(user);
        if (i && i->default_sink_name) r->result.default_sink = i->default_sink_name;
        if (i && i->server_name) r->result.pipewire = std::string_view(i->server_name).find("PipeWire") != std::string_view::npos;
        r->connection->signal();
      },
      &reading);
  if (!c.finish(info)) return std::unexpected(SinkReadFailure{true, "could not read the PulseAudio server's information"});
  pa_operation* list = pa_context_get_sink_info_list(
      c.context(),
      [](pa_context*, const pa_sink_info* i, int, void* user) {
        auto* r = static_cast<Reading*>(user);
        if (i) {
          SinkInfo sink;
          sink.name = i->name ? i->name : "";
          sink.description = i->description && i->description[0] ? i->description : sink.name;
          sink.rate = i->sample_spec.rate;
          sink.channels = i->sample_spec.channels;
          r->result.sinks.push_back(std::move(sink));
        }
        r->connection->signal();
      },
      &reading);
  if (!c.finish(list)) return std::unexpected(SinkReadFailure{true, "could not list the PulseAudio server's sinks"});
  name_sinks_apart(reading.result.sinks);
  return std::move(reading.result);
}

// The stream's queue, in frames, at its base: three buffers in all on a
// PulseAudio server (the sink's own share included). PipeWire's interface
// sizes the stream's node from the queue: its cycle is half the queue less
// one request, so four buffers give a cycle of at least one buffer, and the
// interface's own process a whole buffer's time to deliver each cycle.
constexpr pa_usec_t kTimingPeriodUsec = 20000;
constexpr pa_usec_t kTimingSpreadUsec = 5000;

std::uint32_t base_queue_buffers(bool pipewire) { return pipewire ? 4 : 3; }

class PulseStream final : public Stream {
public:
  PulseStream(std::unique_ptr<DataCallback> data, std::shared_ptr<StreamErrorHandler> errors)
      : data_(std::move(data)), errors_(std::move(errors)) {}

  ~PulseStream() override {
    if (!connection_) return;
    stopping_.store(true);
    // The graph watch first, and without the loop's lock: its reports take
    // that lock, so its thread is joined while the loop may still run.
    watch_.reset();
    {
      Connection::Locked lock(*connection_);
      connection_->set_failure_hook(nullptr, nullptr);
      if (step_timer_) {
        pa_threaded_mainloop_get_api(connection_->loop())->time_free(step_timer_);
        step_timer_ = nullptr;
      }
      if (timing_timer_) {
        pa_threaded_mainloop_get_api(connection_->loop())->time_free(timing_timer_);
        timing_timer_ = nullptr;
      }
      if (stream_) {
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_buffer_attr_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    connection_.reset();
  }

  std::expected<void, std::string> open(const std::optional<std::string>& server, const std::string& sink,
                                        const StreamConfig& config, pa_sample_format_t format, bool pipewire) {
    auto connection = Connection::open(server, kConnectTimeout);
    if (!connection) return std::unexpected(std::move(connection.error()));
    connection_ = std::move(*connection);
    std::uint32_t index = PA_INVALID_INDEX;
    {
      Connection::Locked lock(*connection_);
      if (auto connected = connect(sink, config, format, pipewire); !connected) return connected;
      index = pa_stream_get_index(stream_);
    }
    // Through PipeWire a cycle the interface's process misses, or cannot
    // fill in time, is silence that no underflow notice tells of: PipeWire's
    // own graph tells of the first kind, the stream's timing of both (the
    // frames taken fall behind, see PlaybackLag).
    if (pipewire && index != PA_INVALID_INDEX) {
      watch_ = pipewire::GraphWatch::start(pipewire::socket_beside(server), index, &on_graph_gap, this);
    }
    errors_->on_graph_watch(watch_ != nullptr);
    return {};
  }

  std::expected<void, std::string> play() override {
    Connection::Locked lock(*connection_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(error_text(connection_->context()));
    if (!cork(false)) return std::unexpected(std::string("the PulseAudio stream did not start"));
    start_timing();
    return {};
  }

  // Corked, the server takes nothing and asks for nothing, so neither the
  // data callback nor this thread wakes; the flush drops what the stream
  // holds (the server refills it once, with what the callback renders now).
  // The queue's timers wait, and nothing the server tells of counts as a
  // dropout until the stream plays again.
  std::expected<void, std::string> suspend() override {
    Connection::Locked lock(*connection_);
    if (corked_) return {};
    corked_ = true;
    corked_at_ = monotonic_nanos();
    if (timing_timer_) pa_context_rttime_restart(connection_->context(), timing_timer_, PA_USEC_INVALID);
    if (step_timer_) pa_context_rttime_restart(connection_->context(), step_timer_, PA_USEC_INVALID);
    if (!cork(true)) return std::unexpected(std::string("the PulseAudio stream did not pause"));
    pa_operation* flush = pa_stream_flush(stream_, &on_operation_done, this);
    if (!connection_->finish(flush)) return std::unexpected(std::string("the PulseAudio stream was not flushed"));
    return {};
  }

  std::expected<void, std::string> resume() override {
    Connection::Locked lock(*connection_);
    if (!corked_) return {};
    if (!cork(false)) return std::unexpected(std::string("the PulseAudio stream did not start"));
    corked_ = false;
    const std::int64_t now = monotonic_nanos();
    counting_from_ = now;
    if (queue_) {
      queue_->postpone(now - corked_at_);
      arm_step_back();
    }
    if (lag_) lag_->restart();
    if (watch_) watch_->restart();
    start_timing();
    return {};
  }

private:
  // Under the loop's lock: corks or uncorks the stream; false when the
  // server did not confirm it in time.
  bool cork(bool corked) {
    pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, &on_operation_done, this);
    return connection_->finish(op);
  }

  // A cork or flush the server has confirmed: the waiting request goes on.
  static void on_operation_done(pa_stream*, int, void* user) { static_cast<PulseStream*>(user)->connection_->signal(); }

  // Under the loop's lock: the timing readings through PipeWire.
  void start_timing() {
    if (!lag_) return;
    const pa_usec_t at = pa_rtclock_now() + kTimingPeriodUsec;
    if (timing_timer_) {
      pa_context_rttime_restart(connection_->context(), timing_timer_, at);
    } else {
      timing_timer_ = pa_context_rttime_new(connection_->context(), at, &on_timing_timer, this);
    }
  }

  // Under the loop's lock.
  std::expected<void, std::string> connect(const std::string& sink, const StreamConfig& config,
                                           pa_sample_format_t format, bool pipewire) {
    const pa_sample_spec spec{format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) {
      return std::unexpected(std::string("the PulseAudio server cannot take this sample specification"));
    }
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(connection_->context(), "Playback", &spec, &map);
    if (!stream_) return std::unexpected(error_text(connection_->context()));
    sample_bytes_ = pa_sample_size(&spec);
    frame_bytes_ = pa_frame_size(&spec);
    rate_ = config.sample_rate;
    if (pipewire) lag_.emplace(rate_);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (config.buffer_frames) {
      // A request for each buffer played, and playback resuming as soon as
      // one buffer is back after an underrun: a late buffer costs at most
      // its own lateness in silence, and the server's request path has
      // slack beyond the buffer being rendered. The queue in all (the sink's
      // or the graph's share included) grows after dropouts.
      buffer_frames_ = *config.buffer_frames;
      const std::uint32_t base = base_queue_buffers(pipewire) * buffer_frames_;
      queue_.emplace(AdaptiveQueue::Limits{base, max_queue_frames(rate_), config.queue_step_back_after});
      queue_attr(attr);
      chunk_bytes_ = static_cast<std::size_t>(buffer_frames_) * frame_bytes_;
    } else {
      attr.tlength = attr.minreq = attr.prebuf = static_cast<std::uint32_t>(-1);
    }
    pa_stream_set_state_callback(stream_, &on_stream_state, this);
    pa_stream_set_write_callback(stream_, &on_write, this);
    pa_stream_set_underflow_callback(stream_, &on_underflow, this);
    pa_stream_set_buffer_attr_callback(stream_, &on_attr_changed, this);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      return std::unexpected(error_text(connection_->context()));
    }
    const bool settled = connection_->wait(
        [&] {
          const pa_stream_state_t s = pa_stream_get_state(stream_);
          return s != PA_STREAM_UNCONNECTED && s != PA_STREAM_CREATING;
        },
        kConnectTimeout);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      if (!settled) return std::unexpected(std::string("the PulseAudio stream did not become ready in time"));
      return std::unexpected(error_text(connection_->context()));
    }
    // The server may grant less than was asked for: a chunk never exceeds
    // what it queues.
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_)) {
      std::size_t chunk = chunk_bytes_ ? chunk_bytes_ : granted->minreq;
      if (granted->tlength < chunk) chunk = granted->tlength;
      chunk -= chunk % frame_bytes_;
      chunk_bytes_ = chunk < frame_bytes_ ? frame_bytes_ : chunk;
      // The sink's latency for the stream comes with the server's timing.
      bool timed = false;
      if (pa_operation* op = pa_stream_update_timing_info(stream_, &on_operation_done, this)) {
        timed = connection_->finish(op);
      }
      errors_->on_queue(timed ? held_frames() : static_cast<std::uint32_t>(granted->tlength / frame_bytes_));
    }
    connection_->set_failure_hook(&on_connection_failure, this);
    return {};
  }

  // The attributes for the queue's present length. With latency adjusted,
  // the server keeps half the queue less a request in the sink (or the
  // graph) and the rest in the stream. On PulseAudio the request and the
  // prebuffer keep their share of the queue as it grows: a grown queue asked
  // for in the base's small requests, and started again after a dropout on
  // so little, made its null sink take the stream's audio many times faster
  // than it played it, in rewinds. Through PipeWire the request stays one
  // buffer, so that the graph's share (its node latency, which sets the
  // graph's cycle) grows with the queue: the gaps there are cycles the
  // PulseAudio interface filled too late, which a longer cycle spares.
  void queue_attr(pa_buffer_attr& attr) const {
    const auto bytes = [&](std::uint32_t frames) { return static_cast<std::uint32_t>(frames * frame_bytes_); };
    const auto share = static_cast<std::uint32_t>(static_cast<std::uint64_t>(queue_->frames()) * buffer_frames_ /
                                                  std::max<std::uint32_t>(queue_->base_frames(), 1));
    const std::uint32_t request = lag_ ? buffer_frames_ : std::max(buffer_frames_, share);
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = bytes(queue_->frames());
    attr.minreq = bytes(request);
    attr.prebuf = bytes(request);
  }

  // Fills everything the server asks for, a buffer at a time, straight into
  // the client library's own memory. Only the loop's thread calls it, so the
  // data callback's first call (which promotes its thread) happens there.
  static void on_write(pa_stream* stream, std::size_t requested, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (self->stopping_.load(std::memory_order_relaxed)) return;
    while (requested >= self->frame_bytes_) {
      // Before the chunk is known (the server's defaults), take the request whole.
      const std::size_t chunk = self->chunk_bytes_ ? self->chunk_bytes_ : requested;
      std::size_t want = requested < chunk ? requested : chunk;
      want -= want % self->frame_bytes_;
      void* data = nullptr;
      std::size_t got = want;
      if (pa_stream_begin_write(stream, &data, &got) < 0 || !data) return;
      if (got > want) got = want;
      got -= got % self->frame_bytes_;
      if (got == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      self->data_->on_data(data, got / self->sample_bytes_, self->times(stream));
      if (pa_stream_write(stream, data, got, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      requested -= got;
    }
  }

  // When the next frame written will play: now plus what is queued ahead of it.
  CallbackTimes times(pa_stream* stream) const noexcept {
    CallbackTimes t;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) == 0 && !negative) {
      const std::int64_t now = monotonic_nanos();
      t.callback_nanos = now;
      t.playback_nanos = now + static_cast<std::int64_t>(latency) * 1000;
    }
    return t;
  }

  static void on_underflow(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const std::int64_t now = monotonic_nanos();
    // Where in the stream it ran dry: a notice told again comes at the same
    // place, a dropout after audio played at a later one.
    const std::int64_t place = pa_stream_get_underflow_index(stream);
    self->dropout({DropoutTally::Account::Notice, now, now, place < 0 ? DropoutTally::kNoPlace : place});
  }

  // The server's timing, a reading every 15 to 25 ms (the spread keeps the
  // readings from locking to the graph's cycle).
  static void on_timing_timer(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (self->stopping_.load(std::memory_order_relaxed) || self->corked_) return;
    if (pa_operation* op = pa_stream_update_timing_info(self->stream_, &on_timing, self)) pa_operation_unref(op);
    self->timing_seed_ = self->timing_seed_ * 6364136223846793005ull + 1442695040888963407ull;
    const pa_usec_t spread = (self->timing_seed_ >> 33) % (2 * kTimingSpreadUsec + 1);
    pa_context_rttime_restart(self->connection_->context(), event,
                              pa_rtclock_now() + kTimingPeriodUsec - kTimingSpreadUsec + spread);
  }

  static void on_timing(pa_stream* stream, int success, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (!success || self->stopping_.load(std::memory_order_relaxed) || self->corked_) return;
    const pa_timing_info* t = pa_stream_get_timing_info(stream);
    if (!t || t->read_index_corrupt || t->read_index < 0) return;
    // The reading's time on the monotonic clock: its system time's distance
    // from now.
    timeval real_now{};
    pa_gettimeofday(&real_now);
    const std::int64_t age = static_cast<std::int64_t>(pa_timeval_diff(&real_now, &t->timestamp)) * 1000;
    const std::int64_t at = monotonic_nanos() - (pa_timeval_cmp(&real_now, &t->timestamp) >= 0 ? age : -age);
    const auto taken = static_cast<std::uint64_t>(t->read_index) / self->frame_bytes_;
    if (auto gap = self->lag_->observe(at, taken)) self->dropout({DropoutTally::Account::Timing, gap->start, gap->end});
  }

  // On the graph watch's thread.
  static void on_graph_gap(void* user, std::int64_t start, std::int64_t end) {
    auto* self = static_cast<PulseStream*>(user);
    Connection::Locked lock(*self->connection_);
    self->dropout({DropoutTally::Account::Graph, start, end});
  }

  // Under the loop's lock: one gap the server told of. A new dropout is
  // counted and grows the queue; the queue's change goes to the live stream,
  // which keeps what it holds.
  void dropout(const DropoutTally::Told& told) {
    if (stopping_.load(std::memory_order_relaxed)) return;
    // A suspended stream plays nothing, so it drops nothing out.
    if (corked_ || told.end < counting_from_) return;
    if (!tally_.record(told, queue_nanos())) return;
    errors_->on_underflow();
    if (queue_ && queue_->raise(monotonic_nanos())) apply_queue();
  }

  // The queue's length as a time: the timing's window of a gap, widened by
  // this much, is the one gap any account told of in it.
  std::int64_t queue_nanos() const {
    if (!queue_ || rate_ == 0) return 0;
    return static_cast<std::int64_t>(queue_->frames()) * 1'000'000'000 / rate_;
  }

  void apply_queue() {
    queue_asked_again_ = 0;
    ask_for_queue();
    arm_step_back();
  }

  void ask_for_queue() {
    pa_buffer_attr attr;
    queue_attr(attr);
    if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, &on_queue_set, this)) pa_operation_unref(op);
  }

  static void on_queue_set(pa_stream*, int success, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (success && !self->stopping_.load(std::memory_order_relaxed)) self->queue_granted();
  }

  // The server changed the stream's attributes of its own accord: on
  // PulseAudio, once a raised queue has reconfigured the sink's latency, it
  // works the stream's share out again and leaves it short of the queue
  // asked for (half of it, where a stream was asked to hold three buffers).
  static void on_attr_changed(pa_stream*, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (!self->stopping_.load(std::memory_order_relaxed)) self->queue_granted();
  }

  // Under the loop's lock: what the server now holds for the stream, its
  // own queue and the sink's latency set for it, in frames.
  std::uint32_t held_frames() const {
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (!attr) return 0;
    const std::uint64_t sink_usec = timing ? timing->configured_sink_usec : 0;
    return static_cast<std::uint32_t>(attr->tlength / frame_bytes_ + (sink_usec * rate_ + 500'000) / 1'000'000);
  }

  // Under the loop's lock, after the server's word on the queue: a queue the
  // server holds short of the length asked for is asked for again (twice at
  // most for one change, so that a server that will not hold it is not
  // asked forever), and what it then holds is what the stream reports. A
  // shortened queue asked for again is not reported in between: the stream
  // did not step back.
  void queue_granted() {
    if (!queue_) return;
    const std::uint32_t held = held_frames();
    if (held < queue_->frames() && queue_asked_again_ < 2) {
      ++queue_asked_again_;
      ask_for_queue();
      return;
    }
    errors_->on_queue(held);
  }

  // A timer on the loop for the queue's next step back; none at its base.
  // Through PipeWire the queue holds what it grew to until the stream is
  // opened again: lowering a playing stream's latency there lost a cycle of
  // the graph (256 frames of audio already queued) and made an underrun.
  void arm_step_back() {
    if (lag_) return;
    const auto due = queue_->step_back_due();
    const pa_usec_t at = due ? static_cast<pa_usec_t>(*due / 1000) : PA_USEC_INVALID;
    if (step_timer_) {
      pa_context_rttime_restart(connection_->context(), step_timer_, at);
    } else if (due) {
      step_timer_ = pa_context_rttime_new(connection_->context(), at, &on_step_timer, this);
    }
  }

  static void on_step_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (self->stopping_.load(std::memory_order_relaxed) || self->corked_) return;
    if (self->queue_->step_back(monotonic_nanos())) {
      self->apply_queue();
    } else {
      self->arm_step_back();
    }
  }

  static void on_stream_state(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED) {
      self->report(pa_context_errno(pa_stream_get_context(stream)));
    } else if (state == PA_STREAM_TERMINATED) {
      self->report(PA_ERR_KILLED);
    }
    self->connection_->signal();
  }

  static void on_connection_failure(void* user, int error) {
    static_cast<PulseStream*>(user)->report(error == PA_OK ? PA_ERR_CONNECTIONTERMINATED : error);
  }

  // On the loop's thread; once per stream.
  void report(int error) {
    if (stopping_.load() || reported_) return;
    reported_ = true;
    errors_->on_error(device_gone(error) ? StreamErrorKind::DeviceNotAvailable : StreamErrorKind::Other,
                      pa_strerror(error));
  }

  std::unique_ptr<DataCallback> data_;
  std::shared_ptr<StreamErrorHandler> errors_;
  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  std::size_t sample_bytes_ = 1;
  std::size_t frame_bytes_ = 1;
  std::size_t chunk_bytes_ = 0; // 0: not known yet
  std::uint32_t rate_ = 0;
  std::uint32_t buffer_frames_ = 0;
  std::atomic<bool> stopping_{false};
  bool reported_ = false;
  // Under the loop's lock.
  std::optional<AdaptiveQueue> queue_; // none with the server's default buffering
  int queue_asked_again_ = 0;          // for the queue's last change
  DropoutTally tally_;
  pa_time_event* step_timer_ = nullptr;
  std::optional<PlaybackLag> lag_; // through PipeWire
  pa_time_event* timing_timer_ = nullptr;
  std::uint64_t timing_seed_ = 0x9E3779B97F4A7C15ull;
  std::unique_ptr<pipewire::GraphWatch> watch_;
  bool corked_ = false;          // suspended by its owner
  std::int64_t corked_at_ = 0;
  std::int64_t counting_from_ = 0; // gaps that ended before this were the pause's
};

class PulseDevice final : public Device {
public:
  PulseDevice(std::optional<std::string> server, SinkInfo sink, bool pipewire)
      : server_(std::move(server)), sink_(std::move(sink)), pipewire_(pipewire) {}

  std::expected<std::string, std::string> name() const override { return sink_.listed; }
  std::optional<DeviceAliases> aliases() const override {
    return DeviceAliases{sink_full_name(sink_), sink_.description};
  }

  std::expected<std::vector<OutputConfigRange>, std::string> supported_output_configs() const override {
    // The server converts rates, formats and channel counts itself.
    std::vector<OutputConfigRange> ranges;
    for (std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
      for (SampleFormat format : {SampleFormat::F32, SampleFormat::I32, SampleFormat::I16, SampleFormat::U8}) {
        ranges.push_back({channels, 8000, kMaxRate, std::nullopt, format});
      }
    }
    return ranges;
  }

  std::expected<OutputConfig, std::string> default_output_config() const override {
    if (sink_.rate == 0 || sink_.channels == 0) return std::unexpected(std::string("the sink reports no format"));
    OutputConfig config;
    config.sample_rate = sink_.rate;
    config.channels = sink_.channels < 2 ? sink_.channels : 2;
    config.format = SampleFormat::F32;
    return config;
  }

  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(
      const StreamConfig& config, std::unique_ptr<DataCallback> data,
      std::shared_ptr<StreamErrorHandler> errors) override {
    const auto format = pulse_format(config.format);
    if (!format) {
      return std::unexpected(std::string("sample format ") + format_name(config.format) +
                             " is not supported by PulseAudio");
    }
    auto stream = std::make_unique<PulseStream>(std::move(data), std::move(errors));
    if (auto opened = stream->open(server_, sink_.name, config, *format, pipewire_); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    return std::unique_ptr<Stream>(std::move(stream));
  }

private:
  std::optional<std::string> server_;
  SinkInfo sink_;
  bool pipewire_ = false;
};

// The server's default sink (else its first) as a device; none without sinks.
std::unique_ptr<Device> default_sink_device(const std::optional<std::string>& server, ServerSinks read) {
  if (read.sinks.empty()) return nullptr;
  for (auto& sink : read.sinks) {
    if (sink.name == read.default_sink) return std::make_unique<PulseDevice>(server, std::move(sink), read.pipewire);
  }
  return std::make_unique<PulseDevice>(server, std::move(read.sinks.front()), read.pipewire);
}

std::vector<std::unique_ptr<Device>> sink_devices(const std::optional<std::string>& server, ServerSinks read) {
  std::vector<std::unique_ptr<Device>> devices;
  for (auto& sink : read.sinks) devices.push_back(std::make_unique<PulseDevice>(server, std::move(sink), read.pipewire));
  return devices;
}

// Whether ALSA's definition of the PCM `name` is the PulseAudio plugin.
bool alsa_pcm_is_pulse(const std::string& name) {
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0 || !top) return false;
  bool pulse = false;
  snd_config_t* pcm = nullptr;
  if (snd_config_search_definition(top, "pcm", name.c_str(), &pcm) >= 0) {
    snd_config_t* type = nullptr;
    const char* id = nullptr;
    if (snd_config_search(pcm, "type", &type) >= 0 && snd_config_get_string(type, &id) >= 0 && id) {
      pulse = std::string_view(id) == "pulse";
    }
    snd_config_delete(pcm);
  }
  snd_config_unref(top);
  return pulse;
}

// Whether this system plays through a sound server: one is named
// (PULSE_SERVER), its per-user socket is there, or ALSA's default device is
// the PulseAudio plugin. Without any of these PortAudio on plain ALSA is the
// way out, and a failure there is not the server's.
bool sound_server_expected() {
  if (const char* named = std::getenv("PULSE_SERVER"); named && named[0]) return true;
  const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
  std::string socket;
  if (runtime && runtime[0]) {
    socket = std::string(runtime) + "/native";
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0]) {
    socket = std::string(xdg) + "/pulse/native";
  }
  if (!socket.empty() && ::access(socket.c_str(), F_OK) == 0) return true;
  return alsa_pcm_is_pulse("default");
}

// Why no server answers at `server`, or none when one does.
std::optional<std::string> probe_failure(const std::optional<std::string>& server) {
  auto connection = Connection::open(server, kProbeTimeout);
  if (connection) return std::nullopt;
  return std::move(connection.error());
}

class PulseBackend final : public Backend {
public:
  explicit PulseBackend(std::optional<std::string> server) : server_(std::move(server)) {}

  std::unique_ptr<Device> default_output_device() override {
    auto read = read_sinks(server_, kConnectTimeout);
    return read ? default_sink_device(server_, std::move(*read)) : nullptr;
  }

  std::expected<std::vector<std::unique_ptr<Device>>, std::string> output_devices() override {
    auto read = read_sinks(server_, kConnectTimeout);
    if (!read) return std::unexpected(std::move(read.error().text));
    return sink_devices(server_, std::move(*read));
  }

  bool names_default_device(std::string_view name) override { return names_system_device(name); }

  std::optional<std::string> unanswered_server() override { return probe_failure(server_); }

private:
  std::optional<std::string> server_;
};

// Each lookup and listing connects once: the connection that reads the sinks
// is also the answer to whether a server is there; when none answers within
// a second, PortAudio serves the lookup.
class SystemBackend final : public Backend {
public:
  std::unique_ptr<Device> default_output_device() override {
    auto read = read_sinks(std::nullopt, kProbeTimeout);
    if (read) return default_sink_device(std::nullopt, std::move(*read));
    return read.error().answered ? nullptr : portaudio_->default_output_device();
  }
  std::expected<std::vector<std::unique_ptr<Device>>, std::string> output_devices() override {
    auto read = read_sinks(std::nullopt, kProbeTimeout);
    if (read) return sink_devices(std::nullopt, std::move(*read));
    if (read.error().answered) return std::unexpected(std::move(read.error().text));
    return portaudio_->output_devices();
  }
  // PortAudio lists the older path's names itself; a server's sinks do not.
  bool names_default_device(std::string_view name) override {
    return names_system_device(name) && pulse_server_answers();
  }
  std::optional<std::string> unanswered_server() override {
    if (!sound_server_expected()) return std::nullopt;
    return probe_failure(std::nullopt);
  }

private:
  std::shared_ptr<Backend> portaudio_ = portaudio_backend();
};

} // namespace

std::shared_ptr<Backend> pulse_backend(std::optional<std::string> server) {
  return std::make_shared<PulseBackend>(std::move(server));
}

bool pulse_server_answers(const std::optional<std::string>& server) {
  return Connection::open(server, kProbeTimeout).has_value();
}

bool names_system_device(std::string_view name) {
  if (name == "pulse" || name == "default" || name == "sysdefault") return true;
  return !name.empty() && alsa_pcm_is_pulse(std::string(name));
}

std::shared_ptr<Backend> system_backend() {
  static const std::shared_ptr<Backend> backend = std::make_shared<SystemBackend>();
  return backend;
}

} // namespace audio
