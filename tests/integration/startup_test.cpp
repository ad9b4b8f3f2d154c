// The agent's executable end to end: start-up order, .env, identity file handling, shutdown.
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/agent_process.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector {
namespace {

using testing::AgentProcess;
using testing::FakeBackend;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Starts the agent's executable in a scratch folder and judges it from outside: by its log, its
// exit code, the files in the folder and the requests a fake backend receives. Each case takes its
// options from optionsFor, then waits for a log line or a link connection that shows how far the
// agent has come. Only after that wait does it send the signal and expect exit code 0, since an
// earlier signal could stop the agent before the tested step. Cases share no state: each has its
// own folder and process.
AgentProcess::Options optionsFor(const TempDir& dir, std::map<std::string, std::optional<std::string>> env) {
  // emplace keeps an entry that is already there, so a value passed by a case wins over these
  // defaults.
  env.emplace("LOCAL_PORT", "0");  // any free port: these tests do not use the console
  env.emplace("BREVANDOR_CA_BUNDLE", std::nullopt);
  env.emplace("BREVANDOR_CA_DIR", std::nullopt);
  return {dir.path(), std::move(env)};
}

// Matches by substring and returns the position of the first hit, so a needle found in the third
// line gives 2. A needle that is not found gives npos, the largest size_t, which callers must rule
// out before they compare positions.
std::size_t indexOf(const std::vector<std::string>& lines, const std::string& needle) {
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  return it == lines.end() ? std::string::npos : static_cast<std::size_t>(it - lines.begin());
}

TEST(Startup, UnconfiguredAgentStartsInOrderAndStopsOnSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    AgentProcess agent(optionsFor(dir, {{"BACKEND_URL", ""}}));
    ASSERT_TRUE(agent.WaitForLog("Connector ID will be automatically generated"));
    // The local server starts in a task of its own; let it finish before the signal.
    ASSERT_TRUE(agent.WaitForLog("🌐 Local HTTP on port"));
    auto lines = agent.Lines();
    // Guards the fixed positions read below, the highest of which is 10.
    ASSERT_GE(lines.size(), 14u) << agent.Log();
    EXPECT_EQ(lines[0], "🚀 BREVANDOR CONNECTOR v4.3.16 (build: 2026-12-05)");
    EXPECT_EQ(lines[1], "🔐 Token renewal via /api/auth/refresh endpoint (no credentials needed)");
    EXPECT_EQ(lines[10], "   - Automatic reconnection on connection loss");
    std::size_t url = indexOf(lines, "🌐 Backend URL: https://api.brevandor.com");
    std::size_t funcs = indexOf(lines, "✅ 4 functions registered");
    std::size_t unconfigured = indexOf(lines, "⚠️  Connector not configured");
    // Without these checks a missing line could pass the order test, because a real position is
    // less than npos.
    ASSERT_NE(url, std::string::npos);
    ASSERT_NE(funcs, std::string::npos);
    ASSERT_NE(unconfigured, std::string::npos);
    EXPECT_LT(url, funcs) << agent.Log();
    EXPECT_LT(funcs, unconfigured) << agent.Log();
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
    EXPECT_TRUE(agent.Lines().back() == "🛑 Shutting down...") << agent.Log();
    // Nothing was written: the identity file appears only when something changes it.
    EXPECT_FALSE(std::filesystem::exists(dir.File("data/connector_config.json")));
  }
}

TEST(Startup, DotEnvFillsOnlyUnsetVariables) {
  struct Case {
    const char* name;
    std::optional<std::string> env_value;
    const char* want;
  };
  const Case cases[] = {
      {"from_dot_env", std::nullopt, "🌐 Backend URL: http://from-dot-env.invalid"},
      {"environment_wins", std::string("http://from-env.invalid"), "🌐 Backend URL: http://from-env.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Mixes the forms the reader must cope with: a comment, an export prefix, a quoted value, a
    // blank line and a line without an equals sign. The quotes must not end up in the URL, and the
    // last line must not stop the start-up.
    WriteFile(dir.File(".env"), "# comment\nexport BACKEND_URL=\"http://from-dot-env.invalid\"\n\nJUNK LINE\n");
    AgentProcess agent(optionsFor(dir, {{"BACKEND_URL", c.env_value}}));
    ASSERT_TRUE(agent.WaitForLog("🌐 Backend URL:"));
    EXPECT_TRUE(agent.WaitForLog(c.want)) << agent.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
  }
}

TEST(Startup, UndecodableIdentityIsLoggedAndLeftAlone) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("data"));
  // Cut off after a comma, so the decoder reaches the end of the text while it still expects a
  // member.
  const std::string broken = "{\"connector_token\": \"bc_x\",";
  WriteFile(dir.File("data/connector_config.json"), broken);
  AgentProcess agent(optionsFor(dir, {{"BACKEND_URL", "http://127.0.0.1:1"}}));
  ASSERT_TRUE(agent.WaitForLog("⚠️  Error loading config: unexpected end of JSON input"));
  ASSERT_TRUE(agent.WaitForLog("⚠️  Connector not configured"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  // Compared after the process has ended, so a write during shutdown would show as well.
  EXPECT_EQ(ReadFile(dir.File("data/connector_config.json")), broken);
}

TEST(Startup, StoredConnectorTokenStartsTheConnectSequence) {
  TempDir dir;
  FakeBackend backend;
  // The 401 makes the agent keep its stored token and wait before the next attempt; the signal
  // below is sent during that wait and must still end the process with code 0.
  backend.Reply("GET", "/api/connector/full-config", {401, "revoked"});
  std::filesystem::create_directories(dir.File("data"));
  WriteFile(dir.File("data/connector_config.json"),
            "{\"connector_id\":\"connector-g1\",\"connector_token\":\"bc_secret_token\",\"group_id\":\"g1\"}");
  AgentProcess agent(optionsFor(dir, {{"BACKEND_URL", backend.BaseUrl()}}));
  ASSERT_TRUE(agent.WaitForLog("📂 Group ID: g1"));
  ASSERT_TRUE(agent.WaitForLog("🔑 Connector token rejected (attempt 1). Keeping token and retrying in 5s..."))
      << agent.Log();
  EXPECT_EQ(backend.Requests("GET", "/api/connector/full-config").at(0).Header("Authorization"),
            "Bearer bc_secret_token");
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(agent.Log().find("bc_secret_token"), std::string::npos);
}

}  // namespace
}  // namespace connector

namespace connector {
namespace {

TEST(Startup, StoredIdentityComesOnLineAndAnswersTheBackend) {
  TempDir dir;
  FakeBackend backend;
  backend.Reply("GET", "/api/connector/full-config", {200, "{}"});
  std::filesystem::create_directories(dir.File("data"));
  WriteFile(dir.File("data/connector_config.json"),
            "{\"connector_id\":\"connector-g1\",\"connector_token\":\"bc_tok\",\"group_id\":\"g1\"}");
  AgentProcess agent(optionsFor(dir, {{"BACKEND_URL", backend.BaseUrl()}}));
  ASSERT_TRUE(backend.WaitForWsConnections(1)) << agent.Log();
  // Compares the whole query, so the parameter order is fixed here too; the version is the one in
  // the start-up banner and has to change with it.
  EXPECT_EQ(backend.WsQuery(0), "connector_token=bc_tok&connector_id=connector-g1&version=4.3.16");
  ASSERT_TRUE(backend.WsSend(R"({"id":"r1","function":"get_overdue_customers","arguments":{}})"));
  auto reply = backend.WsAwaitResponse("r1");
  ASSERT_TRUE(reply.has_value()) << agent.Log();
  EXPECT_NE(reply->find(R"("success":true)"), std::string::npos) << *reply;
  EXPECT_NE(reply->find(R"("clientes":[{"nome":"Cliente A","valor":"R$ 1.000"}])"), std::string::npos) << *reply;
  EXPECT_TRUE(agent.WaitForLog("🔑 Permanent token - auto-renewal not needed"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
}  // namespace connector
