// The agent's executable end to end through its local server: started with no identity, it shows
// the sign-in page from its working folder, is signed in over HTTP, keeps the identity file, and
// answers the backend's calls over the link.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/support/agent_process.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/test_env.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::FakeBackend;
using testing::HttpRequestOnce;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(LocalServerEndToEnd, UnconfiguredAgentIsSignedInAndAnswersOverTheLink) {
  FakeBackend backend;
  backend.Reply("POST", "/api/connector/login",
                {200, R"({"token":"jwt-e2e","group_id":"g7","group_name":"Seven","user_email":"a@b.c","user_name":"A"})"});
  backend.Reply("GET", "/api/connector/full-config", {200, "{}"});
  backend.Reply("GET", "/api/connector/config-version", {200, R"({"version":1})"});

  TempDir dir;
  WriteFile(dir.File("login_ui.html"), "<html>sign in here</html>");
  const std::uint16_t port = testing::FreeLoopbackPort();
  AgentProcess agent({dir.path(),
                      {{"LOCAL_PORT", std::to_string(port)},
                       {"BACKEND_URL", backend.BaseUrl()},
                       {"BREVANDOR_CA_BUNDLE", std::nullopt},
                       {"BREVANDOR_CA_DIR", std::nullopt}}});
  ASSERT_TRUE(agent.WaitForLog("🌐 Local HTTP on port " + std::to_string(port))) << agent.Log();
  ASSERT_TRUE(agent.WaitForLog("Connector not configured")) << agent.Log();

  // The server may still be binding right after the log line.
  std::optional<testing::RawResponse> page;
  ASSERT_TRUE(testing::WaitFor([&] { return (page = HttpRequestOnce(port, "GET", "/")).has_value(); }));
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<html>sign in here</html>");

  auto login = HttpRequestOnce(port, "POST", "/api/login", {{"Content-Type", "application/json"}},
                               R"({"email":"a@b.c","password":"pw"})");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  EXPECT_EQ(login->body, "{\"connector_id\":\"connector-g7\",\"group_id\":\"g7\",\"success\":true}\n");

  ASSERT_TRUE(backend.WaitForWsConnections(1, 10s)) << agent.Log();
  ASSERT_TRUE(backend.WsSend(R"({"id":"e2e","function":"get_top_selling_products","arguments":{}})"));
  auto reply = backend.WsAwaitResponse("e2e", 10s);
  ASSERT_TRUE(reply) << agent.Log();
  EXPECT_EQ(boost::json::parse(*reply).as_object().at("success"), true) << *reply;

  const std::string identity = dir.File("data/connector_config.json");
  EXPECT_NE(ReadFile(identity).find("\"auth_token\": \"jwt-e2e\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(identity.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The session is the signing-in client's: another client is sent to the sign-in page.
  std::string cookie = login->Header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(HttpRequestOnce(port, "GET", "/api/config/summary", {{"Cookie", cookie}})->status, 200);
  EXPECT_EQ(HttpRequestOnce(port, "GET", "/api/config/summary")->status, 302);

  // Descriptor import: pasted content is mapped for a signed-in client; a download aimed at this
  // machine is refused by the guard.
  const std::string pasted =
      R"({"source":"text","content":"openapi: 3.0.0\nservers: [{url: 'https://api.example'}]\npaths: {/items: {get: {operationId: listItems}}}\n"})";
  auto parsed = HttpRequestOnce(port, "POST", "/api/config/parse-descriptor",
                                {{"Cookie", cookie}, {"Content-Type", "application/json"}}, pasted);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->status, 200) << parsed->body;
  const boost::json::value proposal = boost::json::parse(parsed->body);
  EXPECT_EQ(proposal.at("detected_format"), "openapi3");
  EXPECT_EQ(proposal.at("connectors").at(0).at("name"), "listItems");
  EXPECT_EQ(proposal.at("base_urls"), boost::json::parse(R"(["https://api.example"])"));
  const std::string local = R"({"source":"url","url":"http://127.0.0.1:)" + std::to_string(port) + R"(/health"})";
  auto refused = HttpRequestOnce(port, "POST", "/api/config/parse-descriptor",
                                 {{"Cookie", cookie}, {"Content-Type", "application/json"}}, local);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "erro ao buscar URL: Get \"http://127.0.0.1:" + std::to_string(port) +
                               "/health\": destino bloqueado (IP reservado/interno): 127.0.0.1\n");
  EXPECT_EQ(HttpRequestOnce(port, "POST", "/api/config/parse-descriptor", {}, pasted)->status, 302);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  // Nothing secret reached the log.
  EXPECT_EQ(agent.Log().find("jwt-e2e"), std::string::npos);
  EXPECT_EQ(agent.Log().find("\"pw\""), std::string::npos);
}

}  // namespace
}  // namespace connector
