/*
 * Runs a local cpp-httplib server on its own thread and makes the certificates it needs by calling
 * the openssl program. Routes are registered first, then start() binds a port and waits for the
 * accept loop, and only then does base() give a usable address. Handlers run on the server's
 * threads and share the request count, last target and release flag with the test. The macro has
 * to come before httplib.h, which declares SSLServer only when it is set.
 */
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "support/test_server.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace update_test {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command's own output is discarded, so a failure prints the command line before ending the
// program; no test could run without the certificates.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "test certificate command failed: %s\n", command.c_str());
    std::abort();
  }
}

// `pki` holds paths into `dir`, whose destructor deletes the files, so both live in one object.
struct PkiFolder {
  TempDir dir;
  TestPki pki;
  PkiFolder() {
    const std::string o = TAVRINO_OPENSSL_PROGRAM;
    const auto d = dir.path();
    // -nodes leaves the private keys unencrypted, so nothing stops to ask for a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Two unrelated self-signed authorities: "ca" signs the server certificate below, while
    // "other" signs nothing, so a client trusting only "other" has no chain to the server.
    for (const char* name : {"ca", "other"}) {
      run(o + " req -x509" + ec + " -keyout " + (d / name).string() + ".key -out " + (d / name).string() +
          ".pem -subj /CN=" + name + "-test-authority -days 2");
    }
    std::ofstream(d / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "extendedKeyUsage=serverAuth\n";
    run(o + " req" + ec + " -keyout " + (d / "server.key").string() + " -out " + (d / "server.csr").string() +
        " -subj /CN=127.0.0.1");
    run(o + " x509 -req -in " + (d / "server.csr").string() + " -CA " + (d / "ca.pem").string() + " -CAkey " +
        (d / "ca.key").string() + " -CAcreateserial -out " + (d / "server.pem").string() + " -days 2 -extfile " +
        (d / "ext.cnf").string());
    pki.ca_pem = read_text(d / "ca.pem");
    pki.other_ca_pem = read_text(d / "other.pem");
    pki.server_cert = d / "server.pem";
    pki.server_key = d / "server.key";
  }
};

} // namespace

const TestPki& test_pki() {
  // Built on the first call and kept until the program exits, so all servers share one set of
  // certificates.
  static const PkiFolder folder;
  return folder.pki;
}

TestServer::TestServer(Scheme scheme) : scheme_(scheme) {
  if (scheme == Scheme::Https) {
    const TestPki& pki = test_pki();
    server_ = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) std::abort();
  // Runs before routing, so requests that match no route are counted too; Unhandled lets the
  // normal route lookup go on.
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    ++requests_;
    std::lock_guard lock(mutex_);
    last_target_ = request.target;
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

TestServer::~TestServer() {
  // Must come first: a handler stalled in release_wait() would otherwise keep the join below from
  // finishing.
  release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::get(const std::string& pattern, Handler handler) { server_->Get(pattern, std::move(handler)); }

void TestServer::start() {
  // Binding happens on the calling thread, so the port is known before the listener starts; until
  // then base() would end in ":0".
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs; a loop that never runs
  // within the hang limit ends the test program.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::yield();
  }
}

std::string TestServer::base() const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestServer::last_target() const {
  std::lock_guard lock(mutex_);
  return last_target_;
}

update::UpdateSettings TestServer::settings() const {
  update::UpdateSettings s;
  s.service_base = base();
  s.download_base = base();
  // Asks for the certificates even on a plain HTTP server, so the first call may run openssl.
  s.trusted_roots = test_pki().ca_pem;
  // Limits for a hang only: on a slow, busy machine this server may take
  // seconds to shake hands or answer, and that must not end a transfer.
  s.connect_timeout = kHangLimit;
  s.read_timeout = kHangLimit;
  s.feed_timeout = kHangLimit;
  return s;
}

void TestServer::release() {
  {
    std::lock_guard lock(mutex_);
    // The flag is never cleared: after one release, later calls of release_wait() return at once.
    released_ = true;
  }
  released_cv_.notify_all();
}

void TestServer::release_wait() {
  std::unique_lock lock(mutex_);
  released_cv_.wait(lock, [this] { return released_; });
}

} // namespace update_test
