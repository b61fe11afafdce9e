/*
 * Runs update checks against HTTP servers started by the tests themselves, then examines both the
 * result and what reached the server. A test registers its handler, starts the server, and calls
 * fetch_latest with that server's settings, or the HTTP client directly. Handlers capture test
 * locals by reference, so a reply can be changed after the server has started. The request
 * counters separate a refusal made before contact from one made after a reply. The OpenSSL macro
 * has to be defined before httplib.h is included, because the header decides by it whether its TLS
 * classes exist.
 */
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/fixture.hpp"
#include "support/replies.hpp"
#include "support/test_server.hpp"
#include "update/release/feed.hpp"
#include "update/release/http_client.hpp"

namespace {

using testing::HasSubstr;
using update::ReleasePlatform;
using update::feed::CheckResult;
using update::feed::Failure;
using update::feed::fetch_latest;
using update_test::TestServer;

class FeedTest : public update_test::UpdaterTest {};

constexpr const char* kLatest = "/api/products/tavrino/updates/latest";

// Gives a placeholder for the other alternatives instead of throwing as std::get would, so a fetch
// that unexpectedly succeeds shows up as a readable mismatch in the assertion.
std::string failure_text(const CheckResult& result) {
  const auto* f = std::get_if<Failure>(&result);
  return f ? f->message : std::string("<not a failure>");
}

TEST_F(FeedTest, GoodUpdateGivesItsRecordFromTheExactRequest) {
  TestServer server;
  // Captured by reference and filled in after start(), because the reply has to contain the
  // server's own base address.
  std::string body;
  server.get(kLatest, [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  server.start();
  body = update_test::reply_json(update_test::ReplyFields{}, server.base());
  const auto result = fetch_latest(server.settings(), "tavrino", "0.2.2", ReleasePlatform::Linux);
  ASSERT_TRUE(std::holds_alternative<update::Download>(result)) << failure_text(result);
  EXPECT_EQ(std::get<update::Download>(result).url, server.base() + "/downloads/tavrino/tavrino-0.3.0-linux-x64.AppImage");
  // Compares the whole request target, so a changed order of the query parameters fails here as
  // much as a wrong value does.
  EXPECT_EQ(server.last_target(), std::string(kLatest) + "?currentVersion=0.2.2&platform=linux-x64&arch=x86_64&channel=stable");
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(FeedTest, BodyLimitIsInclusive) {
  TestServer server;
  // The handler reads this on each request, so one server serves both the reply at the limit and
  // the one just over it.
  std::size_t length = 0;
  server.get(kLatest, [&](const httplib::Request&, httplib::Response& res) {
    std::string body = R"({"product":"tavrino","currentVersion":"0.2.2","latestVersion":"0.2.2","channel":"stable","updateAvailable":false})";
    // JSON permits whitespace after the value, so the padding changes the size of the reply and
    // nothing about its meaning.
    body.resize(length, ' ');
    res.set_content(body, "application/json");
  });
  server.start();
  length = update::feed::kReplyLimit;
  EXPECT_TRUE(std::holds_alternative<update::feed::NoUpdate>(
      fetch_latest(server.settings(), "tavrino", "0.2.2", ReleasePlatform::Linux)));
  // The same document one space longer must fail on size alone; the fetch above has shown that its
  // content is acceptable.
  length = update::feed::kReplyLimit + 1;
  EXPECT_EQ(failure_text(fetch_latest(server.settings(), "tavrino", "0.2.2", ReleasePlatform::Linux)),
            update::feed::kTooLarge);
}

TEST_F(FeedTest, RedirectIsNotFollowed) {
  // The redirect's destination is a working server, so its request count of zero at the end means
  // that the redirect was not followed, not that nobody was there to answer.
  TestServer target(TestServer::Scheme::Http);
  target.get(kLatest, [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  target.start();
  TestServer server;
  server.get(kLatest, [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target.base() + kLatest);
    res.set_content("moved", "text/plain");
  });
  server.start();
  EXPECT_EQ(failure_text(fetch_latest(server.settings(), "tavrino", "0.2.2", ReleasePlatform::Linux)),
            update::feed::kInconsistent);
  EXPECT_EQ(target.requests(), 0);
}

TEST_F(FeedTest, UnusableBasesContactNothing) {
  TestServer plain(TestServer::Scheme::Http);
  plain.get(kLatest, [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  plain.start();
  // Each row spoils one of the two bases and names the message expected for it: an empty base, one
  // without a scheme, one with a path, or a plain-http download base.
  struct Case {
    std::string service;
    std::string download;
    std::string_view expected;
  };
  // Well formed, so it passes as a base and leaves the other one to cause the failure. The rows
  // are refused on their bases, so nothing has to listen at this address.
  const std::string https = "https://127.0.0.1:9";
  const Case cases[] = {
      {"", https, update::kServiceBaseUnset},
      {"127.0.0.1", https, update::kServiceBaseUnset},
      {https + "/path", https, update::kServiceBaseUnset},
      {https, "", update::kDownloadBaseUnset},
      {https, plain.base(), update::kDownloadBaseUnset},
  };
  for (const auto& c : cases) {
    // Taken afresh for each row, so that one row's bases do not carry over into the next.
    auto settings = plain.settings();
    settings.service_base = c.service;
    settings.download_base = c.download;
    EXPECT_EQ(failure_text(fetch_latest(settings, "tavrino", "0.2.2", ReleasePlatform::Linux)), c.expected)
        << c.service << " " << c.download;
  }
  // A plain-http service base reaches the client, which refuses it.
  auto settings = plain.settings();
  // The service base stays the plain server's own. With a good download base the settings are
  // accepted, and the refusal comes from the client with the full address in its text.
  settings.download_base = https;
  EXPECT_EQ(failure_text(fetch_latest(settings, "tavrino", "0.2.2", ReleasePlatform::Linux)),
            "Only https:// addresses are used; " + plain.base() + kLatest +
                "?currentVersion=0.2.2&platform=linux-x64&arch=x86_64&channel=stable was not contacted.");
  // Covers every fetch above: neither the spoiled rows nor the plain-http service base led to a
  // request.
  EXPECT_EQ(plain.requests(), 0);
  EXPECT_EQ(update::UpdateSettings::from_build().service_base, "");
}

// Takes nothing; the client refuses before connecting.
struct Ignore final : update::release::HttpReceiver {
  bool head(const update::release::HttpHead&) override { return true; }
  bool body(std::span<const char>) override { return true; }
};

TEST_F(FeedTest, ClientRefusesPlainHttp) {
  TestServer plain(TestServer::Scheme::Http);
  plain.get(kLatest, [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  plain.start();
  auto client = update::release::http_client(plain.settings());
  ASSERT_TRUE(client);
  Ignore ignore;
  // Calls the client without fetch_latest, which shows that the refusal of plain http belongs to
  // the client and does not depend on the checks made on the settings.
  const auto sent = client->get(plain.base() + kLatest, std::chrono::milliseconds{1000}, ignore);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().failure, update::release::HttpFailure::Transport);
  EXPECT_THAT(sent.error().text, HasSubstr("http"));
  EXPECT_EQ(plain.requests(), 0);
}

TEST_F(FeedTest, TransportFailuresGiveTheClientsText) {
  TestServer server;
  server.get(kLatest, [&](const httplib::Request& req, httplib::Response& res) {
    // The version sent by the caller selects the reply, so one server can serve both halves of the
    // test: 0.0.404 gets status 404 and any other version an empty object.
    if (req.get_param_value("currentVersion") == "0.0.404") {
      res.status = 404;
      res.set_content("not here", "text/plain");
    } else {
      res.set_content("{}", "application/json");
    }
  });
  server.start();

  auto untrusted = server.settings();
  // The server's certificate does not chain to this other authority, so verification fails during
  // the TLS handshake.
  untrusted.trusted_roots = update_test::test_pki().other_ca_pem;
  EXPECT_THAT(failure_text(fetch_latest(untrusted, "tavrino", "0.2.2", ReleasePlatform::Linux)),
              HasSubstr("certificate"));
  // The handshake ends before any HTTP request is sent. This check has to stay ahead of the next
  // fetch, which does reach the handler.
  EXPECT_EQ(server.requests(), 0);

  EXPECT_THAT(failure_text(fetch_latest(server.settings(), "tavrino", "0.0.404", ReleasePlatform::Linux)),
              HasSubstr("HTTP status 404"));
}

// The server sends one byte and stalls until the fetch has returned, so only
// the client can end the transfer; the whole-request limit is the hang limit,
// so it is the read limit that does.
TEST_F(FeedTest, AStalledServerIsEndedByTheReadLimit) {
  TestServer server;
  server.get(kLatest, [&](const httplib::Request&, httplib::Response& res) {
    // A chunked reply needs no length in advance, so the client gets the headers and the first
    // byte and then has to wait for more.
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      sink.write("{", 1);
      server.release_wait();
      sink.done();
      return true;
    });
  });
  server.start();
  auto settings = server.settings();
  // Short enough to keep the test quick, and it reappears in the expected text as 300 ms.
  settings.read_timeout = std::chrono::milliseconds{300};
  const auto start = std::chrono::steady_clock::now();
  const auto text = failure_text(fetch_latest(settings, "tavrino", "0.2.2", ReleasePlatform::Linux));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Lets the handler leave release_wait. It comes after the elapsed time has been taken, so the
  // server cannot be what ended the transfer.
  server.release();
  EXPECT_THAT(text, HasSubstr("Timed out after 300 ms waiting for data from " + server.base() + kLatest));
  // Just a lower bound is checked, since a loaded machine may take longer than 300 ms but an
  // earlier return would mean that something else ended the fetch.
  EXPECT_GE(elapsed, settings.read_timeout);
}

} // namespace
