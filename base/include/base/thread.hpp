#pragma once
// A joined-on-destruction thread that carries its full name. Linux keeps only
// the first 15 bytes of a thread's name, so the full name stays here (and in a
// thread-local that the thread itself can read) while the operating system
// gets the prefix.
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace base {

class NamedThread {
public:
  using Body = std::function<void(std::stop_token)>;

  NamedThread() = default;
  NamedThread(std::string name, Body body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&&) noexcept = default;
  ~NamedThread() = default; // std::jthread requests stop and joins

  const std::string& name() const noexcept { return name_; }
  bool joinable() const noexcept { return thread_.joinable(); }
  void request_stop() noexcept { thread_.request_stop(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Lets the thread end on its own; nothing joins it.
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

private:
  std::string name_;
  std::jthread thread_;
};

// The calling thread's full name as given to NamedThread ("" elsewhere).
const std::string& current_thread_name() noexcept;
// The name the operating system holds for the calling thread.
std::string os_thread_name();

} // namespace base
