/*
 * Connects to PipeWire as a client with a loop thread of its own and turns profiler messages into
 * gap reports for one node. Start-up runs on the caller's thread: it starts the loop, connects,
 * and waits under the loop's lock until the registry has shown both the profiler and the node.
 * From then on the work is done in callbacks on the loop's thread, where each profile updates a
 * pending cycle and a cycle is judged only when the next one arrives. The two threads share the
 * restart flag, which is atomic, and the start-up fields, which the lock guards.
 */
#include "graph_watch.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

namespace audio::pipewire {
namespace {

// A node's activation state as the profiler reports it after a cycle.
constexpr std::int32_t kNodeFinished = 3;
constexpr std::int32_t kNodeInactive = 4;
constexpr std::uint32_t kNoNode = SPA_ID_INVALID;
constexpr std::int64_t kStartTimeoutNanos = 1'000'000'000;

// Start may be called from several threads at once; the once flag makes the later callers wait
// until the library is ready.
void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A connected socket to `path`, or -1.
int connect_socket(const std::string& path) {
  sockaddr_un address{};
  // The comparison is strict about the terminating zero: with the 108 bytes Linux gives sun_path,
  // 107 characters are the longest path accepted. The copy below takes size plus one bytes for the
  // same reason.
  if (path.size() >= sizeof address.sun_path) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

// The listeners hold this object's address and their hooks are linked into PipeWire's lists, so it
// must stay in place while they are attached. It lives on the heap and only its owning pointer
// moves.
struct GraphWatch::State {
  Report report = nullptr;
  void* user = nullptr;
  std::uint32_t serial = 0;

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_proxy* profiler = nullptr;
  spa_hook core_listener{};
  spa_hook registry_listener{};
  spa_hook profiler_listener{};

  // Start-up, under the loop's lock.
  int sync_seq = -1;
  bool synced = false;
  bool failed = false;

  // Set by restart(), taken on the loop's thread.
  std::atomic<bool> restarting{false};

  // On the loop's thread only.
  std::uint32_t node = kNoNode;
  // The newest cycle is held here, unjudged, until a profile with another position arrives, since
  // further reports of it can still change the verdict.
  bool have_cycle = false;
  std::int64_t cycle_position = 0;
  bool cycle_late = false;
  std::int64_t cycle_signal = 0;
  std::int64_t cycle_nanos = 0;
  bool node_finished_once = false;
  // True from the first report of a run until a cycle that was not lost closes it.
  bool in_run = false;
  std::int64_t run_start = 0;
  std::int64_t run_end = 0;

  ~State() {
    // Stopping joins the loop's thread, so no callback can run during the teardown below and no
    // lock is needed. The caller must not hold the loop's lock here, or the join would never
    // return. The rest goes in reverse order of creation: hooks before their proxies, proxies
    // before the core, the core before the context, and the loop last.
    if (loop) pw_thread_loop_stop(loop);
    if (profiler) {
      spa_hook_remove(&profiler_listener);
      pw_proxy_destroy(profiler);
    }
    if (registry) {
      spa_hook_remove(&registry_listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core) {
      spa_hook_remove(&core_listener);
      pw_core_disconnect(core);
    }
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  // A cycle is lost for the node when the node had not finished it.
  void cycle_ended() {
    // With cycles signalled at 0, 20 and 40 ms, each 20 ms long, and the first two lost, the run
    // is reported as 0 to 20, extended silently to 40, then reported as 0 to 40 once the third is
    // judged. A run of one cycle is reported twice with the same times.
    if (!cycle_late) {
      node_finished_once = true;
      if (in_run) {
        in_run = false;
        report(user, run_start, run_end);
      }
      return;
    }
    // Cycles before the node first finished one are its start, not a gap.
    if (!node_finished_once) return;
    if (in_run) {
      run_end = cycle_signal + cycle_nanos;
      return;
    }
    in_run = true;
    run_start = cycle_signal;
    run_end = cycle_signal + cycle_nanos;
    report(user, run_start, run_end);
  }

  // One profile: the driver's clock for the cycle, then a block per node.
  void profile_of_cycle(const spa_pod* object) {
    // Values are gathered in locals first and used only after the loop, so the clock and the
    // node's block may come in either order.
    std::int64_t position = 0;
    std::int64_t nanos = 0;
    bool found = false;
    bool late = false;
    std::int64_t signal = 0;
    const auto* obj = reinterpret_cast<const spa_pod_object*>(object);
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(obj, prop) {
      if (prop->key == SPA_PROFILER_clock) {
        std::int32_t flags = 0, id = 0;
        const char* name = nullptr;
        std::int64_t nsec = 0, pos = 0, duration = 0, delay = 0, next = 0;
        spa_fraction rate{0, 0};
        double rate_diff = 0.0;
        if (spa_pod_parse_struct(&prop->value, SPA_POD_Int(&flags), SPA_POD_Int(&id), SPA_POD_String(&name),
                                 SPA_POD_Long(&nsec), SPA_POD_Fraction(&rate), SPA_POD_Long(&pos),
                                 SPA_POD_Long(&duration), SPA_POD_Long(&delay), SPA_POD_Double(&rate_diff),
                                 SPA_POD_Long(&next)) >= 0) {
          position = pos;
          // The duration is in units of the rate: 1024 at 1/48000 gives 21,333,333 ns. A zero
          // denominator leaves the length at 0 instead of dividing by it.
          if (rate.denom != 0) nanos = duration * 1'000'000'000LL * rate.num / rate.denom;
        }
      } else if (prop->key == SPA_PROFILER_followerBlock) {
        std::int32_t id = 0, status = 0;
        const char* name = nullptr;
        std::int64_t prev_signal = 0, signal_at = 0, awake = 0, finish = 0;
        spa_fraction latency{0, 0};
        if (spa_pod_parse_struct(&prop->value, SPA_POD_Int(&id), SPA_POD_String(&name), SPA_POD_Long(&prev_signal),
                                 SPA_POD_Long(&signal_at), SPA_POD_Long(&awake), SPA_POD_Long(&finish),
                                 SPA_POD_Int(&status), SPA_POD_Fraction(&latency)) >= 0 &&
            static_cast<std::uint32_t>(id) == node && signal_at != 0) {
          // A block whose signal time is zero is of a cycle the driver did
          // not signal the node in: the node had no part in it, so it lost
          // none (seen now and then as a stream plays, with nothing missing
          // from what the sink played).
          found = true;
          late = status != kNodeFinished && status != kNodeInactive;
          signal = signal_at;
        }
      }
    }
    // A profile without a usable block for the node changes nothing, and leaves a pending restart
    // for the first one that has it.
    if (!found) return;
    // The flag is cleared as it is read, so one request resets once. An open run is dropped
    // without a closing report, and the pending cycle is dropped unjudged, as both belong to the
    // time before the pause.
    if (restarting.exchange(false)) {
      node_finished_once = false;
      in_run = false;
      have_cycle = false;
    }
    // The profiler may tell of one cycle more than once: a cycle counts as
    // lost only when every report of it says so.
    if (have_cycle && position == cycle_position) {
      // Late then finished gives not late, and finished then late gives the same, so the order of
      // the reports does not matter.
      cycle_late = cycle_late && late;
      return;
    }
    // This must come before the fields are overwritten, since it judges the previous cycle from
    // them.
    if (have_cycle) cycle_ended();
    have_cycle = true;
    cycle_position = position;
    cycle_late = late;
    cycle_signal = signal;
    cycle_nanos = nanos;
  }

  static void on_profile(void* data, const spa_pod* pod) {
    auto* self = static_cast<State*>(data);
    // Until the registry has shown the node, and again after its removal, profiles are ignored.
    if (self->node == kNoNode || !spa_pod_is_struct(pod)) return;
    const void* body = SPA_POD_BODY_CONST(pod);
    const std::uint32_t size = SPA_POD_BODY_SIZE(pod);
    // One message can carry several profile objects, which are handled in the order they are
    // packed.
    for (auto* object = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, object);
         object = static_cast<const spa_pod*>(spa_pod_next(object))) {
      if (spa_pod_is_object_type(object, SPA_TYPE_OBJECT_Profiler)) self->profile_of_cycle(object);
    }
  }

  static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                        const spa_dict* props) {
    auto* self = static_cast<State*>(data);
    const std::string_view kind = type ? type : "";
    // The first profiler announced is bound and later ones are ignored, as there is only one hook
    // to attach.
    if (kind == PW_TYPE_INTERFACE_Profiler && !self->profiler) {
      self->profiler = static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, type, PW_VERSION_PROFILER, 0));
      if (self->profiler) {
        // The listener keeps a pointer to this table rather than a copy, so it has to be static.
        static const pw_profiler_events events = [] {
          pw_profiler_events e{};
          e.version = PW_VERSION_PROFILER_EVENTS;
          e.profile = &State::on_profile;
          return e;
        }();
        pw_profiler_add_listener(reinterpret_cast<pw_profiler*>(self->profiler), &self->profiler_listener, &events,
                                 self);
      }
    } else if (kind == PW_TYPE_INTERFACE_Node && props) {
      // The stream is known by its serial, but profiles name nodes by global id, so the match is
      // made once here and the id is kept.
      const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
      if (serial && std::strtoull(serial, nullptr, 10) == self->serial) self->node = id;
    }
  }

  static void on_global_remove(void* data, std::uint32_t id) {
    auto* self = static_cast<State*>(data);
    if (id == self->node) self->node = kNoNode;
  }

  static void on_done(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<State*>(data);
    // Only the answer to the sync sent by start counts; the signal then wakes its wait.
    if (id == PW_ID_CORE && seq == self->sync_seq) {
      self->synced = true;
      pw_thread_loop_signal(self->loop, false);
    }
  }

  static void on_error(void* data, std::uint32_t id, int, int, const char*) {
    auto* self = static_cast<State*>(data);
    // Errors on other objects do not fail the start-up.
    if (id == PW_ID_CORE) {
      self->failed = true;
      pw_thread_loop_signal(self->loop, false);
    }
  }
};

GraphWatch::GraphWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

GraphWatch::~GraphWatch() = default;

// Only sets a flag; the reset itself happens on the loop's thread, so the cycle fields need no
// lock.
void GraphWatch::restart() noexcept { state_->restarting.store(true); }

std::unique_ptr<GraphWatch> GraphWatch::start(const std::optional<std::string>& socket, std::uint32_t serial,
                                              Report report, void* user) {
  init_pipewire_once();
  auto state = std::make_unique<State>();
  state->report = report;
  state->user = user;
  state->serial = serial;
  state->loop = pw_thread_loop_new("pw-graph-watch", nullptr);
  if (!state->loop) return nullptr;
  state->context = pw_context_new(pw_thread_loop_get_loop(state->loop), nullptr, 0);
  if (!state->context) return nullptr;
  // The profiler's messages need its protocol extension in this client too.
  if (!pw_context_load_module(state->context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr)) return nullptr;
  if (pw_thread_loop_start(state->loop) < 0) return nullptr;

  // The loop's thread is running by now, so its objects may only be touched under the lock.
  // Holding it also keeps the sync's answer from being handled before its sequence number is
  // stored.
  pw_thread_loop_lock(state->loop);
  if (socket) {
    const int fd = connect_socket(*socket);
    // The connection takes over the descriptor and closes it. If connecting failed, the core stays
    // null and the start returns none.
    if (fd >= 0) state->core = pw_context_connect_fd(state->context, fd, nullptr, 0);
  } else {
    state->core = pw_context_connect(state->context, nullptr, 0);
  }
  bool watching = false;
  if (state->core) {
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.done = &State::on_done;
      e.error = &State::on_error;
      return e;
    }();
    pw_core_add_listener(state->core, &state->core_listener, &core_events, state.get());
    state->registry = pw_core_get_registry(state->core, PW_VERSION_REGISTRY, 0);
    if (state->registry) {
      static const pw_registry_events registry_events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &State::on_global;
        e.global_remove = &State::on_global_remove;
        return e;
      }();
      pw_registry_add_listener(state->registry, &state->registry_listener, &registry_events, state.get());
      // Every global has been announced once the server answers a sync.
      state->sync_seq = pw_core_sync(state->core, PW_ID_CORE, 0);
      timespec deadline{};
      pw_thread_loop_get_time(state->loop, &deadline, kStartTimeoutNanos);
      while (!state->synced && !state->failed) {
        // The wait gives up the lock so that callbacks can run. The deadline is absolute, so being
        // woken early does not extend the second; a non-zero result, such as a time-out, ends the
        // wait.
        if (pw_thread_loop_timed_wait_full(state->loop, &deadline) != 0) break;
      }
      watching = state->synced && !state->failed && state->profiler && state->node != kNoNode;
    }
  }
  // The lock must be released before the returns below, because destroying the state joins the
  // loop's thread.
  pw_thread_loop_unlock(state->loop);
  if (!watching) return nullptr;
  return std::unique_ptr<GraphWatch>(new GraphWatch(std::move(state)));
}

// An address given by the caller wins over the environment. For example,
// unix:/run/user/1000/pulse/native becomes /run/user/1000/pipewire-0.
std::optional<std::string> socket_beside(const std::optional<std::string>& pulse_server) {
  std::string address;
  if (pulse_server) {
    address = *pulse_server;
  } else if (const char* env = std::getenv("PULSE_SERVER")) {
    address = env;
  }
  constexpr std::string_view kUnix = "unix:";
  constexpr std::string_view kNative = "/pulse/native";
  std::string_view path = address;
  if (path.starts_with(kUnix)) path.remove_prefix(kUnix.size());
  // A network address, a relative path or an empty string ends here.
  if (!path.starts_with('/') || !path.ends_with(kNative)) return std::nullopt;
  std::string socket(path.substr(0, path.size() - kNative.size()));
  socket += "/pipewire-0";
  // This tests only that the path exists; a connection to it can still fail, and start then
  // returns none.
  if (::access(socket.c_str(), F_OK) != 0) return std::nullopt;
  return socket;
}

} // namespace audio::pipewire
