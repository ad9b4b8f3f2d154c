#include "connector/support/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::http {
namespace {

using connector::testing::FakeBackend;
using connector::testing::FakeReply;
using connector::testing::RecordedRequest;
using connector::testing::ScopedEnv;
using namespace std::chrono_literals;

// The proxy variables of the machine running the tests must not leak into these tests.
class NoProxyEnv {
 public:
  NoProxyEnv()
      : a_("HTTP_PROXY", std::nullopt), b_("http_proxy", std::nullopt), c_("HTTPS_PROXY", std::nullopt),
        d_("https_proxy", std::nullopt), e_("NO_PROXY", std::nullopt), f_("no_proxy", std::nullopt) {}

 private:
  ScopedEnv a_, b_, c_, d_, e_, f_;
};

// A loopback listener that answers one connection with fixed bytes and then holds it open until
// the client goes away: for replies that stall halfway.
class StallingServer {
 public:
  explicit StallingServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Serve() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    while (::recv(conn, buf, sizeof buf, 0) > 0) {
    }
    ::close(conn);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens there now
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------------------------
// Exchanges

TEST(HttpDo, StatusBodyAndHeadersRoundTrip) {
  NoProxyEnv env;
  FakeBackend backend;
  backend.Reply("POST", "/api/items", {201, R"({"ok":true})", {{"X-Reply", "yes"}, {"Set-Cookie", "a=1"}}});

  Request req;
  req.method = "POST";
  req.url = backend.BaseUrl() + "/api/items?x=1";
  req.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  req.body = R"({"name":"n"})";
  auto r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->status_text, "201 Created");
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->Header("x-reply"), "yes");
  EXPECT_EQ(r->Header("SET-COOKIE"), "a=1");
  EXPECT_EQ(r->Header("missing"), "");
  EXPECT_EQ(r->url, req.url);

  auto got = backend.Requests("POST", "/api/items");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "x=1");
  EXPECT_EQ(got[0].body, req.body);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("User-Agent"), "Go-http-client/1.1");
  EXPECT_EQ(got[0].Header("Expect"), "");
  bool saw_empty = false;
  for (const auto& [k, v] : got[0].headers) saw_empty = saw_empty || (k == "X-Empty" && v.empty());
  EXPECT_TRUE(saw_empty);
}

TEST(HttpDo, MethodsAndBodies) {
  NoProxyEnv env;
  FakeBackend backend;
  const struct {
    const char* method;
    std::string body;
    const char* want_length;  // Content-Length the server saw ("" for none)
  } cases[] = {
      {"GET", "", ""},
      {"GET", "query body", "10"},
      {"DELETE", "", ""},
      {"DELETE", "{\"id\":1}", "8"},
      {"POST", "", "0"},
      {"PUT", "x", "1"},
      {"PATCH", "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    backend.ClearRequests();
    backend.Reply(c.method, "/m", {200, "done"});
    auto r = Do({.method = c.method, .url = backend.BaseUrl() + "/m", .body = c.body});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->body, "done");
    auto got = backend.Requests(c.method, "/m");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].Header("Content-Length"), c.want_length);
    EXPECT_EQ(got[0].Header("Content-Type"), "");  // nothing the caller did not ask for
  }
}

TEST(HttpDo, HeadReturnsHeadersOnly) {
  NoProxyEnv env;
  FakeBackend backend;
  backend.Reply("HEAD", "/h", {204, "", {{"X-Info", "1"}}});
  auto r = Do({.method = "HEAD", .url = backend.BaseUrl() + "/h"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->Header("X-Info"), "1");
  EXPECT_TRUE(r->body.empty());
}

TEST(HttpDo, RefusesBadInputBeforeSending) {
  NoProxyEnv env;
  FakeBackend backend;
  const std::string url = backend.BaseUrl() + "/x";
  const struct {
    const char* name;
    Request req;
    std::string want;
  } cases[] = {
      {"cr_lf_in_value", {.method = "POST", .url = url, .headers = {{"X-A", "v\r\nX-Injected: 1"}}},
       "Post \"" + url + "\": net/http: invalid header field value for \"X-A\""},
      {"lf_in_value", {.url = url, .headers = {{"X-A", "v\nw"}}},
       "Get \"" + url + "\": net/http: invalid header field value for \"X-A\""},
      {"nul_in_value", {.url = url, .headers = {{"X-A", std::string("v\0w", 3)}}},
       "Get \"" + url + "\": net/http: invalid header field value for \"X-A\""},
      {"crlf_in_name", {.method = "DELETE", .url = url, .headers = {{"X-A\r\nHost", "v"}}},
       "Delete \"" + url + "\": net/http: invalid header field name \"X-A\\r\\nHost\""},
      {"colon_in_name", {.url = url, .headers = {{"X-A: b", "v"}}},
       "Get \"" + url + "\": net/http: invalid header field name \"X-A: b\""},
      {"empty_name", {.url = url, .headers = {{"", "v"}}}, "Get \"" + url + "\": net/http: invalid header field name \"\""},
      {"bad_method", {.method = "GET /x HTTP/1.1\r\n", .url = url},
       "net/http: invalid method \"GET /x HTTP/1.1\\r\\n\""},
      {"control_in_url", {.url = url + "\r\nHost: evil"},
       "parse \"" + url + "\\r\\nHost: evil\": net/url: invalid control character in URL"},
      {"other_scheme", {.url = "ftp://127.0.0.1/file"}, "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\""},
      {"no_scheme", {.method = "PATCH", .url = "example.com/path"},
       "Patch \"example.com/path\": unsupported protocol scheme \"\""},
      {"empty_url", {.url = ""}, "Get \"\": unsupported protocol scheme \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(r.error().Is(Errc::kInvalidInput));
  }
  EXPECT_TRUE(backend.Requests().empty());
}

TEST(HttpDo, ConnectionRefused) {
  NoProxyEnv env;
  const std::string url = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/x";
  auto r = Do({.method = "POST", .url = url, .body = "b", .timeout = 5s});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Errc::kUnavailable));
  const std::string prefix = "Post \"" + url + "\": ";
  EXPECT_EQ(r.error().Text().substr(0, prefix.size()), prefix);
  EXPECT_NE(r.error().Text().find("onnect"), std::string::npos) << r.error().Text();
}

TEST(HttpDo, TimeLimits) {
  NoProxyEnv env;
  FakeBackend backend;
  backend.Reply("POST", "/slow", {200, "late", {}, 10s});
  const std::string url = backend.BaseUrl() + "/slow";
  const auto started = std::chrono::steady_clock::now();
  auto r = Do({.method = "POST", .url = url, .timeout = 150ms});
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(r.error().Is(Errc::kTimeout));
  EXPECT_EQ(r.error().Text(),
            "Post \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  // Headers arrived, the body stalls.
  StallingServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
  auto partial = Do({.url = "http://127.0.0.1:" + std::to_string(stalling.port()) + "/", .timeout = 150ms});
  ASSERT_FALSE(partial.ok());
  EXPECT_TRUE(partial.error().Is(Errc::kTimeout));
  EXPECT_EQ(partial.error().Text(), "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
}

TEST(HttpDo, TimeLimitCoversTheWholeRedirectChain) {
  NoProxyEnv env;
  FakeBackend backend;
  // Each hop alone fits in the limit; together they do not.
  for (const char* hop : {"/a", "/b", "/c", "/d"}) {
    const std::string next = std::string("/") + static_cast<char>(hop[1] + 1);
    backend.Reply("GET", hop, {302, "", {{"Location", next}}, 80ms});
  }
  auto r = Do({.url = backend.BaseUrl() + "/a", .timeout = 200ms});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Errc::kTimeout)) << r.error().Text();
  EXPECT_EQ(r.error().Text().substr(0, 4), "Get ");
}

TEST(HttpDo, BodyLimit) {
  NoProxyEnv env;
  FakeBackend backend;
  backend.Reply("GET", "/big", {200, std::string(5000, 'x')});
  auto over = Do({.url = backend.BaseUrl() + "/big", .max_body_bytes = 4999});
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().Text().find("larger than 4999 bytes"), std::string::npos) << over.error().Text();
  auto fits = Do({.url = backend.BaseUrl() + "/big", .max_body_bytes = 5000});
  ASSERT_TRUE(fits.ok()) << fits.error().Text();
  EXPECT_EQ(fits->body.size(), 5000u);
}

// ---------------------------------------------------------------------------------------------
// Relaying a reply as it arrives

TEST(HttpDo, RelaysTheFinalReplyOfAnyStatusToTheSink) {
  NoProxyEnv env;
  FakeBackend backend;
  backend.Reply("POST", "/moved", {307, "", {{"Location", "/answer"}}});
  backend.Reply("POST", "/answer", {422, "", {{"Content-Type", "text/plain"}}, 0ms, false, {}, {"um ", "dois"}, 1ms});
  backend.Reply("POST", "/plain", {200, "todo"});
  const struct {
    const char* path;
    bool any_status;
    long status;
    std::string sunk;  // what reached the sink
    std::string kept;  // what stayed in Response::body
  } cases[] = {
      {"/moved", true, 422, "um dois", ""},  // the redirect's own reply is not relayed
      {"/moved", false, 422, "", "um dois"},
      {"/plain", false, 200, "todo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.any_status ? " any" : " 2xx"));
    std::vector<std::string> events;
    Request req{.method = "POST", .url = backend.BaseUrl() + c.path, .body = "{}"};
    req.sink_any_status = c.any_status;
    req.reply_head = [&](long status, const Headers&) -> Result<void> {
      events.push_back("head " + std::to_string(status));
      return Ok();
    };
    std::string sunk;
    req.body_sink = [&](std::string_view piece) -> Result<void> {
      if (piece.empty()) events.push_back("start");
      sunk += piece;
      return Ok();
    };
    auto r = Do(req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(sunk, c.sunk);
    EXPECT_EQ(r->body, c.kept);
    if (!c.sunk.empty()) EXPECT_EQ(events, (std::vector<std::string>{"head " + std::to_string(c.status), "start"}));
  }
}

TEST(HttpDo, ACancelledCallIsAbandonedAtOnce) {
  NoProxyEnv env;
  FakeBackend backend;
  std::vector<std::string> pieces(100, "pedaço\n");
  backend.Reply("GET", "/slow", {200, "", {}, 0ms, false, {}, pieces, 100ms});
  backend.Reply("GET", "/silent", {200, "{}", {}, 10s});

  // Cancelled while the body trickles in: the server sees its client go.
  std::atomic<int> received{0};
  Request req{.url = backend.BaseUrl() + "/slow"};
  req.body_sink = [&](std::string_view piece) -> Result<void> {
    if (!piece.empty()) ++received;
    return Ok();
  };
  req.cancelled = [&] { return received.load() >= 2; };
  auto r = Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Errc::kCancelled));
  EXPECT_EQ(r.error().Text(), "Get \"" + backend.BaseUrl() + "/slow\": context canceled");
  EXPECT_TRUE(backend.WaitForStreamsAbandoned(1, 5s));
  EXPECT_EQ(backend.StreamsCompleted(), 0u);

  // Cancelled while nothing moves at all (no reply head yet).
  std::atomic<bool> stop{false};
  std::thread later([&] {
    ASSERT_TRUE(backend.WaitForRequests("GET", "/silent", 1));
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto silent = Do({.url = backend.BaseUrl() + "/silent", .cancelled = [&] { return stop.load(); }});
  later.join();
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().Is(Errc::kCancelled)) << silent.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // A call that is never cancelled goes on as before on the same thread's connection.
  backend.Reply("GET", "/after", {200, "ok"});
  auto after = Do({.url = backend.BaseUrl() + "/after"});
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(after->body, "ok");
}

// ---------------------------------------------------------------------------------------------
// Redirects

TEST(HttpDo, RedirectMethodAndBody) {
  NoProxyEnv env;
  FakeBackend backend;
  const struct {
    int status;
    const char* method;
    const char* want_method;
    bool want_body;
  } cases[] = {
      {301, "POST", "GET", false}, {302, "PUT", "GET", false},   {303, "POST", "GET", false},
      {303, "HEAD", "HEAD", false}, {302, "GET", "GET", false},  {307, "POST", "POST", true},
      {308, "PUT", "PUT", true},    {307, "DELETE", "DELETE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    backend.ClearRequests();
    backend.Reply(c.method, "/from", {c.status, "", {{"Location", "/to?after=1"}}});
    backend.Reply(c.want_method, "/to", {200, "landed"});
    auto r = Do({.method = c.method, .url = backend.BaseUrl() + "/from", .body = "payload"});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->url, backend.BaseUrl() + "/to?after=1");
    auto got = backend.Requests(c.want_method, "/to");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].query, "after=1");
    EXPECT_EQ(got[0].body, c.want_body ? "payload" : "");
    EXPECT_EQ(got[0].Header("Referer"), backend.BaseUrl() + "/from");
  }
}

TEST(HttpDo, CredentialsStayWithTheFirstHostAndItsSubdomains) {
  NoProxyEnv env;
  FakeBackend backend;
  const std::string port = std::to_string(backend.Port());
  auto at = [&port](const char* host) { return std::string("http://") + host + ":" + port; };
  backend.Reply("GET", "/same", {302, "", {{"Location", "/landed"}}});
  backend.Reply("GET", "/to-localhost", {302, "", {{"Location", at("localhost") + "/landed"}}});
  backend.Reply("GET", "/to-sub", {302, "", {{"Location", at("api.localhost") + "/landed"}}});
  backend.Reply("GET", "/landed", {200, "ok"});
  const Headers headers = {{"Authorization", "Bearer secret"},
                           {"Cookie", "s=1"},
                           {"Proxy-Authorization", "Basic x"},
                           {"X-Api-Key", "k"},
                           {"X-Custom", "kept"}};

  const struct {
    const char* name;
    std::string url;
    bool credentials_kept;
  } cases[] = {
      {"same host", at("127.0.0.1") + "/same", true},
      {"another host", at("127.0.0.1") + "/to-localhost", false},
      {"a subdomain", at("localhost") + "/to-sub", true},
      {"the parent domain", at("api.localhost") + "/to-localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.ClearRequests();
    auto r = Do({.url = c.url, .headers = headers, .credential_headers = {"x-api-key"}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto got = backend.Requests("GET", "/landed");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("X-Custom"), "kept");
    EXPECT_EQ(got[0].Header("Authorization"), c.credentials_kept ? "Bearer secret" : "");
    EXPECT_EQ(got[0].Header("Cookie"), c.credentials_kept ? "s=1" : "");
    EXPECT_EQ(got[0].Header("Proxy-Authorization"), c.credentials_kept ? "Basic x" : "");
    EXPECT_EQ(got[0].Header("X-Api-Key"), c.credentials_kept ? "k" : "");
  }
}

TEST(HttpDo, RedirectLimitsAndOddReplies) {
  NoProxyEnv env;
  FakeBackend backend;
  auto loop = [](const RecordedRequest& rec) {
    const int n = rec.query.empty() ? 0 : std::stoi(rec.query.substr(2));
    return FakeReply{302, "", {{"Location", "/loop?n=" + std::to_string(n + 1)}}};
  };
  backend.Handle("GET", "/loop", loop);
  backend.Handle("POST", "/loop", loop);
  auto r = Do({.url = backend.BaseUrl() + "/loop"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Get \"/loop?n=10\": stopped after 10 redirects");
  EXPECT_EQ(backend.Requests("GET", "/loop").size(), 10u);

  backend.ClearRequests();
  auto short_chain = Do({.method = "POST", .url = backend.BaseUrl() + "/loop", .max_redirects = 3});
  ASSERT_FALSE(short_chain.ok());
  EXPECT_EQ(short_chain.error().Text(), "Post \"/loop?n=3\": stopped after 3 redirects");
  EXPECT_EQ(backend.Requests("POST", "/loop").size(), 1u);  // then GET after the 302
  EXPECT_EQ(backend.Requests("GET", "/loop").size(), 2u);

  // Not following: the redirect itself is the reply.
  auto raw = Do({.url = backend.BaseUrl() + "/loop", .max_redirects = -1});
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->Header("Location"), "/loop?n=1");

  // A redirect status without Location is an ordinary reply.
  backend.Reply("GET", "/nowhere", {302, "no location"});
  auto bare = Do({.url = backend.BaseUrl() + "/nowhere"});
  ASSERT_TRUE(bare.ok()) << bare.error().Text();
  EXPECT_EQ(bare->status, 302);
  EXPECT_EQ(bare->body, "no location");

  // A redirect to a scheme we do not speak.
  backend.Reply("GET", "/ftp", {301, "", {{"Location", "ftp://127.0.0.1/x"}}});
  auto ftp = Do({.url = backend.BaseUrl() + "/ftp"});
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().Text(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpDo, CallerGuardsOnAddressesAndRedirects) {
  NoProxyEnv env;
  FakeBackend backend;
  backend.Reply("GET", "/file", {200, "content"});
  const std::string url = backend.BaseUrl() + "/file";

  std::vector<std::string> seen;
  auto allow = [&](const std::string& ip) -> Result<void> {
    seen.push_back(ip);
    return Ok();
  };
  auto ok = Do({.url = url, .check_address = allow});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "127.0.0.1");
  // Every call opens (and checks) its own connection.
  seen.clear();
  ASSERT_TRUE(Do({.url = url, .check_address = allow}).ok());
  EXPECT_EQ(seen.size(), 1u);

  auto refuse = [](const std::string& ip) -> Result<void> {
    return Error::Make(Errc::kInvalidInput, "destino bloqueado (IP reservado/interno): " + ip);
  };
  backend.ClearRequests();
  auto blocked = Do({.url = url, .check_address = refuse});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Text(), "Get \"" + url + "\": destino bloqueado (IP reservado/interno): 127.0.0.1");
  EXPECT_TRUE(blocked.error().Is(Errc::kInvalidInput));
  EXPECT_TRUE(backend.Requests().empty());

  // A redirect rule of the caller's: four redirects followed, the fifth refused.
  backend.Handle("GET", "/hop", [](const RecordedRequest& rec) {
    const int n = rec.query.empty() ? 0 : std::stoi(rec.query.substr(2));
    return FakeReply{302, "", {{"Location", "/hop?n=" + std::to_string(n + 1)}}};
  });
  std::vector<std::pair<std::string, int>> asked;
  auto rule = [&](const std::string& next, int requests) -> Result<void> {
    asked.emplace_back(next, requests);
    if (requests >= 5) return Error::Make("muitos redirects");
    return Ok();
  };
  auto chain = Do({.url = backend.BaseUrl() + "/hop", .check_redirect = rule});
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().Text(), "Get \"/hop?n=5\": muitos redirects");
  EXPECT_EQ(backend.Requests("GET", "/hop").size(), 5u);
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0], std::make_pair(backend.BaseUrl() + "/hop?n=1", 1));
}

TEST(HttpDo, PasswordsInUrlsStayOutOfErrors) {
  NoProxyEnv env;
  const std::string port = std::to_string(UnusedPort());
  auto r = Do({.url = "http://alice:s3cret@127.0.0.1:" + port + "/x", .timeout = 5s});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().rfind("Get \"http://alice:***@127.0.0.1:" + port + "/x\": ", 0), 0u) << r.error().Text();
  // Addresses refused before any connection, which do not parse as URLs.
  for (const std::string& url : std::vector<std::string>{"http://alice:s3cret@127.0.0.1:" + port + "/a b", "http://alice:s3cret@127.0.0.1/\x01"}) {
    SCOPED_TRACE(url);
    r = Do({.url = url, .timeout = 5s});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find("alice:***@127.0.0.1"), std::string::npos) << r.error().Text();
  }
}

TEST(HttpMaskUrlPassword, ReplacesThePasswordWhetherOrNotTheTextParses) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/x", "https://h/x"},
      {"https://alice@h/x", "https://alice@h/x"},
      {"https://alice:s3cret@h:8080/x?q=1", "https://alice:***@h:8080/x?q=1"},
      {"https://alice:s3cret@h/a b/{id}", "https://alice:***@h/a b/{id}"},
      {"https://alice:s3:cr@t@h/a b", "https://alice:***@h/a b"},
      {"https://h/a b/x:y@z", "https://h/a b/x:y@z"},
      {"h/a b:c@d", "h/a b:c@d"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(MaskUrlPassword(url), want) << url;
}

// ---------------------------------------------------------------------------------------------
// Proxies

struct ProxyCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string url;
  std::string want;
};

class ProxyForUrlTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForUrlTest, ChoosesFromTheEnvironment) {
  NoProxyEnv clean;
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& [k, v] : GetParam().env) set.push_back(std::make_unique<ScopedEnv>(k, v));
  EXPECT_EQ(ProxyForUrl(GetParam().url), GetParam().want);
}

const std::vector<std::pair<std::string, std::string>> kBoth = {{"HTTP_PROXY", "http://p:3128"},
                                                                {"HTTPS_PROXY", "http://sp:3129"}};
std::vector<std::pair<std::string, std::string>> BothWithNoProxy(const std::string& no_proxy) {
  auto env = kBoth;
  env.emplace_back("NO_PROXY", no_proxy);
  return env;
}

INSTANTIATE_TEST_SUITE_P(
    Http, ProxyForUrlTest,
    ::testing::Values(
        ProxyCase{"nothing_set", {}, "https://api.example.com/x", ""},
        ProxyCase{"https_uses_https_proxy", kBoth, "https://api.example.com/x", "http://sp:3129"},
        ProxyCase{"http_uses_http_proxy", kBoth, "http://api.example.com/x", "http://p:3128"},
        ProxyCase{"http_only_set", {{"HTTP_PROXY", "http://p:3128"}}, "https://api.example.com/", ""},
        ProxyCase{"lower_case_names", {{"https_proxy", "http://low:1"}}, "https://a.example.com/", "http://low:1"},
        ProxyCase{"upper_case_wins", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
                  "https://a.example.com/", "http://up:1"},
        ProxyCase{"scheme_added", {{"HTTP_PROXY", "proxy.local:8080"}}, "http://a.example.com/",
                  "http://proxy.local:8080"},
        ProxyCase{"socks_kept", {{"HTTPS_PROXY", "socks5://s:1080"}}, "https://a.example.com/", "socks5://s:1080"},
        ProxyCase{"localhost_never", kBoth, "http://localhost:8081/x", ""},
        ProxyCase{"loopback_v4_never", kBoth, "http://127.3.2.1/x", ""},
        ProxyCase{"loopback_v6_never", kBoth, "http://[::1]:8080/x", ""},
        ProxyCase{"other_ip_proxied", kBoth, "http://10.1.2.3/x", "http://p:3128"},
        ProxyCase{"no_proxy_star", BothWithNoProxy("*"), "https://api.example.com/", ""},
        ProxyCase{"no_proxy_exact_host", BothWithNoProxy("api.example.com"), "https://api.example.com/", ""},
        ProxyCase{"no_proxy_domain_covers_sub", BothWithNoProxy("example.com"), "https://api.example.com/", ""},
        ProxyCase{"no_proxy_suffix_is_not_a_domain", BothWithNoProxy("example.com"), "https://notexample.com/",
                  "http://sp:3129"},
        ProxyCase{"no_proxy_dot_domain_skips_itself", BothWithNoProxy(".example.com"), "https://example.com/",
                  "http://sp:3129"},
        ProxyCase{"no_proxy_dot_domain_covers_sub", BothWithNoProxy(".example.com"), "https://a.example.com/", ""},
        ProxyCase{"no_proxy_star_dot_domain", BothWithNoProxy("*.example.com"), "https://a.b.example.com/", ""},
        ProxyCase{"no_proxy_list_with_blanks", BothWithNoProxy(" foo.org , API.Example.com "),
                  "https://api.example.com/", ""},
        ProxyCase{"no_proxy_host_port_match", BothWithNoProxy("api.example.com:8443"), "https://api.example.com:8443/",
                  ""},
        ProxyCase{"no_proxy_host_port_other_port", BothWithNoProxy("api.example.com:8443"), "https://api.example.com/",
                  "http://sp:3129"},
        ProxyCase{"no_proxy_default_port", BothWithNoProxy("api.example.com:443"), "https://api.example.com/", ""},
        ProxyCase{"no_proxy_ip", BothWithNoProxy("10.1.2.3"), "http://10.1.2.3:8080/", ""},
        ProxyCase{"no_proxy_ip_port", BothWithNoProxy("10.1.2.3:80"), "http://10.1.2.3:8080/", "http://p:3128"},
        ProxyCase{"no_proxy_cidr", BothWithNoProxy("10.0.0.0/8"), "http://10.200.0.1/", ""},
        ProxyCase{"no_proxy_cidr_outside", BothWithNoProxy("10.0.0.0/8"), "http://11.0.0.1/", "http://p:3128"},
        ProxyCase{"no_proxy_cidr_v6", BothWithNoProxy("fd00::/8"), "http://[fd12::1]/", ""},
        ProxyCase{"no_proxy_cidr_leaves_names", BothWithNoProxy("10.0.0.0/8"), "http://ten.example.com/",
                  "http://p:3128"},
        ProxyCase{"no_proxy_lower_case_name", {{"HTTPS_PROXY", "http://sp:1"}, {"no_proxy", "example.com"}},
                  "https://example.com/", ""},
        ProxyCase{"unparsable_url", kBoth, "::::", ""}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

TEST(HttpDo, GoesThroughTheProxyFromTheEnvironment) {
  NoProxyEnv clean;
  FakeBackend proxy;
  proxy.Handle("GET", "http://service.example.invalid/thing", [](const RecordedRequest&) {
    return FakeReply{200, "via proxy"};
  });
  ScopedEnv http_proxy("HTTP_PROXY", proxy.BaseUrl());
  auto r = Do({.url = "http://service.example.invalid/thing", .timeout = 5s});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "via proxy");
  auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "http://service.example.invalid/thing");

  // A caller may refuse the environment's proxy.
  auto no_env = Do({.url = "http://service.example.invalid/thing", .timeout = 5s, .use_env_proxy = false});
  ASSERT_FALSE(no_env.ok());
  EXPECT_EQ(proxy.Requests().size(), 1u);

  // NO_PROXY sends it direct (and the name does not resolve).
  ScopedEnv no_proxy("NO_PROXY", ".invalid");
  auto direct = Do({.url = "http://service.example.invalid/thing", .timeout = 5s});
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(direct.error().Is(Errc::kUnavailable));
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// TLS trust

TEST(HttpTls, ExtraCaIsTrustedOnTopOfTheSystemRoots) {
  NoProxyEnv env;
  connector::testing::TempDir dir;
  auto certs = connector::testing::MakeTestCerts(dir.path());
  ASSERT_TRUE(certs.has_value());
  FakeBackend backend({.tls = true, .cert_file = certs->server_cert, .key_file = certs->server_key});
  backend.Reply("GET", "/secure", {200, "trusted"});
  const std::string url = backend.BaseUrl() + "/secure";

  // Before the extra authority is known the server's certificate is refused. (Extras are
  // process-wide and append-only: this must come first in this test binary.)
  if (!HasExtraCas()) {
    auto refused = Do({.url = url, .timeout = 5s});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().Is(Errc::kUnavailable));
    EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos) << refused.error().Text();
  }

  EXPECT_EQ(AddExtraCaPem("no certificate here"), 0);
  const std::string pem = connector::testing::ReadFile(certs->ca_cert);
  EXPECT_EQ(AddExtraCaPem(pem + pem), 2);
  EXPECT_TRUE(HasExtraCas());

  auto r = Do({.url = url, .timeout = 5s});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "trusted");

  // The same trust for a context made elsewhere (the WebSocket client's).
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_TRUE(ctx);
  ApplyTlsTrust(ctx.get());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(ca);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  ASSERT_EQ(X509_STORE_CTX_init(verify.get(), store, ca.get(), nullptr), 1);
  EXPECT_EQ(X509_verify_cert(verify.get()), 1);  // the self-signed authority is now a trust anchor
}

}  // namespace
}  // namespace connector::http
