#pragma once
// HTTPS and plain HTTP servers on 127.0.0.1 and an ephemeral port, with a
// throw-away certificate authority made when the test runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "update/release/settings.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace update_test {

// How long a test waits before it counts a wait as a hang: far longer than
// any step takes on a slow, busy machine.
inline constexpr std::chrono::milliseconds kHangLimit{120'000};

// A certificate authority and a server certificate for 127.0.0.1 signed by
// it, made once per test program with the openssl tool.
struct TestPki {
  std::string ca_pem;       // the authority the client trusts
  std::string other_ca_pem; // an authority that signed nothing the server uses
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
const TestPki& test_pki();

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class TestServer {
public:
  enum class Scheme { Https, Http };
  explicit TestServer(Scheme scheme = Scheme::Https);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void get(const std::string& pattern, Handler handler);
  // Starts listening; call after the routes are set.
  void start();

  std::string base() const; // "https://127.0.0.1:<port>" (or http)
  int requests() const { return requests_.load(); }
  std::string last_target() const;

  // Settings that trust only the test authority; their limits are the hang
  // limit, so only a test that sets a limit of its own sees one run out.
  update::UpdateSettings settings() const;

  // Lets handlers that wait on `release_wait` go on (the destructor does too).
  void release();
  // For a handler: stalls until release(), however long the client waits.
  void release_wait();

private:
  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::string last_target_;
};

} // namespace update_test
