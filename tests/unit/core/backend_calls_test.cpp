// Backend calls of the core against the fake backend: deletion notices, token calls and the
// connect sequence, with the timings shrunk.
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connector/core/backend_client.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_refresh.hpp"
#include "connector/core/connect_sequence.hpp"
#include "connector/core/notify_backend.hpp"
#include "connector/core/runtime.hpp"
#include "connector/core/token_service.hpp"
#include "connector/support/loops.hpp"
#include "connector/support/tasks.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::core {
namespace {

using testing::FakeBackend;
using testing::FakeReply;
using testing::LogCapture;
using testing::TempDir;

// Gives a test its own fake backend and temporary folder, and points the process-wide settings
// (timings, backend address, identity file, identity record, current IDs) at them. Those settings
// are global, so SetUp writes every one of them again; a test may change timings or address
// without restoring them. TearDown then has to end the background work while the members below
// still exist, because running calls use the folder and the backend and count themselves in
// `running_`.
class BackendCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    setBackendURL(backend_.BaseUrl());
    setIdentityFilePath(dir_.File("data/connector_config.json"));
    resetIdentityForTests();
    // The current IDs live beside the identity record, not in it, so they are cleared separately;
    // a sign-in in an earlier test would otherwise leave its group here.
    setCurrentConnectorID("");
    setCurrentGroupID("");
  }
  void TearDown() override {
    // Stopping comes before waiting: a tracked loop such as the renewal loop goes round until it
    // is told to end, so the wait for zero would otherwise run into its 30 seconds.
    StopBackgroundLoops();
    // A loop ended while its call to the backend ran still finishes that call and acts on its
    // answer: the backend, the folder and the identity it uses must outlive it.
    EXPECT_TRUE(testing::WaitFor([&] { return running_.load() == 0; }, std::chrono::seconds(30)))
        << running_.load() << " still running";
    // Installed steps refer to the StepLog of the test body, which is gone by now. They are
    // dropped so that no later test can call them.
    resetConnectSteps();
    resetIdentityForTests();
  }
  // Runs `fn` as a background task that TearDown waits for.
  void StartTracked(std::function<void()> fn, const char* name = "task") {
    // Counted here and not inside the task: TearDown could otherwise read zero while the new
    // thread has not yet begun, and let the fixture go under it.
    running_.fetch_add(1);
    StartTask(
        [this, fn = std::move(fn)] {
          fn();
          // This is the task's last use of the fixture. Once the count reaches zero TearDown
          // returns and the members may be destroyed, so nothing that uses `this` may follow.
          running_.fetch_sub(1);
        },
        name);
  }
  TempDir dir_;
  FakeBackend backend_;
  std::atomic<int> running_{0};
};

// ---- deletion notice ----

TEST_F(BackendCallsTest, DeletionNotice) {
  // One row is one call of notifyConnectorItemDeleted: what the backend answers, what the identity
  // holds, and the exact error text and number of requests that must come out.
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;  // one per attempt; the last repeats
    std::string id;
    bool with_token;
    const char* error;  // empty for success
    std::size_t requests;
  };
  // A 404 counts as success, since the item is already absent, and takes one request. A 5xx is
  // tried again, three attempts in total, and the error names the last attempt and its status. A
  // missing ID or token is refused before anything is sent, hence zero requests.
  const std::vector<Case> cases = {
      {"gone_204", {{204, ""}}, "f1", true, "", 1},
      {"unknown_404", {{404, "nope"}}, "f1", true, "", 1},
      {"retried_then_204", {{500, ""}, {502, ""}, {204, ""}}, "f1", true, "", 3},
      {"server_error_three_times", {{500, "boom"}}, "f1", true, "tentativa 3: backend retornou status 500", 3},
      {"empty_id", {{204, ""}}, "", true, "connectorFunctionID vazio", 0},
      {"no_token", {{204, ""}}, "f1", false, "connector nao esta autenticado", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.ClearRequests();
    const std::string path = "/api/connector/functions/" + c.id;
    // Queues every reply but the last as a one-time answer; the last becomes the standing one.
    // With {500, 502, 204} the first two are queued and 204 answers from the third request on;
    // with a single reply the loop does nothing and that reply serves each attempt.
    for (std::size_t i = 0; i + 1 < c.replies.size(); ++i) backend_.ReplyOnce("DELETE", path, c.replies[i]);
    backend_.Reply("DELETE", path, c.replies.back());
    // The fields go by position: connector ID, session token, connector token, token ID, group ID,
    // group name, connector name, client ID. Both tokens are set here, so the Authorization check
    // below also shows that the connector token takes precedence over the session token.
    resetIdentityForTests(c.with_token ? ConnectorConfig{"", "jwt", "bc_tok", "", "g", "", "", ""} : ConnectorConfig{});
    auto r = notifyConnectorItemDeleted(c.id);
    EXPECT_EQ(r.ok() ? std::string() : r.error().Text(), c.error);
    auto reqs = backend_.Requests("DELETE", path);
    ASSERT_EQ(reqs.size(), c.requests);
    for (const auto& req : reqs) {
      EXPECT_EQ(req.Header("Authorization"), "Bearer bc_tok");
      EXPECT_TRUE(req.body.empty());
    }
  }
}

// An ID is data, not part of the address. Left as it stands, a slash, a question mark or a hash
// would turn the DELETE into a request for another resource, and ".." could be folded away as a
// step up, so even its dots are encoded.
TEST_F(BackendCallsTest, DeletionNoticeSendsTheIdAsOnePathSegment) {
  resetIdentityForTests({"", "jwt", "bc_tok", "", "g", "", "", ""});
  // Pairs of ID and the path expected on the wire, still encoded. The reply and the request lookup
  // both use that exact path, so an ID sent with other escaping finds neither.
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"../datasources/x?y#z", "/api/connector/functions/..%2Fdatasources%2Fx%3Fy%23z"},
           {"..", "/api/connector/functions/%2E%2E"},
           {"f 1", "/api/connector/functions/f%201"}}) {
    SCOPED_TRACE(id);
    backend_.ClearRequests();
    backend_.Reply("DELETE", path, {204, ""});
    EXPECT_TRUE(notifyConnectorItemDeleted(id).ok());
    EXPECT_EQ(backend_.Requests("DELETE", path).size(), 1u);
  }
}

TEST_F(BackendCallsTest, DeletionNoticePausesGrowBetweenAttempts) {
  Timings t = Timings::ForTests();
  // Three attempts have two gaps between them, so two pauses are enough: 60 ms before the second
  // request and 120 ms before the third.
  t.delete_notice_pauses = {Millis(60), Millis(120)};
  SetTimings(t);
  resetIdentityForTests({"", "jwt", "", "", "g", "", "", ""});
  backend_.Reply("DELETE", "/api/connector/functions/x", {500, ""});
  LogCapture logs;
  ASSERT_FALSE(notifyConnectorItemDeleted("x").ok());
  auto reqs = backend_.Requests("DELETE", "/api/connector/functions/x");
  ASSERT_EQ(reqs.size(), 3u);
  // Lower bounds only: a loaded machine may stretch a gap, but nothing may shorten it below the
  // configured pause.
  EXPECT_GE(reqs[1].at - reqs[0].at, Millis(60));
  EXPECT_GE(reqs[2].at - reqs[1].at, Millis(120));
  // The third failure is logged like the first two, although no further attempt follows it.
  EXPECT_EQ(logs.Matching("⚠️  notify backend (tentativa").size(), 3u);
  EXPECT_TRUE(logs.Contains("⚠️  notify backend (tentativa 3): status 500"));
}

TEST_F(BackendCallsTest, DeletionNoticeNetworkFailure) {
  resetIdentityForTests({"", "jwt", "", "", "g", "", "", ""});
  setBackendURL("http://127.0.0.1:1");  // nothing listens there
  LogCapture logs;
  auto r = notifyConnectorItemDeleted("x");
  ASSERT_FALSE(r.ok());
  // `rfind(prefix, 0) == 0` is a "starts with" test: it looks at position 0 alone. What follows
  // the prefix is the network error's own wording, which is not pinned here.
  EXPECT_EQ(r.error().Text().rfind("tentativa 3: erro de rede: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(logs.Matching("⚠️  notify backend (tentativa").size(), 3u);
}

// Only a request that cannot be made counts as "erro ao criar requisicao" (not logged); a reply the
// client cannot follow is a failure on the way, logged at each attempt.
TEST_F(BackendCallsTest, DeletionNoticeTellsAnUnbuiltRequestFromAFailureOnTheWay) {
  // `error_prefix` tells the two kinds of failure apart, and `logged` confirms it: zero lines when
  // no attempt could begin, three when each attempt failed.
  struct Case {
    const char* name;
    std::string backend_url;  // empty: the fake backend
    std::optional<FakeReply> reply;
    const char* error_prefix;
    std::size_t logged;
  };
  const std::vector<Case> cases = {
      {"address that does not parse", "http://[::1", std::nullopt, "erro ao criar requisicao: ", 0},
      {"redirect to another scheme", "", FakeReply{302, "", {{"Location", "ftp://127.0.0.1/x"}}},
       "tentativa 3: erro de rede: ", 3},
      {"redirect that does not parse", "", FakeReply{302, "", {{"Location", "http://[::1"}}},
       "tentativa 3: erro de rede: ", 3},
  };
  resetIdentityForTests({"", "jwt", "bc_tok", "", "g", "", "", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, because the unparsable address of the first row would otherwise stay in
    // force for the redirect rows.
    setBackendURL(c.backend_url.empty() ? backend_.BaseUrl() : c.backend_url);
    if (c.reply) backend_.Reply("DELETE", "/api/connector/functions/x", *c.reply);
    LogCapture logs;
    auto r = notifyConnectorItemDeleted("x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(c.error_prefix, 0), 0u) << r.error().Text();
    EXPECT_EQ(logs.Matching("⚠️  notify backend (tentativa").size(), c.logged);
  }
}

// ---- token calls ----

TEST_F(BackendCallsTest, LoginStoresSessionAndGroup) {
  struct Case {
    const char* name;
    ConnectorConfig before;
    ConnectorConfig after;
    const char* current_group;
    const char* effective;
  };
  // Without a connector token the reply decides the identity: group g9 is stored and the connector
  // ID is built from it as "connector-g9", while the reply's own "connector_id" is not used. With
  // a connector token of the same group only the session token changes: the group name stays
  // "Old", the current group is not set, and the connector token remains the effective one.
  const Case cases[] = {
      {"no_connector_token", {"connector-old", "", "", "", "gold", "Old", "", ""},
       {"connector-g9", "jwt-new", "", "", "g9", "Nove", "", ""}, "g9", "jwt-new"},
      {"connector_token_keeps_its_group", {"connector-g9", "", "bc_keep", "t", "g9", "Old", "", ""},
       {"connector-g9", "jwt-new", "bc_keep", "t", "g9", "Old", "", ""}, "", "bc_keep"},
  };
  backend_.Reply("POST", "/api/connector/login",
                 {200, R"({"token":"jwt-new","connector_id":"ignored","group_id":"g9","group_name":"Nove",
                          "user_email":"a@b.c","user_name":"Ana"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.ClearRequests();
    resetIdentityForTests(c.before);
    // Cleared for each row: the second expects an empty current group, and "g9" left by the first
    // would hide whether this sign-in had set it.
    setCurrentGroupID("");
    LogCapture logs;
    ASSERT_TRUE(loginToBackend("a@b.c", "s3cret").ok());
    auto req = backend_.Requests("POST", "/api/connector/login").at(0);
    // The connector ID sent is the one held before the call, so the first row sends
    // "connector-old" although it ends as "connector-g9".
    EXPECT_EQ(req.body, R"({"email":"a@b.c","password":"s3cret","connector_id":")" + c.before.ConnectorID + "\"}");
    // A sign-in carries no bearer token, even in the row where a connector token is held.
    EXPECT_EQ(req.Header("Authorization"), "");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    // Comparing the encoded records checks the written fields together and shows both texts when
    // they differ.
    EXPECT_EQ(EncodeIdentity(identitySnapshot()), EncodeIdentity(c.after));
    EXPECT_EQ(getEffectiveToken(), c.effective);
    EXPECT_EQ(currentGroupID(), c.current_group);
    EXPECT_TRUE(logs.Contains("   User: Ana (a@b.c)"));
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
  }
}

TEST_F(BackendCallsTest, LoginFailures) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* prefix;
    ConnectorConfig before;
    // Zero means that the error did not come from a status: the reply was a 200 whose body could
    // not be decoded.
    int status;  // of the error
  };
  const ConnectorConfig session_only{"connector-g", "old", "", "", "g", "G", "", ""};
  const ConnectorConfig token_held{"connector-g", "old", "bc_keep", "t", "g", "G", "", ""};
  const char* other_group = R"({"token":"jwt-other","group_id":"g9","group_name":"Nove"})";
  // In the last two rows the backend answers 200; the 403 is set on this side, when the account's
  // group differs from that of the connector token. An empty group counts as different too.
  const Case cases[] = {
      {"refused", {401, "bad credentials"}, "login failed (status 401): bad credentials", session_only, 401},
      {"undecodable", {200, "{"}, "error decoding response: unexpected end of JSON input", session_only, 0},
      {"wrong_type", {200, R"({"token":5})"}, "error decoding response: json: cannot unmarshal number", session_only, 0},
      // While a connector token is held, an account of another group may not sign in.
      {"account_of_another_group", {200, other_group}, "a conta pertence a outro grupo", token_held, 403},
      {"account_without_group", {200, R"({"token":"jwt-admin","group_id":""})"}, "a conta pertence a outro grupo",
       token_held, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetIdentityForTests(c.before);
    // Writes the starting identity to disk, so that the comparison at the end has a real file to
    // show unchanged, not a missing one.
    ASSERT_TRUE(saveConnectorConfig().ok());
    const std::string file_before = testing::ReadFile(dir_.File("data/connector_config.json"));
    backend_.Reply("POST", "/api/connector/login", c.reply);
    auto r = loginToBackend("a@b.c", "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(c.prefix, 0), 0u) << r.error().Text();
    EXPECT_EQ(r.error().HttpStatus(), c.status);
    // Only the two other-group rows expect 403, so the status stands for "this error and no other"
    // in both directions.
    EXPECT_EQ(r.error().Is(ErrAccountOfOtherGroup()), c.status == 403);
    EXPECT_EQ(EncodeIdentity(identitySnapshot()), EncodeIdentity(c.before));
    EXPECT_EQ(testing::ReadFile(dir_.File("data/connector_config.json")), file_before);
  }
}

// Sign-ins that overlap, alternating two groups: once they have all returned, the identity file,
// the record and the current IDs (what the link and /health use) name the same group.
TEST_F(BackendCallsTest, SimultaneousSignInsLeaveOneConsistentIdentity) {
  backend_.Handle("POST", "/api/connector/login", [](const testing::RecordedRequest& req) {
    // The opening quote belongs to the search: it ties "g2@" to the start of the email value in
    // the JSON body.
    const std::string group = req.body.find("\"g2@") != std::string::npos ? "g2" : "g1";
    // Held back a little, so the replies arrive together and the sign-ins overlap.
    return FakeReply{.status = 200,
                     .body = R"({"token":"jwt-)" + group + R"(","group_id":")" + group + R"(","group_name":"G"})",
                     .delay = std::chrono::milliseconds(20)};
  });
  // Which sign-in ends last is up to the scheduler: a few rounds give every ordering a chance.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Odd and even threads sign in to different groups, two each. `i` is captured by value,
      // since the loop goes on while the thread runs.
      threads.emplace_back([i] { EXPECT_TRUE(loginToBackend(i % 2 ? "g2@x" : "g1@x", "pw").ok()); });
    }
    // The checks need all sign-ins to have returned; while one is still storing its answer, the
    // file, the record and the current IDs need not agree yet.
    for (auto& t : threads) t.join();
    const ConnectorConfig record = identitySnapshot();
    ConnectorConfig file;
    ASSERT_TRUE(DecodeIdentity(testing::ReadFile(dir_.File("data/connector_config.json")), file).ok());
    ASSERT_EQ(file.GroupID, record.GroupID);
    ASSERT_EQ(file.AuthToken, record.AuthToken);
    ASSERT_EQ(currentGroupID(), record.GroupID);
    ASSERT_EQ(currentConnectorID(), record.ConnectorID);
    // Token and group must stem from the same reply: "jwt-g2" with group "g1" would mean that two
    // sign-ins had mixed their fields.
    ASSERT_EQ(record.AuthToken, "jwt-" + record.GroupID);
  }
}

TEST_F(BackendCallsTest, RevalidationStoresGroupOrRefuses) {
  resetIdentityForTests({"", "", "bc_x", "", "", "", "", ""});
  // The status is 200, so the refusal has to be read from `valid` in the body. The whole body goes
  // into the error text, and no group is stored.
  backend_.Reply("POST", "/api/connector/validate-token", {200, R"({"valid":false,"error":"revoked"})"});
  auto r = revalidateConnectorToken();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(token inválido: {"valid":false,"error":"revoked"})");
  EXPECT_EQ(getGroupID(), "");

  backend_.Reply("POST", "/api/connector/validate-token",
                 {200, R"({"valid":true,"group_id":"g1","group_name":"G","token_id":"t1","client_id":"c","connector_name":"Loja"})"});
  ASSERT_TRUE(revalidateConnectorToken().ok());
  // `back()` and not `at(0)`: the refused call above is still in the recorded list.
  auto req = backend_.Requests("POST", "/api/connector/validate-token").back();
  EXPECT_EQ(req.body, R"({"token":"bc_x"})");
  EXPECT_EQ(req.Header("Authorization"), "");
  auto id = identitySnapshot();
  // The ID is not in the reply; it is derived from the group, "connector-" followed by "g1".
  EXPECT_EQ(id.ConnectorID, "connector-g1");
  EXPECT_EQ(id.ConnectorName, "Loja");
  EXPECT_EQ(id.TokenID, "t1");
}

TEST_F(BackendCallsTest, RefreshTokenRenewsSessionOnly) {
  resetIdentityForTests({"connector-g", "jwt-old", "", "", "g", "G", "", ""});
  backend_.Reply("POST", "/api/auth/refresh", {200, R"({"token":"jwt-new","expires_at":1767225600})"});
  ASSERT_TRUE(refreshToken().ok());
  auto req = backend_.Requests("POST", "/api/auth/refresh").at(0);
  // The renewal is authorised by the session token it replaces, so the old token must go out
  // before the new one is stored.
  EXPECT_EQ(req.Header("Authorization"), "Bearer jwt-old");
  EXPECT_EQ(getAuthToken(), "jwt-new");
  EXPECT_EQ(getGroupID(), "g");

  // With a connector token nothing is sent.
  backend_.ClearRequests();
  // A session token is present as well, yet the connector token alone decides: it does not expire
  // through this route, so the call succeeds without a request.
  resetIdentityForTests({"connector-g", "jwt", "bc_x", "", "g", "G", "", ""});
  EXPECT_TRUE(refreshToken().ok());
  EXPECT_TRUE(backend_.Requests().empty());

  resetIdentityForTests({"connector-g", "jwt", "", "", "g", "G", "", ""});
  backend_.Reply("POST", "/api/auth/refresh", {401, "expired"});
  auto r = refreshToken();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "backend retornou status 401: expired");
}

TEST_F(BackendCallsTest, RenewalLoopRetriesThenKeepsItsRhythm) {
  resetIdentityForTests({"connector-g", "jwt", "", "", "g", "G", "", ""});
  backend_.ReplyOnce("POST", "/api/auth/refresh", {500, "down"});
  backend_.Reply("POST", "/api/auth/refresh", {200, R"({"token":"jwt2","expires_at":0})"});
  LogCapture logs;
  StartTracked(tokenRenewalLoop);
  ASSERT_TRUE(logs.WaitFor("✅ Token renewed successfully! Valid for 24 more hours"));
  // The 5 minutes and 24 hours are fixed wording in the log lines; the real pauses come from the
  // shrunk timings, as the gap check below shows.
  EXPECT_TRUE(logs.Contains("❌ Error renewing token: backend retornou status 500: down. Retrying in 5 minutes..."));
  auto reqs = backend_.Requests("POST", "/api/auth/refresh");
  ASSERT_GE(reqs.size(), 2u);  // a later tick may already have come
  EXPECT_GE(reqs[1].at - reqs[0].at, timings().token_renewal_retry);
  // A third request shows that the loop goes on after a success and does not end with its first
  // renewal.
  ASSERT_TRUE(backend_.WaitForRequests("POST", "/api/auth/refresh", 3));
}

// Every sign-in and activation asks for the refresh loop and (for a session token) the renewal
// loop: one of each runs however often they are asked for, and it still does its work.
TEST_F(BackendCallsTest, RepeatedStartsKeepOneRefreshLoopAndOneRenewalLoop) {
  resetIdentityForTests({"connector-g", "jwt", "", "", "g", "G", "", ""});
  backend_.Reply("POST", "/api/auth/refresh", {200, R"({"token":"jwt2","expires_at":0})"});
  backend_.Reply("GET", "/api/connector/config-version", {200, R"({"version":1})"});
  // Baseline for the count below, since threads from elsewhere in the program may already be
  // running.
  const std::size_t threads_before = TaskThreadCount();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    // Asking again while a loop runs must return without starting a second one. The renewal loop
    // is called directly in a task, so each surplus task has to end by itself.
    startConfigRefreshLoop();
    StartTracked(tokenRenewalLoop, "token renewal");
  }
  // A loop holds its thread while it waits: 200 of each would hold 400.
  EXPECT_TRUE(testing::WaitFor([&] { return TaskThreadCount() <= threads_before + 8; }));
  ASSERT_TRUE(backend_.WaitForRequests("POST", "/api/auth/refresh", 2));
  ASSERT_TRUE(backend_.WaitForRequests("GET", "/api/connector/config-version", 2));
  // One renewal per tick of one ticker. Ticks fall on a fixed grid, and one that fell while a late
  // renewal ran is taken at once after it, so two renewals may come close together on a loaded
  // machine; but by any moment there are no more renewals than ticks so far (200 loops would make
  // 200 a tick).
  const auto renewals = backend_.Requests("POST", "/api/auth/refresh");
  // Dividing two durations gives a whole number. With an interval of 100 ms, a last renewal 250 ms
  // after the start counts 2 ticks and allows 3 renewals. `start` is taken before any loop exists,
  // so the count is not too low for the real grid.
  const auto ticks = (renewals.back().at - start) / timings().token_renewal_interval;
  EXPECT_LE(static_cast<std::int64_t>(renewals.size()), static_cast<std::int64_t>(ticks) + 1);
}

// A call that names no time limit of its own still has one, so a backend that accepts and never
// answers cannot hold the caller (a console request among them) for good.
TEST_F(BackendCallsTest, EveryBackendCallHasATimeLimit) {
  Timings t = Timings::ForTests();
  // The limit of 200 ms, the bound of 2 s below and the reply's delay of 3 s are kept well apart:
  // returning within the bound proves that the call gave up by itself and did not wait for the
  // answer.
  t.backend_call_timeout = std::chrono::milliseconds(200);
  SetTimings(t);
  backend_.Reply("POST", "/api/connector/validate-token", {.status = 200, .body = "{}", .delay = std::chrono::seconds(3)});
  const auto start = std::chrono::steady_clock::now();
  auto r = callBackend({.method = "POST", .path = "/api/connector/validate-token", .json_body = "{}", .bearer = false});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Errc::kTimeout)) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// ---- connect sequence ----

struct StepLog {
  std::atomic<int> registered{0}, refresh{0}, renewal{0}, connected{0};
};

// Builds steps whose configuration load is a real request to the fake backend, without storing
// anything, while the others only count. The steps keep a reference to `log`, so it must outlive
// their use.
ConnectSteps stepsAgainst(StepLog& log) {
  ConnectSteps s;
  s.loadConfig = []() -> Result<void> {
    auto r = http::Do({.method = "GET",
                       .url = backendURL() + "/api/connector/full-config",
                       .headers = {{"Authorization", "Bearer " + getEffectiveToken()}}});
    if (!r.ok()) return r.error();
    // The status travels on the error beside the text. The sequence can then tell a rejected
    // credential from a backend in trouble without searching the words of the reply.
    if (r->status != 200) return Errorf("backend returned {}: {}", r->status, r->body).WithStatus(static_cast<int>(r->status));
    return Ok();
  };
  s.registerAll = [&log] { ++log.registered; };
  s.startRefreshLoop = [&log] { ++log.refresh; };
  s.startRenewalLoop = [&log] { ++log.renewal; };
  s.connect = [&log] { ++log.connected; };
  return s;
}

TEST_F(BackendCallsTest, ConnectSequenceSucceedsAfterNetworkFailures) {
  StepLog steps;
  setConnectSteps(stepsAgainst(steps));
  resetIdentityForTests({"connector-g", "jwt", "", "", "g", "G", "", ""});
  // A dropped connection and a 503 are treated alike, as a passing network error: the sequence
  // pauses and loads again, with both tokens left alone.
  backend_.ReplyOnce("GET", "/api/connector/full-config", {.drop_connection = true});
  backend_.ReplyOnce("GET", "/api/connector/full-config", {503, "busy"});
  backend_.Reply("GET", "/api/connector/full-config", {200, "{}"});
  LogCapture logs;
  startupConnect();
  EXPECT_TRUE(logs.Contains("🌐 Network error (attempt 1). Retrying in 5ms..."));
  EXPECT_TRUE(logs.Contains("🌐 Network error (attempt 2). Retrying in 10ms..."));
  EXPECT_TRUE(logs.Contains("✅ Valid token, configuration loaded successfully (group: g, connector: connector-g)"));
  // The load ran three times, but the steps after it belong to the one success and run once.
  EXPECT_EQ(steps.registered, 1);
  EXPECT_EQ(steps.refresh, 1);
  EXPECT_EQ(steps.renewal, 1);  // a session token is renewed
  EXPECT_EQ(steps.connected, 1);
  EXPECT_EQ(currentConnectorID(), "connector-g");
}

TEST_F(BackendCallsTest, RejectedConnectorTokenIsKeptAndRetriedWithGrowingPauses) {
  StepLog steps;
  setConnectSteps(stepsAgainst(steps));
  resetIdentityForTests({"connector-g", "", "bc_tok", "t", "g", "G", "", ""});
  ASSERT_TRUE(saveConnectorConfig().ok());
  backend_.Reply("GET", "/api/connector/full-config", {401, "invalid token"});
  LogCapture logs;
  // Runs as a task because the sequence does not give up while a connector token is refused;
  // called directly it would never return here.
  StartTracked(startupConnect);
  // Five pauses lie before the sixth request, so by then the five log lines wanted below have been
  // written.
  ASSERT_TRUE(backend_.WaitForRequests("GET", "/api/connector/full-config", 6));
  StopBackgroundLoops();
  // The pauses follow the list 5, 10, 30, 60 ms and then stay at its last value, which is why
  // attempts 4 and 5 both name 60.
  const char* want[] = {
      "🔑 Connector token rejected (attempt 1). Keeping token and retrying in 5ms...",
      "🔑 Connector token rejected (attempt 2). Keeping token and retrying in 10ms...",
      "🔑 Connector token rejected (attempt 3). Keeping token and retrying in 30ms...",
      "🔑 Connector token rejected (attempt 4). Keeping token and retrying in 60ms...",
      "🔑 Connector token rejected (attempt 5). Keeping token and retrying in 60ms...",
  };
  for (const char* w : want) EXPECT_TRUE(logs.Contains(w)) << w;
  auto reqs = backend_.Requests("GET", "/api/connector/full-config");
  // Indexes count from zero: this is the gap after the third attempt, announced as 30 ms.
  EXPECT_GE(reqs[3].at - reqs[2].at, Millis(30));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer bc_tok");
  EXPECT_EQ(getConnectorToken(), "bc_tok");
  EXPECT_EQ(steps.connected, 0);
}

TEST_F(BackendCallsTest, RejectedSessionIsClearedAndTheSequenceEnds) {
  StepLog steps;
  setConnectSteps(stepsAgainst(steps));
  resetIdentityForTests({"connector-g", "jwt", "", "", "g", "G", "", ""});
  backend_.Reply("GET", "/api/connector/full-config", {403, "forbidden"});
  LogCapture logs;
  // Can be called directly, unlike the case above: a refused session token is given up at the
  // first answer, so the sequence returns after one request.
  startupConnect();
  EXPECT_TRUE(logs.Contains("🔒 JWT rejected. Clearing session..."));
  EXPECT_EQ(backend_.Requests("GET", "/api/connector/full-config").size(), 1u);
  EXPECT_FALSE(isConfigured());
  // Clearing the session empties the token but keeps connector ID and group. "auth_token" is
  // written even when empty, whereas the empty connector token fields are left out.
  EXPECT_EQ(testing::ReadFile(dir_.File("data/connector_config.json")),
            "{\n  \"connector_id\": \"connector-g\",\n  \"auth_token\": \"\",\n  \"group_id\": \"g\",\n"
            "  \"group_name\": \"G\"\n}");
  EXPECT_EQ(steps.connected, 0);
}

// A sign-in, an activation or a sign-out made while a renewal, a revalidation or the connect
// sequence waits for the backend stands: the late answer, about a credential the agent no longer
// holds, neither brings a token back nor replaces or clears the new one, in memory or in the file.
TEST_F(BackendCallsTest, ATokenCallDoesNotUndoAnIdentityChangeMadeWhileItRan) {
  const ConnectorConfig session{"connector-g", "jwt-old", "", "", "g", "G", "", ""};
  const ConnectorConfig token_without_group{"", "", "bc_old", "", "", "", "", ""};
  const std::string renewed = R"({"token":"jwt-renewed","expires_at":0})";
  const std::string validated =
      R"({"valid":true,"group_id":"g1","group_name":"G1","token_id":"t1","client_id":"c1","connector_name":"Velha"})";
  // `start` is held when the request goes out, `meanwhile` changes the identity before `reply` is
  // given, and `want` is what must remain in memory and on disk.
  struct Case {
    const char* name;
    ConnectorConfig start;
    const char* method;
    const char* path;
    FakeReply reply;
    std::function<Result<void>()> call;
    std::function<void()> meanwhile;  // runs when the backend has the request, before it answers
    ConnectorConfig want;
  };
  // Each reply would be acted on if nothing had changed: a renewed token, a validated group, a
  // refusal that clears the session. The wanted identity is therefore the one made by `meanwhile`,
  // untouched by that reply; for the sign-out it is an empty record.
  const Case cases[] = {
      {"sign_out_during_renewal", session, "POST", "/api/auth/refresh", {200, renewed}, refreshToken,
       [] {
         // Clearing changes the record in memory, so a save follows to bring the file along. The
         // other rows go through commitIdentity and need no separate save.
         clearAllConfig();
         ASSERT_TRUE(saveConnectorConfig().ok());
       },
       {}},
      {"sign_in_during_renewal", session, "POST", "/api/auth/refresh", {200, renewed}, refreshToken,
       [] {
         ASSERT_TRUE(commitIdentity([](ConnectorConfig& r) {
                       setAuthInfo(r, "jwt-other", "g2", "G2");
                       return true;
                     }).ok());
       },
       {"connector-g2", "jwt-other", "", "", "g2", "G2", "", ""}},
      {"activation_during_revalidation", token_without_group, "POST", "/api/connector/validate-token", {200, validated},
       revalidateConnectorToken,
       [] {
         ASSERT_TRUE(commitIdentity([](ConnectorConfig& r) {
                       setConnectorTokenInfo(r, "bc_new", "t2", "g2", "G2", "c2", "Nova");
                       return true;
                     }).ok());
       },
       {"connector-g2", "", "bc_new", "t2", "g2", "G2", "Nova", "c2"}},
      {"sign_in_while_the_old_session_is_rejected", session, "GET", "/api/connector/full-config", {401, "expired"},
       [] {
         startupConnect();
         return Result<void>(Ok());
       },
       [] {
         ASSERT_TRUE(commitIdentity([](ConnectorConfig& r) {
                       setAuthInfo(r, "jwt-other", "g2", "G2");
                       return true;
                     }).ok());
       },
       {"connector-g2", "jwt-other", "", "", "g2", "G2", "", ""}},
  };
  StepLog steps;
  setConnectSteps(stepsAgainst(steps));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetIdentityForTests(c.start);
    ASSERT_TRUE(saveConnectorConfig().ok());
    // The handler makes the change on the backend's side while the caller is still waiting. This
    // fixes the order (request sent, identity changed, answer given) without any sleeping.
    backend_.Handle(c.method, c.path, [&c](const testing::RecordedRequest&) {
      c.meanwhile();
      return c.reply;
    });
    (void)c.call();
    // The call's own result is left open; what counts is the identity that is held afterwards.
    EXPECT_EQ(EncodeIdentity(identitySnapshot()), EncodeIdentity(c.want));
    EXPECT_EQ(testing::ReadFile(dir_.File("data/connector_config.json")), EncodeIdentity(c.want));
  }
}

TEST_F(BackendCallsTest, TheWordInvalidAloneIsNotARejection) {
  StepLog steps;
  setConnectSteps(stepsAgainst(steps));
  resetIdentityForTests({"connector-g", "jwt", "", "", "g", "G", "", ""});
  // A 400 is no refusal of the credential, whatever its text says. The sequence keeps the session,
  // tries again and connects on the second reply.
  backend_.ReplyOnce("GET", "/api/connector/full-config", {400, "invalid group"});
  backend_.Reply("GET", "/api/connector/full-config", {200, "{}"});
  startupConnect();
  EXPECT_EQ(getAuthToken(), "jwt");
  EXPECT_EQ(steps.connected, 1);
}

TEST_F(BackendCallsTest, ConnectorTokenWithoutGroupIsRevalidatedFirst) {
  StepLog steps;
  setConnectSteps(stepsAgainst(steps));
  resetIdentityForTests({"", "", "bc_tok", "", "", "", "", ""});
  // The failed validation is logged but does not end the sequence: the token may still be good, so
  // the configuration is loaded with it all the same.
  backend_.Reply("POST", "/api/connector/validate-token", {500, "down"});
  backend_.Reply("GET", "/api/connector/full-config", {200, "{}"});
  LogCapture logs;
  startupConnect();
  EXPECT_TRUE(logs.Contains("⚠️ Error revalidating token: token inválido: down"));
  // Only a session token needs the renewal loop; with a connector token the sequence logs that and
  // leaves the step out.
  EXPECT_EQ(steps.renewal, 0);
  EXPECT_TRUE(logs.Contains("🔑 Permanent token - auto-renewal not needed"));
  EXPECT_EQ(steps.connected, 1);
}

}  // namespace
}  // namespace connector::core
