#pragma once
// A channel between threads: one sender and one receiver over a queue of
// fixed capacity (`bounded`), of no fixed limit (`unbounded`), or with no
// queue at all (`rendezvous`: a send waits until the receiver has taken the
// message). Offers that must not wait (`try_send`, `try_recv`) report a full
// or empty queue, and `try_send_for` waits at most a given time for its offer
// to be taken; `send` and `recv` wait for room or a message, and
// `recv_timeout` waits at most a given time. Dropping either end disconnects
// the other, which then sees `Disconnected` (a receiver first drains what was
// already sent).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <limits>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base::channel {

enum class SendError : unsigned char { Full, Disconnected };
enum class RecvError : unsigned char { Empty, Disconnected };
enum class RecvTimeoutError : unsigned char { Timeout, Disconnected };

namespace detail {

template <class T>
struct State {
  explicit State(std::size_t capacity, bool rendezvous = false)
      : capacity(capacity == 0 ? 1 : capacity), rendezvous(rendezvous) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity;
  // A rendezvous keeps at most one message in flight and its sender waits
  // until the receiver has taken it.
  bool rendezvous;
  std::uint64_t pushed = 0;
  std::uint64_t popped = 0;
  std::size_t waiting_receivers = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
};

} // namespace detail

template <class T>
class Sender {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Queues the value when there is room; never waits. The value is given
  // back with the error. A rendezvous accepts it only while the receiver is
  // waiting for a message.
  std::optional<std::pair<SendError, T>> try_send(T value) {
    if (!state_) return std::pair{SendError::Disconnected, std::move(value)};
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return std::pair{SendError::Disconnected, std::move(value)};
    if (state_->queue.size() >= state_->capacity) return std::pair{SendError::Full, std::move(value)};
    if (state_->rendezvous && state_->waiting_receivers == 0) return std::pair{SendError::Full, std::move(value)};
    state_->queue.push_back(std::move(value));
    ++state_->pushed;
    lock.unlock();
    state_->readable.notify_one();
    return std::nullopt;
  }

  // As try_send, but waits at most `timeout` for the offer to be
  // acceptable: room in the queue, and for a rendezvous a receiver waiting
  // for a message. A receiver that has gone ends the wait at once.
  template <class Rep, class Period>
  std::optional<std::pair<SendError, T>> try_send_for(T value, std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::pair{SendError::Disconnected, std::move(value)};
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->writable.wait_for(lock, timeout, [&] {
      return !state_->receiver_alive || (state_->queue.size() < state_->capacity &&
                                         (!state_->rendezvous || state_->waiting_receivers > 0));
    });
    if (!state_->receiver_alive) return std::pair{SendError::Disconnected, std::move(value)};
    if (!ready) return std::pair{SendError::Full, std::move(value)};
    state_->queue.push_back(std::move(value));
    ++state_->pushed;
    lock.unlock();
    state_->readable.notify_one();
    return std::nullopt;
  }

  // Waits for room (a rendezvous: until the receiver has taken the value);
  // false when the receiver is gone first.
  bool send(T value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    const std::uint64_t ticket = state_->pushed++;
    if (!state_->rendezvous) {
      lock.unlock();
      state_->readable.notify_one();
      return true;
    }
    state_->readable.notify_one();
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || state_->popped > ticket; });
    return state_->popped > ticket;
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->readable.notify_all();
    state_.reset();
  }

private:
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The oldest message, or why there is none; never waits.
  struct Received {
    std::optional<T> value;
    RecvError error = RecvError::Empty;
  };
  Received try_recv() {
    if (!state_) return {std::nullopt, RecvError::Disconnected};
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

  // Waits for a message; none once the sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    ++state_->waiting_receivers;
    state_->writable.notify_all(); // an offer waiting for a receiver may go
    state_->readable.wait(lock, [&] { return !state_->sender_alive || !state_->queue.empty(); });
    --state_->waiting_receivers;
    return take(lock).value;
  }

  // Waits at most `timeout` for a message and tells a time-out from a
  // sender that has gone.
  template <class Rep, class Period>
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::unexpected(RecvTimeoutError::Disconnected);
    std::unique_lock lock(state_->mutex);
    ++state_->waiting_receivers;
    state_->writable.notify_all(); // an offer waiting for a receiver may go
    const bool ready = state_->readable.wait_for(
        lock, timeout, [&] { return !state_->sender_alive || !state_->queue.empty(); });
    --state_->waiting_receivers;
    if (!ready) return std::unexpected(RecvTimeoutError::Timeout);
    Received r = take(lock);
    if (!r.value) return std::unexpected(RecvTimeoutError::Disconnected);
    return std::move(*r.value);
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    state_->writable.notify_all();
    state_.reset();
  }

private:
  Received take(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return {std::nullopt, state_->sender_alive ? RecvError::Empty : RecvError::Disconnected};
    Received r{std::move(state_->queue.front()), RecvError::Empty};
    state_->queue.pop_front();
    ++state_->popped;
    lock.unlock();
    state_->writable.notify_all();
    return r;
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A connected pair over a queue of `capacity` messages (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A connected pair whose queue has no fixed limit: sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return bounded<T>(std::numeric_limits<std::size_t>::max());
}

// A connected pair without a queue: each send waits until the receiver has
// taken its message, and fails once the receiver is gone.
template <class T>
std::pair<Sender<T>, Receiver<T>> rendezvous() {
  auto state = std::make_shared<detail::State<T>>(1, true);
  return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace base::channel
