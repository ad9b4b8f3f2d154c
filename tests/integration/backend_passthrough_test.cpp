// The console's routes that forward work to the backend, through the agent's local server and the
// fake backend. The AI helpers: the page's body goes to the backend's AI endpoint under the agent's
// token, the backend's answer comes back as it is (status, type, body) while it is still arriving,
// and a browser that leaves mid-answer makes the agent abandon the backend's request. The
// dictionary exchange: served to the backend's own token as well, outcomes turned into replies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connector/console/ai_proxy.hpp"
#include "connector/console/sessions.hpp"
#include "connector/console/web_server.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/runtime.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/local_console.hpp"
#include "tests/support/test_env.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeReply;
using testing::HttpRequestOnce;
using testing::LogCapture;
using testing::RawHttpConnection;
using testing::RawResponse;

// These two are the routes a page calls on the console; the next two are the paths the backend
// must see for them, which differ by the extra "connector" segment.
constexpr const char* kImprove = "/api/ai/improve-description";
constexpr const char* kGenerate = "/api/ai/generate-code";
constexpr const char* kBackendImprove = "/api/connector/ai/improve-description";
constexpr const char* kBackendGenerate = "/api/connector/ai/generate-code";

// An environment's SetUp runs before the first test, so the short limits are in place before a
// fixture starts a server that reads them.
class TimingsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
  }
};
// The initialiser registers the environment before main runs the tests. Googletest takes ownership
// of the object, so it must not be deleted here; the variable exists just to make the call happen.
const auto* const kTimings = ::testing::AddGlobalTestEnvironment(new TimingsEnv);

// Gives each test a fake backend, a signed-in identity with a matching session cookie, and a
// running console server. Tests change the identity or the backend URL while the server runs, so
// they rely on it picking up the current values per request.
class Passthrough : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the URL and the identity are set, since in the other order it could
    // discard them.
    core::resetConfigForTests();
    core::setBackendURL(backend_.BaseUrl());
    SignIn("jwt-session-secret", "bc_connector-secret");
    auto server = testing::StartLocalConsole();
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use server_
    // without checking it for null.
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }

  // Replaces the whole identity and then takes a new console cookie. The cookie is issued even
  // when session_token is empty, so a refusal after such a call comes from the missing session
  // token and not from a missing cookie.
  void SignIn(const std::string& session_token, const std::string& connector_token) {
    core::ConnectorConfig id;
    id.AuthToken = session_token;
    id.ConnectorToken = connector_token;
    id.ConnectorID = "connector-g1";
    id.GroupID = "g1";
    core::resetIdentityForTests(id);
    cookie_ = "connector_session=" + console::consoleSessions().Issue();
  }

  // Sends one request with the current cookie added to the given headers. A request that gets no
  // response is recorded as a non-fatal failure and yields an empty RawResponse, so callers can
  // read the result without a check; ASSERT_TRUE cannot be used here because it needs a function
  // returning void.
  RawResponse Post(const std::string& path, const std::string& body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Cookie", cookie_);
    auto r = HttpRequestOnce(server_->Port(), "POST", path, headers, body);
    EXPECT_TRUE(r.has_value()) << path;
    return r.value_or(RawResponse{});
  }

  // Members are destroyed in reverse order, so server_, declared last, goes away before the
  // backend it talks to.
  FakeBackend backend_;
  std::string cookie_;
  std::unique_ptr<console::WebServer> server_;
};

// Checks both directions of the relay for successes, errors, an untyped answer and a streamed one:
// what the page gets back, and what the backend was sent.
TEST_F(Passthrough, RelaysTheBackendsAnswerAsItIs) {
  struct Case {
    const char* name;
    const char* route;
    const char* backend_path;
    FakeReply reply;
    std::string type;  // the Content-Type the page gets
  };
  const std::vector<Case> cases = {
      {"improved", kImprove, kBackendImprove, {200, R"({"improved_description":"Lista os pedidos"})"}, "application/json"},
      {"refused", kGenerate, kBackendGenerate,
       {422, R"({"error":"prompt vazio"})", {{"Content-Type", "application/problem+json"}}}, "application/problem+json"},
      {"untyped", kImprove, kBackendImprove, {200, "<p>sem tipo</p>", {}, 0ms, false, {}, {}, 0ms, true}, ""},
      {"server_error", kGenerate, kBackendGenerate,
       {500, "falhou", {{"Content-Type", "text/plain; charset=utf-8"}}}, "text/plain; charset=utf-8"},
      {"streamed", kGenerate, kBackendGenerate,
       {200, "", {{"Content-Type", "text/event-stream"}}, 0ms, false, {}, {"data: a\n\n", "data: b\n\n"}, 1ms},
       "text/event-stream"},
  };
  // The pages' bodies are passed on byte for byte, whatever they hold.
  const std::string page_body = "{\"description\": \"pedidos\",  \"type\": \"query_function\", \"x\": [1, 2.50]}  ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes repeat between cases, so the log is emptied for the count of one below to mean this
    // case's request.
    backend_.ClearRequests();
    backend_.Reply("POST", c.backend_path, c.reply);
    // The page sends its own type, token and extra header, besides the cookie that Post adds, so
    // that the checks below can show none of them reaches the backend.
    RawResponse r = Post(c.route, page_body,
                         {{"Content-Type", "text/plain"}, {"X-Page", "1"}, {"Authorization", "Bearer page-token"}});
    EXPECT_EQ(r.status, c.reply.status);
    // Presence is checked apart from the value because the untyped case expects an empty
    // Content-Type, which a comparison alone might not tell from a missing header.
    ASSERT_TRUE(r.HasHeader("Content-Type"));
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    // A reply carries either a body or chunks. For the streamed case the body is empty and the two
    // chunks join to "data: a\n\ndata: b\n\n", so a lost or reordered piece would show.
    std::string expected = c.reply.body;
    for (const auto& piece : c.reply.chunks) expected += piece;
    EXPECT_EQ(r.body, expected);

    ASSERT_EQ(backend_.Requests().size(), 1u);
    const auto sent = backend_.Requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.backend_path);
    EXPECT_EQ(sent.body, page_body);
    EXPECT_EQ(sent.Header("Content-Type"), "application/json");
    // The backend call carries the connector token, neither the session token set in SetUp nor the
    // page's own bearer token.
    EXPECT_EQ(sent.Header("Authorization"), "Bearer bc_connector-secret");
    EXPECT_EQ(sent.Header("X-Page"), "");
    EXPECT_EQ(sent.Header("Cookie"), "");
  }
}

TEST_F(Passthrough, ABackendOutOfReachGives502) {
  struct Case {
    const char* name;
    const char* route;
    const char* backend_path;
    bool reachable;
    std::chrono::milliseconds head_delay;  // before the backend's reply head
    int status;
    std::string text_start;
  };
  // Nothing listens on this port, so the connection is refused at once. The address is kept
  // because the expected error text quotes the full URL.
  const std::string down = fmt::format("http://127.0.0.1:{}", testing::UnusedLoopbackPort());
  const std::vector<Case> cases = {
      {"refused", kImprove, kBackendImprove, false, 0ms, 502,
       "Erro ao chamar backend: Post \"" + down + kBackendImprove + "\": "},
      {"refused_generate", kGenerate, kBackendGenerate, false, 0ms, 502,
       "Erro ao chamar backend: Post \"" + down + kBackendGenerate + "\": "},
      // improve-description waits at most its own limit for the reply head; generate-code longer.
      {"improve_too_slow", kImprove, kBackendImprove, true, 1'500ms, 502, "Erro ao chamar backend: Post \""},
      {"generate_slow_but_in_time", kGenerate, kBackendGenerate, true, 1'500ms, 200, "{}"},
  };
  // The delayed cases make sense only while 1'500 ms lies between the two limits, with ForTests
  // 1'000 and 2'000 ms. Checking it first makes a changed limit fail here and not as a puzzling
  // status.
  ASSERT_LT(timings().ai_improve_description_timeout, 1'500ms);
  ASSERT_GT(timings().ai_generate_code_timeout, 1'500ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::setBackendURL(c.reachable ? backend_.BaseUrl() : down);
    backend_.Reply("POST", c.backend_path, {200, "{}", {}, c.head_delay});
    // Created before the request and once per case, so the lines checked below belong to this
    // case.
    LogCapture logs;
    RawResponse r = Post(c.route, "{}");
    EXPECT_EQ(r.status, c.status);
    // Only the start is compared, because the text after the last colon is the network error,
    // whose wording can vary by system.
    EXPECT_TRUE(r.body.starts_with(c.text_start)) << r.body;
    if (c.status == 502) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      // Converting one side to std::string compares the text; two const char* would compare
      // addresses.
      const std::string name = c.route == std::string(kImprove) ? "improve-description" : "generate-code";
      EXPECT_TRUE(logs.Contains("❌ " + name + " proxy error: ")) << name;
    }
    // The search text leaves out the "bc_" prefix, so it finds the token with or without it. The
    // successful case is checked too.
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("connector-secret"), std::string::npos) << line;
  }
}

// Uses fifty pieces with a 100 ms pause, about five seconds of answer, so there is ample time to
// see the first piece and leave before the last.
TEST_F(Passthrough, PassesTheAnswerOnWhileItArrivesAndDropsItWhenTheBrowserLeaves) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 50; ++i) pieces.push_back(fmt::format("{{\"piece\":{}}}\n", i));
  backend_.Reply("POST", kBackendGenerate, {200, "", {}, 0ms, false, {}, pieces, 100ms});

  // A raw connection is needed to read part of a reply and then close in the middle of it, which a
  // helper returning a whole response cannot do.
  auto browser = RawHttpConnection::Connect(server_->Port());
  ASSERT_TRUE(browser);
  const std::string body = R"({"prompt":"liste os pedidos"})";
  ASSERT_TRUE(browser->Send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\n"
                                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                        kGenerate, cookie_, body.size(), body)));
  // The first piece reaches the browser while the backend is still writing the rest.
  std::string seen;
  // Reads are accumulated because a piece, or the reply's head, may arrive split over several of
  // them.
  ASSERT_TRUE(testing::WaitFor([&] {
    seen += browser->ReadSome(1 << 16, 50ms);
    return seen.find("{\"piece\":0}") != std::string::npos;
  })) << seen;
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200 OK\r\n")) << seen;
  // With no stream completed yet, the piece just seen must have been relayed as it arrived and not
  // after the whole answer was collected.
  EXPECT_EQ(backend_.StreamsCompleted(), 0u);

  // The browser goes away: the agent abandons the backend's request long before its end.
  browser.reset();
  // The agent notices the closed browser some time later, hence the wait. The count of completed
  // streams is checked again afterwards to show that the backend's answer was cut short and did
  // not simply finish.
  EXPECT_TRUE(backend_.WaitForStreamsAbandoned(1, 3s));
  EXPECT_EQ(backend_.StreamsCompleted(), 0u);
}

// Goes through three refusals in turn: a foreign origin, no session token, and no token at all,
// each with its own status.
TEST_F(Passthrough, OnlyASignedInBrowserOfThisConsoleWithABackendTokenIsServed) {
  backend_.Reply("POST", kBackendImprove, {200, "{}"});
  // The cookie is valid in both requests, so the Origin header alone decides between 403 and 200.
  // The accepted origin names the loopback host without the server's port.
  EXPECT_EQ(Post(kImprove, "{}", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(Post(kImprove, "{}", {{"Origin", "http://127.0.0.1"}}).status, 200);

  // A connector token alone serves no console session: the browser is sent to sign in.
  SignIn("", "bc_connector-secret");
  for (const char* route : {kImprove, kGenerate}) {
    RawResponse r = Post(route, "{}");
    EXPECT_EQ(r.status, 302) << route;
    EXPECT_EQ(r.Header("Location"), "/") << route;
  }

  // Without any backend token each helper says so in its own words, before anything is sent.
  core::resetIdentityForTests({});
  // Drops the request that was served above, so that the final check for an empty list covers just
  // the handler calls below.
  backend_.ClearRequests();
  struct Case {
    console::StreamHandler handler;
    const char* text;
  };
  const Case cases[] = {
      {console::improveDescriptionProxyHandler,
       "Token de autenticação não disponível. Faça login no connector primeiro.\n"},
      {console::generateCodeProxyHandler, "Token de autenticação não disponível\n"},
  };
  for (const Case& c : cases) {
    console::HttpRequest req;
    req.method = "POST";
    req.body = "{}";
    // The handler is called directly because through the server a missing session token already
    // leads to the 302 seen above, and the handler's own 401 would never be reached.
    console::HttpResponse r = console::Handler::Stream(c.handler).Call(req);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, c.text);
  }
  EXPECT_TRUE(backend_.Requests().empty());
}

// Covers the two access rules side by side: with no session token, the dictionary routes accept
// the connector token as a bearer, while the AI helpers still redirect to sign-in.
TEST_F(Passthrough, DictionaryExchangeServesTheConnectorTokenButTheAIHelpersNeedASession) {
  SignIn("", "bc_connector-secret");
  // These requests go through HttpRequestOnce and not Post, which would add a session cookie and
  // blur which credential was accepted.
  const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer bc_connector-secret"}};
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    std::optional<FakeReply> backend_list;  // the backend's answer to the list, when asked
    int status;
    std::string reply;
  };
  // Unlike the AI answers, the list is re-encoded: keys sent as version, id, n come back as id, n,
  // version, with a newline added. The two publish cases show the order of checks: "{" fails as
  // JSON with 400, while "{}" parses and fails at the dictionary lookup with 500. The sync reply
  // reports that the work has started, not its outcome.
  const std::vector<Case> cases = {
      {"list_refused", "GET", "/api/data-dictionary/backend/list", "", FakeReply{403, "forbidden"}, 500,
       "erro do backend: forbidden (status: 403)\n"},
      {"list", "GET", "/api/data-dictionary/backend/list", "", FakeReply{200, R"([{"version":2,"id":"b1","n":1.5}])"},
       200, "[{\"id\":\"b1\",\"n\":1.5,\"version\":2}]\n"},
      {"list_null", "GET", "/api/data-dictionary/backend/list", "", FakeReply{200, "null"}, 200, "null\n"},
      {"publish_malformed", "POST", "/api/data-dictionary/d1/publish", "{", std::nullopt, 400,
       "unexpected end of JSON input\n"},
      {"publish_unknown", "POST", "/api/data-dictionary/d1/publish", "{}", std::nullopt, 500,
       "erro ao carregar dicionário: dicionário d1 não encontrado em memória - será carregado do backend\n"},
      {"import_wrong_type", "POST", "/api/data-dictionary/backend/import", R"({"backend_dict_id": 7})", std::nullopt,
       400, "json: cannot unmarshal number into Go struct field ImportRequest.backend_dict_id of type string\n"},
      {"sync", "POST", "/api/data-dictionary/sync", "", std::nullopt, 200,
       "{\"message\":\"Sincronização iniciada. Verifique os logs para acompanhar o progresso.\",\"success\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without a list answer leave the fake backend as the earlier ones set it.
    if (c.backend_list) backend_.Reply("GET", "/api/connector/dictionaries", *c.backend_list);
    auto r = HttpRequestOnce(server_->Port(), c.method, c.path, bearer, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
    // Without the agent's token or a session nothing is served.
    auto anonymous = HttpRequestOnce(server_->Port(), c.method, c.path, {}, c.body);
    // The same request without the bearer header must fail, which shows that the header is what
    // let the first one through.
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401);
  }
  // The AI helpers belong to the console's signed-in browsers only.
  for (const char* route : {kImprove, kGenerate}) {
    // The bearer token is the one the dictionary routes have just accepted, so the 302 here comes
    // from the route's own rule and not from a bad token.
    auto r = HttpRequestOnce(server_->Port(), "POST", route, bearer, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302) << route;
  }
  // Filtered by path because the backend has already received the dictionary list calls; the
  // redirect must happen before anything is forwarded to the AI endpoints.
  EXPECT_TRUE(backend_.Requests("POST", kBackendImprove).empty());
  EXPECT_TRUE(backend_.Requests("POST", kBackendGenerate).empty());
}

}  // namespace
}  // namespace connector
