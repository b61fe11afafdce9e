/*
 * Runs HTTPS GET requests through libcurl and hands the response to a receiver piece by piece. The
 * options that hold for the life of a client are set when it is built; each request adds its URL,
 * time limit and callbacks. The callbacks share one state object on the stack of the request,
 * where they note why they broke off. After the transfer those notes are read before curl's own
 * code, and the outcome becomes one of a few failure kinds.
 */
#include "update/release/http_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace update::release {
namespace {

using SteadyClock = std::chrono::steady_clock;

// State of one request, reached by the callbacks through their user pointer. The handle keeps that
// pointer after get returns, so each get must set it anew before curl runs.
struct Transfer {
  HttpReceiver& receiver;
  CURL* curl;
  std::chrono::milliseconds read_timeout;
  SteadyClock::time_point last_data;
  const std::atomic<bool>* stop = nullptr;
  // Set once the connection is ready; the read timeout doesn't count before that.
  bool connected = false;
  bool head_seen = false;
  // Covers both a receiver that refused the response and a stop flag that was set.
  bool stopped = false;
  bool read_timed_out = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.last_data = SteadyClock::now();
  const std::string_view line(data, length);
  // Curl passes one header line per call, and the empty line marks the end of the head. Only then
  // are status and length complete.
  if (line != "\r\n" && line != "\n") return length;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return length; // an interim response; the real head follows
  t.head_seen = true;
  HttpHead head{status, std::nullopt};
  curl_off_t declared = -1;
  // Curl reports -1 for an unknown length, in which case content_length stays empty.
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0) {
    head.content_length = static_cast<std::uint64_t>(declared);
  }
  if (!t.receiver.head(head)) {
    t.stopped = true;
    // Curl aborts when the result differs from the length passed in; this line has at least one
    // byte, so 0 always differs.
    return 0;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.last_data = SteadyClock::now();
  if (!t.receiver.body(std::span<const char>(data, length))) {
    t.stopped = true;
    // Fails for a chunk of any length, whereas 0 would mean success for an empty one.
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Curl calls this when the connection is up and the request is about to be sent. Starting the
// clock here keeps slow connecting from using up the read timeout.
int on_prereq(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.last_data = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// The wait for response data starts again with every chunk that arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // Curl calls this function about once a second even when no data flows, so a stop is noticed on
  // a silent connection too.
  if (t.stop != nullptr && t.stop->load(std::memory_order_acquire)) {
    t.stopped = true;
    return 1;
  }
  if (t.connected && SteadyClock::now() - t.last_data > t.read_timeout) {
    t.read_timed_out = true;
    return 1;
  }
  return 0;
}

} // namespace

// The static local makes the setup run once, even if several threads call this together. OpenSSL
// has to come first, as the curl setup may initialise it with the exit handler in place.
void global_init() {
  // Update jobs run on detached threads that may still be inside a TLS read
  // when the program exits; OpenSSL must not free its tables under them at
  // exit, so it is set up without its exit handler before anything uses it.
  static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 &&
                                  curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

namespace {
// Runs before main, so before any job thread exists.
[[maybe_unused]] const bool kInitialisedAtStart = (global_init(), true);
} // namespace

// Meant for statuses from 400 to 599: 404 is called a client error and 503 a server error.
std::string status_text(long status, std::string_view url) {
  std::string text = "HTTP status ";
  text += std::to_string(status);
  text += status < 500 ? " (client error)" : " (server error)";
  text += " for url (";
  text += url;
  text += ')';
  return text;
}

std::expected<HttpClient, std::string> http_client(const UpdateSettings& settings) {
  // Repeated here because the order of static setup across source files isn't fixed; once it has
  // run, the call costs next to nothing.
  global_init();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(std::string("The HTTP client could not be created."));
  // The client now owns the handle and frees it in its destructor.
  return HttpClient(curl, settings);
}

HttpClient::HttpClient(void* handle, const UpdateSettings& settings)
    : handle_(handle), trusted_roots_(settings.trusted_roots), read_timeout_(settings.read_timeout) {
  CURL* curl = static_cast<CURL*>(handle_);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect reaches the receiver as a 3xx status, and no second address is contacted.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host that was asked for.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  if (!trusted_roots_.empty()) {
    // Only these roots: neither the default bundle nor the default folder.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    // Curl takes its own copy of the bytes, so the handle doesn't depend on trusted_roots_ when
    // the client is moved.
    curl_blob blob{trusted_roots_.data(), trusted_roots_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
}

HttpClient::HttpClient(HttpClient&& other) noexcept
    : handle_(other.handle_), trusted_roots_(std::move(other.trusted_roots_)), read_timeout_(other.read_timeout_),
      stop_(other.stop_) {
  // Leaves the source without a handle, so curl_easy_cleanup runs once for it.
  other.handle_ = nullptr;
}

HttpClient::~HttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::expected<void, HttpError> HttpClient::get(const std::string& url, std::chrono::milliseconds total,
                                               HttpReceiver& receiver) {
  if (!url.starts_with("https://")) {
    return std::unexpected(HttpError{HttpFailure::Transport, "Only https:// addresses are used; " + url + " was not contacted."});
  }
  // A stop that was set earlier ends the request before anything is sent.
  if (stop_ != nullptr && stop_->load(std::memory_order_acquire)) return std::unexpected(HttpError{HttpFailure::Stopped, {}});
  CURL* curl = static_cast<CURL*>(handle_);
  Transfer transfer{receiver, curl, read_timeout_, SteadyClock::now(), stop_};
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Limits the whole transfer, connecting included, while read_timeout_ limits only the gaps
  // between data.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  // Curl calls the progress function only with this set to 0; otherwise neither the stop flag nor
  // the read timeout would work.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  // The buffer ends with this call but the handle lives on, so curl must not keep its address.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // For an end caused by a callback, curl gives only a general abort or write error, so the flags
  // must be read before the code.
  if (transfer.stopped) return std::unexpected(HttpError{HttpFailure::Stopped, {}});
  if (transfer.read_timed_out) {
    return std::unexpected(HttpError{HttpFailure::Transport, "Timed out after " + std::to_string(read_timeout_.count()) +
                                                                 " ms waiting for data from " + url});
  }
  // Without a complete head the receiver never judged a status, so this can't count as success.
  if (code == CURLE_OK && !transfer.head_seen) {
    return std::unexpected(HttpError{HttpFailure::Transport, "The server sent no response for " + url});
  }
  if (code != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    text += " (" + url + ")";
    // The connection closed before the declared length had arrived; it has its own kind so that
    // callers can tell a cut body from other errors.
    const auto failure = code == CURLE_PARTIAL_FILE ? HttpFailure::ShortBody : HttpFailure::Transport;
    return std::unexpected(HttpError{failure, std::move(text)});
  }
  return {};
}

} // namespace update::release
