#pragma once
// The updater's HTTPS client: https only, redirects handed back as they are,
// certificate and host verification always on, a connect limit and a limit
// on each wait for response data. A transfer blocks the calling job thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "update/release/settings.hpp"

namespace update::release {

struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

enum class HttpFailure : std::uint8_t {
  Transport, // connection, TLS, time-out or read failure; `text` says which
  ShortBody, // the body ended before its declared length
  Stopped,   // the receiver stopped the transfer; it holds its own reason
};

struct HttpError {
  HttpFailure failure;
  std::string text;
};

// Gets the response head once (after any interim 1xx responses), then the
// body chunk by chunk; returning false from either stops the transfer.
class HttpReceiver {
public:
  virtual bool head(const HttpHead& head) = 0;
  virtual bool body(std::span<const char> chunk) = 0;

protected:
  ~HttpReceiver() = default;
};

class HttpClient {
public:
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&&) = delete;
  HttpClient(const HttpClient&) = delete;
  ~HttpClient();

  // One GET with no extra headers. `total` bounds the whole request; zero: no
  // bound. An address that is not https:// is refused before any connection.
  std::expected<void, HttpError> get(const std::string& url, std::chrono::milliseconds total, HttpReceiver& receiver);

  // A flag that, once set, ends a transfer at its next progress callback (at
  // least once a second, even while the server sends nothing) as Stopped.
  void set_stop(const std::atomic<bool>* stop) { stop_ = stop; }

private:
  friend std::expected<HttpClient, std::string> http_client(const UpdateSettings& settings);
  HttpClient(void* handle, const UpdateSettings& settings);
  void* handle_;
  std::string trusted_roots_;
  std::chrono::milliseconds read_timeout_;
  const std::atomic<bool>* stop_ = nullptr;
};

// The failure text of a transfer ended by its stop flag.
inline constexpr std::string_view kStopped = "The transfer was stopped because the program is closing.";

// Initialises libcurl once; call it before the first job thread starts.
void global_init();

// A new client for one check or one download.
std::expected<HttpClient, std::string> http_client(const UpdateSettings& settings);

// The client's text for a 4xx or 5xx status.
std::string status_text(long status, std::string_view url);

} // namespace update::release
