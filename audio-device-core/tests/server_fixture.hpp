#pragma once
// What the tests on the two test servers share: a test run once per server
// that is up, named after it, and a wait on a state with a bound for a hang
// only.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/deadline.hpp"
#include "test_support/sink_monitor.hpp"

namespace audio::testing {

// A limit for a hang only: what the tests wait for comes within seconds.
// Every wait also ends by the test's deadline, inside its CTest timeout.
inline constexpr std::chrono::milliseconds kServerHangLimit = std::chrono::minutes(2);

template <class F>
bool wait_on_server(F done, std::chrono::milliseconds limit = kServerHangLimit) {
  const auto end = test_support::wait_end(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Skips where the server of the parameter is not running.
class OnTestServer : public ::testing::TestWithParam<test_support::ServerKind> {
protected:
  void SetUp() override {
    const auto address = test_support::test_server(GetParam());
    if (!address) GTEST_SKIP() << test_support::server_name(GetParam()) << " test server not running";
    server_ = *address;
  }
  std::string server_;
};

inline std::string server_kind_name(const ::testing::TestParamInfo<test_support::ServerKind>& info) {
  return test_support::server_name(info.param);
}

} // namespace audio::testing
