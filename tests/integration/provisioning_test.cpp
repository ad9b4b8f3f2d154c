// The local server's provisioning routes against the fake backend: sign-in and token activation
// bring an unconfigured agent on line, failures leave the identity as it was, console sessions
// guard the console, and the routes answer as the console and other origins expect.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "connector/console/http_server.hpp"
#include "connector/console/provisioning.hpp"
#include "connector/console/router.hpp"
#include "connector/console/sessions.hpp"
#include "connector/console/web_server.hpp"
#include "connector/core/backend_config_loader.hpp"
#include "connector/core/backend_link.hpp"
#include "connector/core/connect_sequence.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_refresh.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/runtime.hpp"
#include "connector/core/token_service.hpp"
#include "connector/support/loops.hpp"
#include "connector/support/tasks.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/test_env.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeReply;
using testing::HttpRequestOnce;
using testing::RawHttpConnection;
using testing::RawResponse;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

namespace bj = boost::json;

constexpr const char* kLoginReply =
    R"({"token":"jwt-new","connector_id":"ignored","group_id":"g1","group_name":"Group One",)"
    R"("user_email":"ana@example.com","user_name":"Ana"})";
constexpr const char* kValidReply =
    R"({"valid":true,"group_id":"g2","client_id":"c2","group_name":"Group Two","token_id":"t2","connector_name":"Shop"})";

bj::value parseBody(const RawResponse& r) {
  boost::system::error_code ec;
  bj::value v = bj::parse(r.body, ec);
  return ec ? bj::value() : v;
}

// The agent as the routes see it: identity in a temporary file, the fake backend as backend,
// the local server on a loopback port.
// Shrunk timings for the whole binary, set once before any server or task thread runs.
class TimingsEnv : public ::testing::Environment {
 public:
  void SetUp() override { SetTimings(Timings::ForTests()); }
};
const auto* const kTestTimings = ::testing::AddGlobalTestEnvironment(new TimingsEnv);

class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_file_ = dir_.File("data/connector_config.json");
    core::setIdentityFilePath(identity_file_);
    core::resetIdentityForTests();
    core::setCurrentConnectorID("");
    core::setCurrentGroupID("");
    core::setBackendURL(backend_.BaseUrl());
    core::clearFunctionsForTests();
    core::registerFunctions();
    console::consoleSessions().RevokeAll();
    console::setLoginPagePath(dir_.File("login_ui.html"));
    // The connect sequence's steps, as start-up wires them.
    core::ConnectSteps steps;
    steps.loadConfig = core::loadConfigFromBackend;
    steps.registerAll = core::registerAllFunctions;
    steps.startRefreshLoop = core::startConfigRefreshLoop;
    steps.startRenewalLoop = [] { StartTask(core::tokenRenewalLoop, "token renewal"); };
    core::setConnectSteps(steps);
    backend_.Reply("POST", "/api/connector/login", {200, kLoginReply});
    backend_.Reply("POST", "/api/connector/validate-token", {200, kValidReply});
    backend_.Reply("GET", "/api/connector/full-config", {200, "{}"});
    backend_.Reply("GET", "/api/connector/config-version", {200, R"({"version":1})"});
    ASSERT_TRUE(console::startHTTPServer({.address = "127.0.0.1", .port = 0, .io_threads = 2}));
    port_ = console::httpServerPort();
  }

  void TearDown() override {
    console::stopHTTPServer();
    StopBackgroundLoops();
    core::stopConfigRefreshLoopsForTests();
    core::resetLinkForTests();
  }

  // True once the refresh loop has made a check of its own after the first configuration load
  // that arrived at or after `since` (the loads that follow a recovery succeed). A load asks the
  // version just before its configuration, so only a refresh asks it after a successful load.
  bool WaitForRefreshTick(std::chrono::steady_clock::time_point since = {}) {
    return WaitFor([&] {
      std::optional<std::chrono::steady_clock::time_point> loaded;
      for (const auto& r : backend_.Requests("GET", "/api/connector/full-config")) {
        if (r.at >= since) {
          loaded = r.at;
          break;
        }
      }
      if (!loaded) return false;
      for (const auto& r : backend_.Requests("GET", "/api/connector/config-version")) {
        if (r.at > *loaded) return true;
      }
      return false;
    });
  }

  // The backend calls a demonstration function over the link; true when it answers it.
  void ExpectDemonstrationCallAnswered() {
    ASSERT_TRUE(backend_.WaitForWsConnections(1));
    ASSERT_TRUE(WaitFor([] { return core::isLinkConnected(); }));
    ASSERT_TRUE(backend_.WsSend(R"({"id":"demo-1","function":"get_daily_sales","arguments":{}})"));
    auto reply = backend_.WsAwaitResponse("demo-1");
    ASSERT_TRUE(reply.has_value());
    auto v = bj::parse(*reply).as_object();
    EXPECT_EQ(v["success"], true) << *reply;
    EXPECT_TRUE(v["data"].is_object()) << *reply;
  }

  // Stores `id` in memory and in the identity file, as a previous run of the agent left it.
  void StoreIdentity(const core::ConnectorConfig& id) {
    core::resetIdentityForTests(id);
    ASSERT_TRUE(core::saveConnectorConfig().ok());
  }

  // A console session as a sign-in leaves it: the cookie header to send.
  std::string SignIn() {
    auto r = Post("/api/login", R"({"email":"ana@example.com","password":"pw"})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  RawResponse Post(const std::string& path, const std::string& body, console::HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    auto r = HttpRequestOnce(port_, "POST", path, headers, body);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }

  RawResponse Get(const std::string& path, console::HeaderList headers = {}, const std::string& method = "GET") {
    auto r = HttpRequestOnce(port_, method, path, headers);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }

  TempDir dir_;
  std::string identity_file_;
  FakeBackend backend_;
  std::uint16_t port_ = 0;
};

TEST_F(Provisioning, SignInBringsUnconfiguredAgentOnline) {
  ASSERT_FALSE(core::isConfigured());
  auto r = Post("/api/login", R"({"email":"ana@example.com","password":"secret"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"connector_id\":\"connector-g1\",\"group_id\":\"g1\",\"success\":true}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  auto login = backend_.Requests("POST", "/api/connector/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(parseBody(RawResponse{.body = login[0].body}).at("password"), "secret");
  // The configuration is loaded with the new session token, and the refresh runs.
  auto loads = backend_.Requests("GET", "/api/connector/full-config");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].Header("Authorization"), "Bearer jwt-new");
  EXPECT_TRUE(WaitForRefreshTick());

  EXPECT_TRUE(core::isConfigured());
  EXPECT_EQ(core::currentGroupID(), "g1");
  EXPECT_NE(ReadFile(identity_file_).find("\"auth_token\": \"jwt-new\""), std::string::npos);

  ExpectDemonstrationCallAnswered();
  EXPECT_NE(backend_.WsQuery(0).find("token=jwt-new"), std::string::npos);
  EXPECT_NE(Get("/health").body.find("\"connected\":true"), std::string::npos);
}

TEST_F(Provisioning, ActivationBringsUnconfiguredAgentOnline) {
  auto r = Post("/api/activate-token", R"({"connector_token":"bc_live"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"connector_id\":\"connector-g2\",\"group_id\":\"g2\",\"group_name\":\"Group Two\",\"success\":true}\n");
  auto validations = backend_.Requests("POST", "/api/connector/validate-token");
  ASSERT_EQ(validations.size(), 1u);
  EXPECT_EQ(validations[0].body, R"({"token":"bc_live"})");
  EXPECT_EQ(validations[0].Header("Authorization"), "");
  auto loads = backend_.Requests("GET", "/api/connector/full-config");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].Header("Authorization"), "Bearer bc_live");

  core::ConnectorConfig id = core::identitySnapshot();
  EXPECT_EQ(id.ConnectorToken, "bc_live");
  EXPECT_EQ(id.ConnectorID, "connector-g2");
  EXPECT_EQ(id.ConnectorName, "Shop");
  EXPECT_EQ(core::currentConnectorID(), "connector-g2");
  EXPECT_NE(ReadFile(identity_file_).find("\"connector_token\": \"bc_live\""), std::string::npos);

  ExpectDemonstrationCallAnswered();
  EXPECT_NE(backend_.WsQuery(0).find("connector_token=bc_live"), std::string::npos);
  EXPECT_NE(backend_.WsQuery(0).find("connector_id=connector-g2"), std::string::npos);
}

TEST_F(Provisioning, ActivationWhoseLoadFailsStillOpensTheLinkAndRetries) {
  backend_.Reply("GET", "/api/connector/full-config", {503, "maintenance"});
  auto r = Post("/api/activate-token", R"({"connector_token":"bc_live"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ExpectDemonstrationCallAnswered();
  // The backend recovers: the connect sequence loads the configuration and starts the refresh.
  backend_.Reply("GET", "/api/connector/full-config", {200, "{}"});
  const auto recovered = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitForRefreshTick(recovered));
}

TEST_F(Provisioning, RepeatedSignInKeepsOneLink) {
  testing::LogCapture logs;
  ASSERT_EQ(Post("/api/login", R"({"email":"a","password":"b"})").status, 200);
  ASSERT_TRUE(backend_.WaitForWsConnections(1));
  ASSERT_EQ(Post("/api/login", R"({"email":"a","password":"b"})").status, 200);
  // The second sign-in's connect either replaces the open connection or, when the first dial is
  // still running with the same credentials, leaves it to that one. Either way one stays open.
  ASSERT_TRUE(WaitFor([&] {
    return logs.Contains("🔄 Closing the open backend connection before opening a new one") ||
           logs.Contains("⚠️  Reconnection already in progress, aborting duplicate attempt");
  }));
  ASSERT_TRUE(WaitFor([&] { return core::isLinkConnected() && backend_.WsOpenCount() == 1; }));
  ASSERT_TRUE(backend_.WsSend(R"({"id":"after-2","function":"get_daily_sales"})"));
  EXPECT_TRUE(backend_.WsAwaitResponse("after-2").has_value());
  // Exactly one answer: one reader serves the requests.
  std::size_t answers = 0;
  for (const auto& m : backend_.WsMessages()) answers += m.find("\"after-2\"") != std::string::npos;
  EXPECT_EQ(answers, 1u);
}

TEST_F(Provisioning, SignInWithoutGroupNeedsToken) {
  backend_.Reply("POST", "/api/connector/login", {200, R"({"token":"jwt-admin","group_id":""})"});
  auto r = Post("/api/login", R"({"email":"a","password":"b"})");
  ASSERT_EQ(r.status, 200);
  auto v = parseBody(r);
  EXPECT_EQ(v.at("needs_token"), true);
  EXPECT_EQ(v.at("message"), "Login realizado. Configure um Token de Conexão para conectar ao backend.");
  EXPECT_TRUE(backend_.Requests("GET", "/api/connector/full-config").empty());
  // The console is open to this user all the same.
  EXPECT_FALSE(r.Header("Set-Cookie").empty());
}

// A sign-in with an account of the connector token's group opens the console and changes nothing
// else: the token stays the agent's credential, its group's record stays as the token set it.
TEST_F(Provisioning, SignInWhileConnectorTokenHeldKeepsTheGroup) {
  core::ConnectorConfig id;
  id.ConnectorID = "connector-g1";
  id.ConnectorToken = "bc_perm";
  id.GroupID = "g1";
  id.GroupName = "From the token";
  StoreIdentity(id);
  auto r = Post("/api/login", R"({"email":"a","password":"b"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.Header("Set-Cookie").empty());
  core::ConnectorConfig after = core::identitySnapshot();
  EXPECT_EQ(after.AuthToken, "jwt-new");
  EXPECT_EQ(after.ConnectorToken, "bc_perm");
  EXPECT_EQ(after.GroupID, "g1");
  EXPECT_EQ(after.GroupName, "From the token");
  EXPECT_EQ(after.ConnectorID, "connector-g1");
  // The configuration is still the connector token's.
  auto loads = backend_.Requests("GET", "/api/connector/full-config");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].Header("Authorization"), "Bearer bc_perm");
}

// An account of another group cannot sign in while a connector token is held: no session, so it
// cannot replace the token either, and nothing changes.
TEST_F(Provisioning, SignInOfAnotherGroupWhileConnectorTokenHeldIsRefused) {
  core::ConnectorConfig id;
  id.ConnectorID = "connector-g0";
  id.ConnectorToken = "bc_perm";
  id.GroupID = "g0";
  StoreIdentity(id);
  const std::string file_before = ReadFile(identity_file_);
  auto r = Post("/api/login", R"({"email":"other@example.com","password":"b"})");  // the account is of g1
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.Header("Set-Cookie"), "");
  auto v = parseBody(r);
  ASSERT_TRUE(v.is_object()) << r.body;
  EXPECT_EQ(v.at("success"), false);
  EXPECT_EQ(ReadFile(identity_file_), file_before);
  EXPECT_EQ(core::getAuthToken(), "");
  EXPECT_TRUE(backend_.Requests("GET", "/api/connector/full-config").empty());

  auto replace = Post("/api/activate-token", R"({"connector_token":"bc_theirs"})");
  EXPECT_EQ(replace.status, 403);
  EXPECT_EQ(core::getConnectorToken(), "bc_perm");
}

struct LoadFailureCase {
  std::string name;
  FakeReply config_reply;
  bool needs_token;
  bool retried_in_background;
  friend void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.name; }
};

class SignInLoadFails : public Provisioning, public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(SignInLoadFails, AnswersAsSignedInOrNeedsToken) {
  const auto& c = GetParam();
  backend_.Reply("GET", "/api/connector/full-config", c.config_reply);
  auto r = Post("/api/login", R"({"email":"a","password":"b"})");
  ASSERT_EQ(r.status, 200);
  auto v = parseBody(r);
  EXPECT_EQ(v.at("success"), true);
  EXPECT_EQ(v.as_object().contains("needs_token"), c.needs_token);
  if (c.retried_in_background) {
    // The connect sequence keeps trying, so the agent comes on line when the backend recovers.
    backend_.Reply("GET", "/api/connector/full-config", {200, "{}"});
    const auto recovered = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitForRefreshTick(recovered));
  } else {
    EXPECT_EQ(backend_.Requests("GET", "/api/connector/full-config").size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Provisioning, SignInLoadFails,
                         ::testing::Values(LoadFailureCase{"Refused403", {403, "forbidden"}, true, false},
                                           LoadFailureCase{"Refused401", {401, "no"}, true, false},
                                           LoadFailureCase{"ServerError", {500, "down"}, false, true},
                                           LoadFailureCase{"Undecodable", {200, "[1"}, false, true}),
                         [](const auto& info) { return info.param.name; });

struct FailureCase {
  std::string name;
  std::string path;
  std::string body;
  std::string backend_path;     // route scripted to fail ("" = none)
  FakeReply backend_reply;
  bool backend_down;            // backend URL points at a closed port
  int status;
  std::string error_prefix;     // the reply's "error" starts with it
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class ProvisioningFailures : public Provisioning, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProvisioningFailures, AnswerWithStatusAndLeaveIdentityAsItWas) {
  const auto& c = GetParam();
  core::ConnectorConfig before;
  before.ConnectorID = "connector-g0";
  before.AuthToken = "jwt-old";
  before.GroupID = "g0";
  before.GroupName = "Old";
  StoreIdentity(before);
  const std::string file_before = ReadFile(identity_file_);
  if (!c.backend_path.empty()) backend_.Reply("POST", c.backend_path, c.backend_reply);
  if (c.backend_down) core::setBackendURL("http://127.0.0.1:1");

  auto r = Post(c.path, c.body);
  EXPECT_EQ(r.status, c.status) << r.body;
  auto v = parseBody(r);
  ASSERT_TRUE(v.is_object()) << r.body;
  EXPECT_EQ(v.at("success"), false);
  std::string error(v.at("error").as_string());
  EXPECT_EQ(error.substr(0, c.error_prefix.size()), c.error_prefix) << error;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  EXPECT_EQ(ReadFile(identity_file_), file_before);
  core::ConnectorConfig after = core::identitySnapshot();
  EXPECT_EQ(after.AuthToken, "jwt-old");
  EXPECT_EQ(after.ConnectorToken, "");
  EXPECT_EQ(after.GroupID, "g0");
  EXPECT_TRUE(backend_.Requests("GET", "/api/connector/full-config").empty());
}

const std::vector<FailureCase> kFailureCases = {
    {"LoginNotJson", "/api/login", "email=a", "", {}, false, 400, "Invalid request"},
    {"LoginNotObject", "/api/login", "[\"a\"]", "", {}, false, 400, "Invalid request"},
    {"LoginWrongType", "/api/login", R"({"email":5,"password":"x"})", "", {}, false, 400, "Invalid request"},
    {"LoginEmptyBody", "/api/login", "", "", {}, false, 400, "Invalid request"},
    {"LoginRefused", "/api/login", R"({"email":"a","password":"bad"})", "/api/connector/login",
     {401, "invalid credentials"}, false, 401, "Falha ao autenticar: login failed (status 401): invalid credentials"},
    {"LoginBackendDown", "/api/login", R"({"email":"a","password":"b"})", "", {}, true, 401,
     "Falha ao autenticar: error making login request: Post \"http://127.0.0.1:1/api/connector/login\""},
    {"LoginReplyUndecodable", "/api/login", R"({"email":"a","password":"b"})", "/api/connector/login",
     {200, "<html>"}, false, 401, "Falha ao autenticar: error decoding response: "},
    {"ActivateNotJson", "/api/activate-token", "{", "", {}, false, 400, "Invalid request"},
    {"ActivateEmptyToken", "/api/activate-token", R"({"connector_token":""})", "", {}, false, 400, "Token is required"},
    {"ActivateMissingToken", "/api/activate-token", R"({"other":"x"})", "", {}, false, 400, "Token is required"},
    {"ActivateRefused", "/api/activate-token", R"({"connector_token":"bc_x"})", "/api/connector/validate-token",
     {403, "token revoked"}, false, 401, "Token inválido: token revoked"},
    {"ActivateNotValid", "/api/activate-token", R"({"connector_token":"bc_x"})", "/api/connector/validate-token",
     {200, R"({"valid":false})"}, false, 401, R"(Token inválido: {"valid":false})"},
    {"ActivateBackendDown", "/api/activate-token", R"({"connector_token":"bc_x"})", "", {}, true, 502,
     "Erro ao conectar ao backend: Post \"http://127.0.0.1:1/api/connector/validate-token\""},
    {"ActivateReplyUndecodable", "/api/activate-token", R"({"connector_token":"bc_x"})",
     "/api/connector/validate-token", {200, R"({"valid":"yes"})"}, false, 500, "Erro ao processar resposta do backend"},
    {"RegisterRefused", "/api/connector/register", R"({"connector_token":"bc_x"})", "/api/connector/validate-token",
     {401, "unknown token"}, false, 401, "Token inválido: unknown token"},
};

INSTANTIATE_TEST_SUITE_P(Provisioning, ProvisioningFailures, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return info.param.name; });

// ---- Console sessions ---------------------------------------------------------------------------

TEST_F(Provisioning, SignInIssuesSessionCookieThatGuardsTheConsole) {
  auto r = Post("/api/login", R"({"email":"a","password":"b"})");
  ASSERT_EQ(r.status, 200);
  std::string set_cookie = r.Header("Set-Cookie");
  EXPECT_EQ(set_cookie.rfind("connector_session=", 0), 0u) << set_cookie;
  EXPECT_NE(set_cookie.find("; Path=/"), std::string::npos);
  EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos);
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

  auto with = Get("/api/config/summary", {{"Cookie", cookie}});
  EXPECT_EQ(with.status, 200);
  EXPECT_EQ(with.Header("Content-Type"), "application/json");
  // Another browser, without the cookie, is sent to the sign-in page although the agent holds
  // a session token.
  auto without = Get("/api/config/summary");
  EXPECT_EQ(without.status, 302);
  EXPECT_EQ(without.Header("Location"), "/");
  auto forged = Get("/api/config/summary", {{"Cookie", "connector_session=" + std::string(64, '0')}});
  EXPECT_EQ(forged.status, 302);

  // "/" sends the signed-in browser to the console and shows the others the sign-in page.
  WriteFile(dir_.File("login_ui.html"), "<html>sign in</html>");
  EXPECT_EQ(Get("/", {{"Cookie", cookie}}).Header("Location"), "/config");
  auto page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>sign in</html>");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(Provisioning, SignOutWithoutSessionClearsNothing) {
  core::ConnectorConfig id;
  id.AuthToken = "jwt-old";
  id.GroupID = "g0";
  StoreIdentity(id);
  const std::string file_before = ReadFile(identity_file_);
  auto r = Get("/api/logout");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/");
  EXPECT_EQ(core::getAuthToken(), "jwt-old");
  EXPECT_EQ(ReadFile(identity_file_), file_before);
}

TEST_F(Provisioning, SignOutWithSession) {
  struct Case {
    const char* name;
    bool connector_token_held;
  };
  for (const Case& c : {Case{"SessionOnlyClearsEverything", false}, Case{"KeepsConnectorToken", true}}) {
    SCOPED_TRACE(c.name);
    core::ConnectorConfig id;
    if (c.connector_token_held) {
      id.ConnectorToken = "bc_keep";
      id.GroupID = "g1";  // the group of the account that signs in
    }
    StoreIdentity(id);
    std::string cookie = SignIn();
    auto r = Get("/api/logout", {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 303);
    EXPECT_NE(r.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);
    core::ConnectorConfig after = core::identitySnapshot();
    EXPECT_EQ(after.AuthToken, "");
    EXPECT_EQ(after.ConnectorToken, c.connector_token_held ? "bc_keep" : "");
    if (!c.connector_token_held) EXPECT_EQ(after.GroupID, "");
    EXPECT_EQ(ReadFile(identity_file_).find("jwt-new"), std::string::npos);
    // The old cookie opens nothing any more.
    EXPECT_EQ(Get("/api/config/summary", {{"Cookie", cookie}}).status, 302);
  }
}

// True while thread `tid` of this process waits (state S: blocked on a lock, for one).
bool ThreadWaits(pid_t tid) {
  const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// A sign-out racing a token activation (the backend's page provisions the agent while the console
// signs out) never loses the token the activation stored. The interleaving is forced: a reader
// holds the identity (copying a huge record), the activation's store waits for it, and the
// sign-out starts meanwhile. A sign-out that looked at the identity then (no connector token yet)
// and cleared it after the activation's store would wipe the new token.
TEST_F(Provisioning, SignOutRacingAnActivationKeepsTheNewToken) {
  auto router = std::make_shared<console::Router>();
  console::addProvisioningRoutes(*router);
  // Polls without sleeping: the reader holds the identity for some milliseconds only.
  auto soon = [](const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  bool forced = false;
  std::size_t held = std::size_t{64} << 20;  // the record's size: how long the reader copies
  for (int round = 0; round < 10 && !forced; ++round, held = std::min(held * 2, std::size_t{256} << 20)) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    // The client ID is what keeps the reader busy; the activation replaces it.
    core::resetIdentityForTests({"connector-g1", "jwt-admin", "", "", "g1", "Group One", "", std::string(held, 'c')});
    console::HttpRequest out;
    out.method = "GET";
    out.target = out.path = "/api/logout";
    out.headers = {{"Cookie", "connector_session=" + console::consoleSessions().Issue()}};

    std::atomic<bool> read_done{false};
    std::thread reader([&] {
      (void)core::identitySnapshot();
      read_done = true;
    });
    std::atomic<pid_t> activation_tid{0};
    std::thread activation([&] {
      activation_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      // What the activation stores once the backend has accepted the token.
      (void)core::commitIdentity([](core::ConnectorConfig& r) {
        core::setConnectorTokenInfo(r, "bc_new", "t2", "g2", "Group Two", "c2", "Shop");
        return true;
      });
    });
    ASSERT_TRUE(soon([&] { return read_done || (activation_tid != 0 && ThreadWaits(activation_tid)); }));
    std::atomic<pid_t> sign_out_tid{0};
    std::thread sign_out([&] {
      sign_out_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      EXPECT_EQ(console::ServeNow(router, out).status, 303);
    });
    ASSERT_TRUE(soon([&] { return read_done || (sign_out_tid != 0 && ThreadWaits(sign_out_tid)); }));
    forced = !read_done;  // both waited while the reader held the identity
    reader.join();
    activation.join();
    sign_out.join();

    const core::ConnectorConfig after = core::identitySnapshot();
    EXPECT_EQ(after.ConnectorToken, "bc_new") << "the activated token was lost";
    EXPECT_NE(ReadFile(identity_file_).find("\"bc_new\""), std::string::npos) << ReadFile(identity_file_);
    EXPECT_EQ(after.AuthToken, "");
    if (HasFailure()) break;
  }
  EXPECT_TRUE(forced) << "the reader never held the identity long enough to force the interleaving";
}

// A link or image on another site of this host (another port of 127.0.0.1 shares the cookie)
// cannot sign the console out; the console's own link and a typed address can.
TEST_F(Provisioning, SignOutOnlyFromTheConsoleItself) {
  struct Case {
    const char* fetch_site;
    bool signs_out;
  };
  for (const Case& c : {Case{"same-site", false}, Case{"cross-site", false}, Case{"same-origin", true}, Case{"none", true}}) {
    SCOPED_TRACE(c.fetch_site);
    StoreIdentity(core::ConnectorConfig{});
    std::string cookie = SignIn();
    auto r = Get("/api/logout", {{"Cookie", cookie}, {"Sec-Fetch-Site", c.fetch_site}});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.Header("Set-Cookie").find("Max-Age=0") != std::string::npos, c.signs_out);
    EXPECT_EQ(core::getAuthToken().empty(), c.signs_out);
    EXPECT_EQ(Get("/api/config/summary", {{"Cookie", cookie}}).status, c.signs_out ? 302 : 200);
  }
}

TEST_F(Provisioning, ForeignOriginCannotDriveJsonRoutes) {
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    const char* backend_path;
  };
  for (const Case& c : {Case{"Login", "/api/login", R"({"email":"a","password":"b"})", "/api/connector/login"},
                        Case{"Activate", "/api/activate-token", R"({"connector_token":"bc_x"})",
                             "/api/connector/validate-token"}}) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.path, c.body, {{"Origin", "https://evil.example"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(backend_.Requests("POST", c.backend_path).empty());
  }
  EXPECT_FALSE(core::isConfigured());
  // The console's own pages name their own origin and pass.
  auto own = Post("/api/login", R"({"email":"a","password":"b"})", {{"Origin", "http://127.0.0.1"}});
  EXPECT_EQ(own.status, 200);
}

TEST_F(Provisioning, RegisterCannotReplaceHeldTokenWithoutSession) {
  core::ConnectorConfig id;
  id.ConnectorToken = "bc_old";
  id.GroupID = "g1";  // the group of the account that signs in below
  id.ConnectorID = "connector-g1";
  StoreIdentity(id);
  const std::string file_before = ReadFile(identity_file_);

  for (const char* path : {"/api/connector/register", "/api/activate-token"}) {
    SCOPED_TRACE(path);
    auto r = Post(path, R"({"connector_token":"bc_new"})", {{"Origin", "https://app.example"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(backend_.Requests("POST", "/api/connector/validate-token").empty());
    EXPECT_EQ(core::getConnectorToken(), "bc_old");
    EXPECT_EQ(ReadFile(identity_file_), file_before);
  }
  std::string cookie = SignIn();
  // A page of another origin on this same host (another port) is sent the console's cookie by the
  // browser, as the same site: the cookie does not make its request the console's.
  for (const char* path : {"/api/connector/register", "/api/activate-token"}) {
    SCOPED_TRACE(path);
    auto r = Post(path, R"({"connector_token":"bc_new"})",
                  {{"Cookie", cookie}, {"Host", "localhost:8081"}, {"Origin", "http://localhost:3000"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(backend_.Requests("POST", "/api/connector/validate-token").empty());
    EXPECT_EQ(core::getConnectorToken(), "bc_old");
  }
  // From a signed-in console the token may be replaced.
  auto r = Post("/api/connector/register", R"({"connector_token":"bc_new"})", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(core::getConnectorToken(), "bc_new");
}

// An activation without a console session that began while no other connector token was held
// (or while it named the token held then) cannot store its token over one activated while the
// backend validated it: the check is made again where the token is stored. The first activation's
// validation is held at the backend while the second runs to its end.
TEST_F(Provisioning, ActivationWithoutSessionNeverOverwritesATokenActivatedMeanwhile) {
  struct Case {
    const char* name;
    const char* held_before;   // the connector token held when both start (empty: none)
    const char* slow_token;    // the activation without session, held at the backend
    const char* fast_token;    // the activation that stores first
    bool fast_signed_in;       // the fast one comes from a signed-in console
  };
  const Case cases[] = {
      {"two activations on an unconfigured agent", "", "bc_first", "bc_second", false},
      {"the held token named again while the console replaces it", "bc_old", "bc_old", "bc_new", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ConnectorConfig id;
    if (*c.held_before) {
      id.ConnectorToken = c.held_before;
      id.GroupID = "g1";  // the group of the account that signs in
      id.ConnectorID = "connector-g1";
    }
    StoreIdentity(id);
    console::HeaderList fast_headers;
    if (c.fast_signed_in) fast_headers.emplace_back("Cookie", SignIn());
    backend_.ClearRequests();

    std::promise<void> arrive, release;
    std::future<void> arrived = arrive.get_future();
    std::shared_future<void> released = release.get_future().share();
    const std::string slow_body = std::string(R"({"token":")") + c.slow_token + "\"}";
    backend_.Handle("POST", "/api/connector/validate-token", [&](const testing::RecordedRequest& rec) {
      if (rec.body == slow_body) {
        arrive.set_value();
        (void)released.wait_for(10s);
      }
      return FakeReply{200, kValidReply};
    });
    RawResponse slow;
    std::thread slow_thread(
        [&] { slow = Post("/api/activate-token", std::string(R"({"connector_token":")") + c.slow_token + "\"}"); });
    const bool slow_waits = arrived.wait_for(10s) == std::future_status::ready;
    auto fast = Post("/api/activate-token", std::string(R"({"connector_token":")") + c.fast_token + "\"}", fast_headers);
    release.set_value();
    slow_thread.join();
    ASSERT_TRUE(slow_waits);

    EXPECT_EQ(fast.status, 200) << fast.body;
    EXPECT_EQ(slow.status, 403) << slow.body;
    const bj::value reply = parseBody(slow);
    const bj::value* error = reply.is_object() ? reply.as_object().if_contains("error") : nullptr;
    EXPECT_EQ(error != nullptr ? *error : bj::value(),
              bj::value("Conector já possui um token de conexão. Entre no console para substituí-lo."))
        << slow.body;
    EXPECT_EQ(core::getConnectorToken(), c.fast_token);
    EXPECT_NE(ReadFile(identity_file_).find(std::string("\"") + c.fast_token + "\""), std::string::npos)
        << ReadFile(identity_file_);
  }
}

// The server answers only requests sent to one of its own names, so a page of another site cannot
// reach it through a name of its own that resolves to this machine (DNS rebinding), not even with
// an Origin that matches that name.
TEST_F(Provisioning, RequestsToAnotherHostNameAreRefused) {
  struct Req {
    const char* method;
    const char* path;
    const char* body;
  };
  const Req requests[] = {
      {"POST", "/api/login", R"({"email":"a","password":"b"})"},
      {"POST", "/api/connector/register", R"({"connector_token":"bc_x"})"},
      {"GET", "/health", ""},
      {"GET", "/api/status", ""},
      {"GET", "/api/connector/identify", ""},
      {"GET", "/", ""},
  };
  auto send = [&](const std::string& host, const Req& q) {
    console::HeaderList headers{{"Host", host}, {"Origin", "http://" + host}};
    if (*q.body) headers.emplace_back("Content-Type", "application/json");
    auto r = HttpRequestOnce(port_, q.method, q.path, headers, q.body);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  };
  for (const char* host : {"evil.example", "evil.example:8081", "localhost.evil.example", "127.0.0.1.nip.io",
                           "localhost:80:80", "[::1"}) {
    for (const auto& q : requests) {
      SCOPED_TRACE(std::string(host) + " " + q.path);
      auto r = send(host, q);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.Header("Set-Cookie"), "");
    }
  }
  EXPECT_TRUE(backend_.Requests().empty());
  EXPECT_FALSE(core::isConfigured());

  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string own_name = name;
  for (const std::string& host : std::vector<std::string>{"localhost:8081", "LOCALHOST", "localhost.", "127.0.0.1:1",
                                                          "[::1]:8081", "10.0.0.7", own_name, own_name + ":9000"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(send(host, requests[2]).status, 200);
  }

  // The name the backend's containers call back through.
  console::stopHTTPServer();
  testing::ScopedEnv callback("CALLBACK_HOST", "connector.internal");
  ASSERT_TRUE(console::startHTTPServer({.address = "127.0.0.1", .port = 0, .io_threads = 2}));
  port_ = console::httpServerPort();
  EXPECT_EQ(send("connector.internal:8081", requests[2]).status, 200);
  EXPECT_EQ(send("evil.example", requests[2]).status, 403);
}

// A backend that does not answer pins only a few handlers: further sign-ins and activations are
// refused at once, and the health report keeps answering.
TEST_F(Provisioning, SilentBackendPinsOnlyAFewHandlers) {
  backend_.Reply("POST", "/api/connector/validate-token", {200, kValidReply, {}, 2000ms});
  constexpr std::size_t kAttempts = console::kMaxProvisioningCalls + 3;
  std::mutex mu;
  std::vector<int> statuses;
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kAttempts; ++i) {
    clients.emplace_back([&, i] {
      const char* path = i % 2 ? "/api/activate-token" : "/api/connector/register";
      auto r = HttpRequestOnce(port_, "POST", path, {{"Content-Type", "application/json"}},
                               R"({"connector_token":"bc_live"})");
      std::lock_guard lock(mu);
      statuses.push_back(r ? r->status : 0);
    });
  }
  auto count = [&](int status) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), status));
  };
  EXPECT_TRUE(WaitFor([&] { return count(503) == kAttempts - console::kMaxProvisioningCalls; }));
  EXPECT_EQ(Get("/health").status, 200);
  for (auto& t : clients) t.join();
  EXPECT_EQ(count(200), console::kMaxProvisioningCalls);
  EXPECT_EQ(backend_.Requests("POST", "/api/connector/validate-token").size(), console::kMaxProvisioningCalls);
  // The places are free again.
  backend_.Reply("POST", "/api/connector/validate-token", {200, kValidReply});
  EXPECT_EQ(Post("/api/activate-token", R"({"connector_token":"bc_live"})").status, 200);
}

// ---- The other routes ---------------------------------------------------------------------------

TEST_F(Provisioning, RegisterPreflightActivatesNothing) {
  auto r = Get("/api/connector/register", {{"Origin", "https://app.example"}}, "OPTIONS");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "3600");
  EXPECT_TRUE(backend_.Requests().empty());
  // A first activation from another origin (nothing held yet) is what this route is for.
  auto post = Post("/api/connector/register", R"({"connector_token":"bc_first"})", {{"Origin", "https://app.example"}});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.Header("Access-Control-Max-Age"), "3600");
  EXPECT_EQ(core::getConnectorToken(), "bc_first");
}

TEST_F(Provisioning, IdentifyAnswersEveryMethodAlike) {
  core::ConnectorConfig id;
  id.ConnectorToken = "bc_x";
  id.GroupID = "g9";
  id.ConnectorID = "connector-g9";
  StoreIdentity(id);
  const std::string want =
      "{\"build_date\":\"2026-12-05\",\"configured\":true,\"connected\":false,\"connector_id\":\"connector-g9\","
      "\"group_id\":\"g9\",\"product\":\"Brevandor Connector\",\"version\":\"4.3.16\"}\n";
  for (const char* method : {"GET", "OPTIONS", "HEAD"}) {
    SCOPED_TRACE(method);
    auto r = Get("/api/connector/identify", {{"Origin", "https://app.example"}}, method);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, method == std::string("HEAD") ? "" : want);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(r.Header("X-Brevandor-Connector"), "4.3.16");
    EXPECT_EQ(r.Header("Server"), "BrevandorConnector/4.3.16");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_EQ(Get("/api/connector/identify", {}, "POST").status, 405);
}

TEST_F(Provisioning, StatusMarksTheTokenInUse) {
  struct Case {
    const char* name;
    core::ConnectorConfig id;
    const char* token;
    bool configured;
  };
  const Case cases[] = {
      {"NoToken", {}, "", false},
      {"SessionTokenNoGroup", {.AuthToken = "eyJ.abc"}, "jwt_***", false},
      {"SessionTokenAndGroup", {.AuthToken = "eyJ.abc", .GroupID = "g"}, "jwt_***", true},
      {"ConnectorToken", {.AuthToken = "eyJ.abc", .ConnectorToken = "bc_123"}, "bc_***", true},
      {"ConnectorTokenOtherPrefix", {.ConnectorToken = "xyz"}, "jwt_***", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::resetIdentityForTests(c.id);
    auto r = Get("/api/status");
    ASSERT_EQ(r.status, 200);
    auto v = parseBody(r).as_object();
    EXPECT_EQ(v.at("token"), c.token);
    EXPECT_EQ(v.at("configured"), c.configured);
    EXPECT_EQ(v.at("connected"), false);
    EXPECT_EQ(v.at("version"), "4.3.16");
    EXPECT_EQ(v.at("build_date"), "2026-12-05");
    EXPECT_EQ(r.body.find("eyJ"), std::string::npos);
    EXPECT_EQ(r.body.find("bc_123"), std::string::npos);
  }
}

TEST_F(Provisioning, HealthCountsFunctionsAndReportsNoLink) {
  core::setCurrentConnectorID("connector-g5");
  core::setCurrentGroupID("g5");
  auto r = Get("/health");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"backend_connected\":false,\"connected\":false,\"connector_id\":\"connector-g5\",\"functions\":4,"
            "\"group_id\":\"g5\",\"status\":\"ok\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Provisioning, TemplatePassesAnswerSignedInBrowsersAndTheBackendOnly) {
  core::setConnectorTokenInfo("bc_tpl", "tok-1", "g1", "Loja", "client-1", "Conector");
  backend_.Reply("GET", "/api/connector/function-templates/sync", {200, "[]"});
  struct Case {
    const char* name;
    console::HeaderList headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no credentials", {}, 401},
      {"another token", {{"Authorization", "Bearer bc_other"}}, 401},
      {"the agent's token", {{"Authorization", "Bearer bc_tpl"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.ClearRequests();
    auto r = Post("/api/templates/sync", "", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, "{\"message\":\"Sincronização de templates iniciada\",\"success\":true}\n");
      EXPECT_TRUE(backend_.WaitForRequests("GET", "/api/connector/function-templates/sync", 1));
    } else {
      EXPECT_TRUE(backend_.Requests("GET", "/api/connector/function-templates/sync").empty());
    }
  }
}

TEST_F(Provisioning, SignInPageMissing) {
  auto r = Get("/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Login page not found\n");
  EXPECT_EQ(Get("/", {}, "POST").status, 405);
}

TEST(LocalServer, PortFromEnvironmentAndTakenPort) {
  // A port known to be free: bind it once through a throw-away server.
  ASSERT_TRUE(console::startHTTPServer({.address = "127.0.0.1", .port = 0}));
  const std::uint16_t port = console::httpServerPort();
  console::stopHTTPServer();
  testing::ScopedEnv env("LOCAL_PORT", std::to_string(port));
  {
    testing::LogCapture logs;
    ASSERT_TRUE(console::startHTTPServer({.address = "127.0.0.1"}));
    EXPECT_EQ(console::httpServerPort(), port);
    EXPECT_TRUE(logs.Contains("🌐 Local HTTP on port " + std::to_string(port)));
    EXPECT_TRUE(logs.Contains("http://localhost:" + std::to_string(port) + "/config"));
    EXPECT_TRUE(HttpRequestOnce(port, "GET", "/health").has_value());
    console::stopHTTPServer();
  }
  {
    // Another program holds the port: no server, and nothing logged beyond the two start lines.
    auto occupant = console::WebServer::Start(std::make_shared<console::Router>(),
                                              {.address = "127.0.0.1", .port = port});
    ASSERT_TRUE(occupant.ok());
    testing::LogCapture logs;
    EXPECT_FALSE(console::startHTTPServer({.address = "127.0.0.1"}));
    EXPECT_EQ(console::httpServerPort(), 0);
    EXPECT_EQ(logs.Lines().size(), 2u);
  }
}

TEST(LocalServer, DefaultPortIs8081) {
  testing::ScopedEnv env("LOCAL_PORT", "");
  testing::LogCapture logs;
  console::startHTTPServer({.address = "127.0.0.1"});  // 8081 itself may be taken on this machine
  EXPECT_TRUE(logs.Contains("🌐 Local HTTP on port 8081"));
  console::stopHTTPServer();
}

}  // namespace
}  // namespace connector
