/*
 * Starts threads that keep their full name in thread-local storage and give the system a shortened
 * one.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include "base/utf8.hpp"

namespace base {
namespace {
thread_local std::string g_thread_name;
}

NamedThread::NamedThread(std::string name, Body body) : name_(std::move(name)) {
  thread_ = std::jthread([full = name_, body = std::move(body)](std::stop_token stop) {
    g_thread_name = full;
    // Linux takes at most 15 bytes and a terminator; pthread_setname_np refuses a longer name
    // outright.
    const std::string os_name(utf8::cut_at_boundary(full, 15));
    pthread_setname_np(pthread_self(), os_name.c_str());
    body(stop);
  });
}

const std::string& current_thread_name() noexcept { return g_thread_name; }

std::string os_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

} // namespace base
