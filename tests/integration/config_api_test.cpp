// The console's configuration item API over HTTP, in the agent's own process with every folder's
// registration operations wired in, against the fake backend: what the store holds, what the
// function registry answers to and what the backend was told, for each kind of item; refusals
// that must change nothing; secrets that never come back out; concurrent edits of one item; the
// roles and the forced reload.
#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/agent/feature_wiring.hpp"
#include "connector/console/http_server.hpp"
#include "connector/console/sessions.hpp"
#include "connector/console/web_server.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/core/runtime.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/config_api_fixture.hpp"
#include "tests/support/test_services.hpp"

namespace connector {
namespace {

namespace bj = boost::json;
using testing::ConsoleApiTest;
using testing::FakeReply;
using testing::LogCapture;

// Each test sends requests through Call and then looks in up to three places: core::snapshotConfig
// for the store, core::buscarFuncao for the callable names, and the requests recorded by backend_.
// Store and registry belong to the whole process, so loops that reuse an ID or count items first
// reset them or delete what they made. Notices about created or edited functions are waited for
// before they are read, while deletions and data source copies are counted as soon as the call has
// returned. Two tests hold back the backend's answer with a condition variable, to force a
// deletion into the middle of a create or an edit.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// One kind of function item: its route, a body to create it, a body that renames it.
struct FunctionKind {
  // Doubles as the key that storedFunctions compares with, so the text must match one of its three
  // branches exactly.
  const char* name;
  // The route of the whole list, used for creation; "/" and the ID are appended for an update or a
  // deletion.
  const char* path;
  // Asks for the ID "mine", which the server is expected to ignore in favour of one of its own.
  std::string create;
  std::string rename;  // as an update body
};

// The registry is looked up by name alone, without the kind, so every entry has names of its own;
// a shared name could let one kind's check pass on another kind's leftover.
const std::vector<FunctionKind> kFunctionKinds = {
    {"query function", "/api/config/functions",
     R"({"id":"mine","name":"qf_one","datasource_id":"ds1","query":"SELECT 1","active":true})",
     R"({"name":"qf_two","datasource_id":"ds1","query":"SELECT 2","active":true})"},
    {"script", "/api/config/scripts",
     R"({"id":"mine","name":"sc_one","code":"return 1","language":"javascript","active":true})",
     R"({"name":"sc_two","code":"return 2","language":"javascript","timeout":5,"active":true})"},
    {"api connector", "/api/config/api-connectors",
     R"({"id":"mine","name":"api_one","base_url":"http://127.0.0.1:9","method":"GET","path":"/x","active":true})",
     R"({"name":"api_two","base_url":"http://127.0.0.1:9","method":"GET","path":"/y","active":true})"},
};

// The name of the one stored item of a kind, with its ID.
std::vector<std::pair<std::string, std::string>> storedFunctions(const std::string& kind) {
  // Returns every stored item of the kind, in store order, so a comparison with a one-element list
  // also catches extra or duplicate items. An unknown kind gives an empty list, which would
  // satisfy a check for emptiness, so callers must pass one of the three names.
  core::ConfigLists c = core::snapshotConfig();
  std::vector<std::pair<std::string, std::string>> out;
  if (kind == "query function")
    for (const auto& f : c.QueryFunctions) out.emplace_back(f.ID, f.Name);
  if (kind == "script")
    for (const auto& s : c.Scripts) out.emplace_back(s.ID, s.Name);
  if (kind == "api connector")
    for (const auto& a : c.APIConnectors) out.emplace_back(a.ID, a.Name);
  return out;
}

// Takes one item per kind through its whole life. Each turn deletes what it made, so every
// comparison can expect exactly one stored item of that kind, and none at the end.
TEST_F(ConsoleApiTest, EachFunctionKindIsCreatedRenamedAndDeletedInStoreRegistryAndBackend) {
  for (const FunctionKind& kind : kFunctionKinds) {
    SCOPED_TRACE(kind.name);
    // The record spans the turns: without this, index 0 further down would be the previous kind's
    // creation and the wait for one request would be met at once.
    backend_.ClearRequests();
    auto created = Call("POST", kind.path, kind.create);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = std::string(bj::parse(created.body).at("id").as_string());
    // The pattern demands version digit 4 and a variant digit of 8, 9, a or b, so the "mine" of
    // the body cannot pass.
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    const std::string first = std::string(bj::parse(created.body).at("name").as_string());
    EXPECT_EQ(storedFunctions(kind.name), (std::vector<std::pair<std::string, std::string>>{{id, first}}));
    EXPECT_NE(core::buscarFuncao(first), nullptr);
    // The test does not rely on the notice having reached the backend by the time the console has
    // its answer. The wait is an ASSERT because at(0) would throw on an empty record.
    ASSERT_TRUE(backend_.WaitForRequests("POST", "/api/functions", 1));
    const bj::value announced = bj::parse(backend_.Requests("POST", "/api/functions").at(0).body);
    EXPECT_EQ(announced.at("name"), first.c_str());
    EXPECT_EQ(announced.at("connector_function_id"), id.c_str());
    EXPECT_EQ(announced.at("connector_id"), "connector-g1");
    EXPECT_EQ(announced.at("group_id"), "g1");

    auto renamed = Call("PUT", std::string(kind.path) + "/" + id, kind.rename);
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    const std::string second = std::string(bj::parse(renamed.body).at("name").as_string());
    // A rename keeps the ID; it is what ties the stored item, the route and the backend's copy
    // together.
    EXPECT_EQ(bj::parse(renamed.body).at("id"), id.c_str());
    EXPECT_EQ(storedFunctions(kind.name), (std::vector<std::pair<std::string, std::string>>{{id, second}}));
    EXPECT_NE(core::buscarFuncao(second), nullptr);
    // Two counts from the last clearing: the creation at index 0 and the rename at index 1.
    ASSERT_TRUE(backend_.WaitForRequests("POST", "/api/functions", 2));
    EXPECT_EQ(bj::parse(backend_.Requests("POST", "/api/functions").at(1).body).at("name"), second.c_str());

    auto deleted = Call("DELETE", std::string(kind.path) + "/" + id);
    EXPECT_EQ(deleted.status, 204) << deleted.body;
    EXPECT_TRUE(deleted.body.empty());
    EXPECT_TRUE(storedFunctions(kind.name).empty());
    EXPECT_EQ(core::buscarFuncao(second), nullptr);
    // Counted without a wait: the single deletion notice has to be in before the console answers
    // 204.
    EXPECT_EQ(backend_.Requests("DELETE", "/api/connector/functions/" + id).size(), 1u);
    core::removerFuncao(first);  // a rename leaves the former name's entry
  }
}

// Makes a creation notice and a deletion overlap and records the order in which the backend
// applied them. If the deletion were applied first, the late creation would leave the backend with
// an item the console no longer has.
TEST_F(ConsoleApiTest, AnItemDeletedWhileItsCreationIsRegisteredStaysDeletedAtTheBackend) {
  // Each way of making an item: where the backend learns of it and of its deletion, and where the
  // console deletes it.
  struct Creation {
    // The kind is what the lookup below is asked for, which need not match the route: the import
    // route makes a query function.
    std::string kind, path, body;
    std::string announce;        // the backend's route that learns of the new item
    // Functions are acknowledged with 201 and data sources with 200; for deletions the pair is 204
    // and 200.
    int announced_status;
    std::string backend_delete;  // the backend's route of a deletion, without the ID
    int deleted_status;
    std::string console_delete;  // the console's route of a deletion, without the ID
  };
  const std::string fn_delete = "/api/connector/functions/";
  std::vector<Creation> creations;
  for (const FunctionKind& kind : kFunctionKinds) {
    creations.push_back({kind.name, kind.path, kind.create, "/api/functions", 201, fn_delete, 204, std::string(kind.path) + "/"});
  }
  // An import has a route of its own but yields a query function, so it is announced, looked up
  // and deleted like one.
  creations.push_back({"query function", "/api/config/import", R"({"functions":[{"name":"imported","query":"SELECT 1"}]})",
                       "/api/functions", 201, fn_delete, 204, "/api/config/functions/"});
  creations.push_back({"datasource", "/api/config/datasources", R"({"name":"Vendas","type":"postgres","host":"db"})",
                       "/api/connector/datasources", 200, "/api/connector/datasources/", 200, "/api/config/datasources/"});
  // Extends storedFunctions, which knows only the three function kinds, with data sources in the
  // same pair form, so the loop can treat all creations alike.
  auto stored = [](const std::string& kind) {
    if (kind != "datasource") return storedFunctions(kind);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& ds : core::snapshotConfig().DataSources) out.emplace_back(ds.ID, ds.Name);
    return out;
  };
  for (const Creation& c : creations) {
    SCOPED_TRACE(c.path);
    // Each turn expects exactly one item of its kind and looks its name up afterwards, so neither
    // store nor registry may carry anything over from the turn before.
    core::resetConfigForTests();
    core::clearFunctionsForTests();
    // The backend applies each request when it answers: the new item is held back until the
    // deletion has come in (or for half a second).
    std::mutex mu;
    // One condition variable serves both directions, the test waiting for arrived and the
    // creation's handler for deleted; hence notify_all and a predicate in each wait. All three
    // variables are guarded by mu.
    std::condition_variable cv;
    bool arrived = false, deleted = false;
    std::vector<std::string> applied;
    backend_.Handle("POST", c.announce, [&](const testing::RecordedRequest&) {
      // The wait gives up mu, so the test can see arrived and the other handler can set deleted.
      // Recording comes after the wait: a deletion sent without regard to the pending creation
      // ends the wait and is listed first, which fails the test. If the console holds the deletion
      // back, the 500 ms run out and "create" is listed first.
      std::unique_lock lock(mu);
      arrived = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return deleted; });
      applied.push_back("create");
      return FakeReply{c.announced_status, "{}"};
    });
    // Needs its own thread, since the call may not return while the backend withholds its answer.
    // Any status below 300 will do, because the creation routes and the import share this line.
    std::thread create([&] { EXPECT_LT(Call("POST", c.path, c.body).status, 300); });
    {
      std::unique_lock lock(mu);
      // The predicate covers the case where the handler has already set arrived and notified
      // before this wait began; five seconds is only the limit for giving up.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived; }));
    }
    // The ID is taken from the store because the answer to the creation may still be outstanding.
    // It also shows that the item is stored before the backend has acknowledged it.
    const auto made = stored(c.kind);
    ASSERT_EQ(made.size(), 1u);
    const std::string id = made.at(0).first;
    // The route contains the generated ID, so it can be set up only now, and it has to be in place
    // before the console is told to delete.
    backend_.Handle("DELETE", c.backend_delete + id, [&](const testing::RecordedRequest&) {
      std::lock_guard lock(mu);
      deleted = true;
      applied.push_back("delete");
      cv.notify_all();
      return FakeReply{c.deleted_status, ""};
    });
    // A plain 204, not the 207 of a partial success: the deletion notice must have been delivered
    // too.
    EXPECT_EQ(Call("DELETE", c.console_delete + id).status, 204);
    // The store and registry are examined only after the creating call has ended, so a late step
    // of the creation that put the item back would be noticed.
    create.join();
    EXPECT_TRUE(stored(c.kind).empty());
    EXPECT_EQ(core::buscarFuncao(made.at(0).second), nullptr) << "the deleted item is not callable";
    std::lock_guard lock(mu);
    EXPECT_EQ(applied, (std::vector<std::string>{"create", "delete"})) << "the backend must not keep the deleted item";
  }
  backend_.Reply("POST", "/api/functions", {201, "{}"});
}

// Covers one rule set per kind in a single store. The parts do not disturb each other's index 0,
// since every kind has a list of its own.
TEST_F(ConsoleApiTest, ScriptsAndConnectorsKeepTheirOwnFieldRules) {
  // A script's time-out of 0 becomes 30 on create only; any other value is kept.
  struct Timeout {
    std::string body;
    std::int64_t stored;
  };
  for (const Timeout& t : std::vector<Timeout>{{R"({"name":"t0","timeout":0})", 30},
                                               {R"({"name":"tn","timeout":-5})", -5},
                                               {R"({"name":"t15","timeout":15})", 15}}) {
    auto r = Call("POST", "/api/config/scripts", t.body);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(bj::parse(r.body).at("timeout").as_int64(), t.stored) << t.body;
  }
  // The first script was sent with 0 and stored as 30. Sending the same 0 by PUT must now store 0,
  // which shows that the default belongs to creation alone.
  const std::string id = core::snapshotConfig().Scripts.at(0).ID;
  ASSERT_EQ(Call("PUT", "/api/config/scripts/" + id, R"({"name":"t0","timeout":0})").status, 200);
  EXPECT_EQ(core::snapshotConfig().Scripts.at(0).Timeout, 0);

  // A query function's update keeps the stored name and data source where the body has none, and
  // registers that stored record; the answer shows what was sent.
  auto qf = Call("POST", "/api/config/functions", R"({"name":"kept","datasource_id":"ds1","query":"SELECT 1"})");
  const std::string qf_id = std::string(bj::parse(qf.body).at("id").as_string());
  // Only the query is sent. The absent name turns up as an empty string in the answer, while the
  // store keeps "kept" and "ds1" and takes over "SELECT 2"; the answer is therefore not a picture
  // of the stored record.
  auto upd = Call("PUT", "/api/config/functions/" + qf_id, R"({"query":"SELECT 2"})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(bj::parse(upd.body).at("name"), "");
  const core::QueryFunction stored = core::snapshotConfig().QueryFunctions.at(0);
  EXPECT_EQ(stored.Name, "kept");
  EXPECT_EQ(stored.DataSourceID, "ds1");
  EXPECT_EQ(stored.Query, "SELECT 2");
  EXPECT_NE(core::buscarFuncao("kept"), nullptr);

  // An API connector keeps its creation time; an inactive one leaves the registry.
  auto api = Call("POST", "/api/config/api-connectors", R"({"name":"on","active":true})");
  const bj::value made = bj::parse(api.body);
  const std::string api_id = std::string(made.at("id").as_string());
  // Both times must come from one reading of the clock, or a new item would look as if it had been
  // edited.
  EXPECT_EQ(made.at("created_at"), made.at("updated_at"));
  ASSERT_NE(core::buscarFuncao("on"), nullptr);
  // Taken from the store and not from the answer, because an update's answer does not carry the
  // stored creation time, as the check on the zero date below shows.
  const core::Timestamp created_at = core::snapshotConfig().APIConnectors.at(0).CreatedAt;
  EXPECT_FALSE(created_at.IsZero());
  auto off = Call("PUT", "/api/config/api-connectors/" + api_id, R"({"name":"on","active":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  // The body has no creation time, so the answer shows the zero time, yet the stored one must
  // survive the edit.
  EXPECT_EQ(bj::parse(off.body).at("created_at"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(core::snapshotConfig().APIConnectors.at(0).CreatedAt, created_at);
  // The name is the same as before, so its absence can come only from the switch to inactive and
  // not from a rename.
  EXPECT_EQ(core::buscarFuncao("on"), nullptr);
  auto one = Call("GET", "/api/config/api-connectors/" + api_id);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(bj::parse(one.body).at("active"), false);
}

// An absent key and null both mean "no change", while an empty list is a real value that removes
// the restriction. Were null or absence read as an empty list, an ordinary edit from the page
// would open a restricted function to everyone the roles had kept out.
TEST_F(ConsoleApiTest, AQueryFunctionEditThatDoesNotSendItsRolesKeepsThem) {
  // A function the backend delivered with a role restriction; the functions page neither shows
  // nor sends the roles. Only a body that holds the key changes them, here and at the backend.
  struct Case {
    const char* roles_in_body;  // nullptr: the key is not sent
    std::vector<std::string> stored;
    // The JSON the backend must receive. After an unchanged edit it is the full stored list, and
    // after a clearing it is [] and not null.
    const char* announced;
  };
  for (const Case& c : std::vector<Case>{{nullptr, {"r1", "r2"}, R"(["r1","r2"])"},
                                         {"null", {"r1", "r2"}, R"(["r1","r2"])"},
                                         {R"(["r3"])", {"r3"}, R"(["r3"])"},
                                         {"[]", {}, "[]"}}) {
    SCOPED_TRACE(c.roles_in_body ? c.roles_in_body : "absent");
    // The same fixed ID is added in every turn, and the checks read index 0, so the store must be
    // empty first.
    core::resetConfigForTests();
    backend_.ClearRequests();
    // Put straight into the store, past the HTTP routes, so that the notice awaited below is the
    // one caused by the PUT.
    core::QueryFunction fn;
    fn.ID = "f-roles";
    fn.Name = "vendas_restritas";
    fn.DataSourceID = "ds1";
    fn.Query = "SELECT 1";
    fn.BackendID = "b-1";
    fn.AllowedRoleIDs = std::vector<std::string>{"r1", "r2"};
    ASSERT_TRUE(core::addQueryFunction(fn).ok());
    std::string body = R"({"name":"vendas_restritas","description":"editada","datasource_id":"ds1",)"
                       R"("query":"SELECT 2","parameters":[],"cache_minutes":0,"active":true,"is_public":false)";
    // The body is put together in pieces so that the key can be truly missing. For the third case
    // the end becomes ,"allowed_role_ids":["r3"]} and for the first just the closing brace.
    if (c.roles_in_body != nullptr) body += std::string(R"(,"allowed_role_ids":)") + c.roles_in_body;
    body += "}";
    auto r = Call("PUT", "/api/config/functions/f-roles", body);
    ASSERT_EQ(r.status, 200) << r.body;
    const core::QueryFunction stored = core::snapshotConfig().QueryFunctions.at(0);
    EXPECT_EQ(stored.Query, "SELECT 2");
    EXPECT_EQ(std::vector<std::string>(stored.AllowedRoleIDs), c.stored);
    ASSERT_TRUE(backend_.WaitForRequests("POST", "/api/functions", 1));
    // Compared as parsed values, so spacing in the notice does not matter, but the order of the
    // roles does.
    EXPECT_EQ(bj::parse(backend_.Requests("POST", "/api/functions").back().body).at("allowed_role_ids"),
              bj::parse(c.announced));
  }
}

// Checks the rule for the other two kinds, in the store only: absent or null keeps r1, ["r2"]
// replaces it, and [] clears it. Both kinds run through the same four cases.
TEST_F(ConsoleApiTest, AScriptOrConnectorEditThatDoesNotSendItsRolesKeepsThem) {
  // Items the backend delivered with roles; their pages neither show nor send them.
  auto roles_of = [](const std::string& kind) {
    // Reads index 0 without a check, so it may be called only while the store holds an item of
    // that kind; the reset and the add in each turn see to that.
    const core::ConfigLists c = core::snapshotConfig();
    return kind == "script" ? std::vector<std::string>(c.Scripts.at(0).AllowedRoleIDs)
                            : std::vector<std::string>(c.APIConnectors.at(0).AllowedRoleIDs);
  };
  struct Case {
    const char* roles_in_body;  // nullptr: the key is not sent
    std::vector<std::string> stored;
  };
  const std::vector<Case> cases = {{nullptr, {"r1"}}, {"null", {"r1"}}, {R"(["r2"])", {"r2"}}, {"[]", {}}};
  for (const char* kind : {"script", "api connector"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + (c.roles_in_body ? c.roles_in_body : "absent"));
      // Both kinds and all four cases use the ID "i1", and roles_of looks only at the first item,
      // so nothing may remain from the previous turn.
      core::resetConfigForTests();
      std::string path;
      // The loop variable is a plain character pointer; wrapping it compares the text, where == on
      // two pointers would compare addresses.
      if (std::string_view(kind) == "script") {
        core::GoScript s;
        s.ID = "i1";
        s.Name = "calc";
        s.AllowedRoleIDs = std::vector<std::string>{"r1"};
        ASSERT_TRUE(core::addGoScript(s).ok());
        path = "/api/config/scripts/i1";
      } else {
        core::APIConnector a;
        a.ID = "i1";
        a.Name = "crm";
        a.AllowedRoleIDs = std::vector<std::string>{"r1"};
        ASSERT_TRUE(core::addAPIConnector(a).ok());
        path = "/api/config/api-connectors/i1";
      }
      std::string body = std::string(R"({"name":")") + (std::string_view(kind) == "script" ? "calc" : "crm") +
                         R"(","description":"editado","active":false)";
      if (c.roles_in_body != nullptr) body += std::string(R"(,"allowed_role_ids":)") + c.roles_in_body;
      body += "}";
      auto r = Call("PUT", path, body);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(roles_of(kind), c.stored);
    }
  }
}

// Follows the password through a creation, three edits and a deletion. After each write it has to
// be empty in the answer but complete both in the store and in the copy sent to the backend.
TEST_F(ConsoleApiTest, DataSourcesAreSyncedWithTheBackendAndKeepTheirPassword) {
  // Set before the first call, because the creation already sends a copy to the backend.
  backend_.Reply("POST", "/api/connector/datasources", {200, "{}"});
  auto created = Call("POST", "/api/config/datasources",
                      R"({"id":"mine","name":"Vendas","type":"postgres","host":"db","port":5432,"username":"u","password":"s3cret","active":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  const bj::value answer = bj::parse(created.body);
  const std::string id = std::string(answer.at("id").as_string());
  EXPECT_TRUE(std::regex_match(id, kUuidV4));
  EXPECT_EQ(answer.at("password"), "");
  // The empty password in the answer must be a mask applied to the output only; the stored record
  // keeps the real one.
  EXPECT_EQ(core::getDataSource(id)->Password, "s3cret");
  // The backend's copy needs the password to reach the database.
  ASSERT_EQ(backend_.Requests("POST", "/api/connector/datasources").size(), 1u);
  const bj::value synced = bj::parse(backend_.Requests("POST", "/api/connector/datasources").at(0).body);
  // The copy is sent as an array, here with a single data source, hence the at(0) before the ID
  // and the connection settings.
  EXPECT_EQ(synced.at(0).at("id"), id.c_str());
  EXPECT_EQ(synced.at(0).at("connection_info").at("password"), "s3cret");

  struct Edit {
    const char* body;
    // Expected in two places after each edit: in the store and in the latest copy sent to the
    // backend.
    const char* stored_password;
  };
  // The edits build on one another. An empty password and a missing one both keep "s3cret"; the
  // third sends a new value and replaces it. That one has to come last, since the stored password
  // carries over into the next turn.
  for (const Edit& e : std::vector<Edit>{
           {R"({"name":"Vendas","type":"postgres","host":"db2","port":5432,"password":"","active":true})", "s3cret"},
           {R"({"name":"Vendas","type":"postgres","host":"db2","port":5432,"active":true})", "s3cret"},
           {R"({"name":"Vendas","type":"postgres","host":"db2","port":5432,"password":"n3w","active":true})", "n3w"}}) {
    SCOPED_TRACE(e.body);
    auto r = Call("PUT", "/api/config/datasources/" + id, e.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bj::parse(r.body).at("password"), "");
    EXPECT_EQ(core::getDataSource(id)->Password, e.stored_password);
    // Shows that the edit itself was applied, so a kept password is not merely the result of an
    // update that did nothing.
    EXPECT_EQ(core::getDataSource(id)->Host, "db2");
    // The last recorded copy belongs to the edit just made. It must hold the password from the
    // store, not the empty or missing one from the body.
    EXPECT_EQ(bj::parse(backend_.Requests("POST", "/api/connector/datasources").back().body)
                  .at(0).at("connection_info").at("password"),
              e.stored_password);
  }
  auto list = Call("GET", "/api/config/datasources");
  EXPECT_EQ(bj::parse(list.body).at(0).at("password"), "");

  backend_.Reply("DELETE", "/api/connector/datasources/" + id, {200, ""});
  auto gone = Call("DELETE", "/api/config/datasources/" + id);
  EXPECT_EQ(gone.status, 204);
  // The exact text matters: a list without items is written as [] with a line end, not as null.
  EXPECT_EQ(Call("GET", "/api/config/datasources").body, "[]\n");
  EXPECT_EQ(backend_.Requests("DELETE", "/api/connector/datasources/" + id).size(), 1u);
  // Nothing secret reached the log.
  EXPECT_FALSE(logs_.Contains("s3cret"));
  EXPECT_FALSE(logs_.Contains("n3w"));
}

// The counterpart for an existing item: the copy sent by an edit creates or replaces the record at
// the backend, so if it were applied after the deletion it would bring the data source back.
TEST_F(ConsoleApiTest, ADataSourceDeletedWhileItsEditIsSyncedStaysDeletedAtTheBackend) {
  backend_.Reply("POST", "/api/connector/datasources", {200, "{}"});
  // Done while the plain reply is still in place, so this first copy is neither held back nor
  // listed in applied, which must contain the edit and the deletion alone.
  auto created = Call("POST", "/api/config/datasources", R"({"name":"Vendas","type":"postgres","host":"db"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = std::string(bj::parse(created.body).at("id").as_string());

  // The backend applies each request when it answers: the edit's copy of the data source is
  // held back until the deletion has come in (or for half a second).
  std::mutex mu;
  std::condition_variable cv;
  bool edit_arrived = false, deleted = false;
  std::vector<std::string> applied;
  backend_.Handle("POST", "/api/connector/datasources", [&](const testing::RecordedRequest&) {
    // As the entry is made after the wait, applied shows whether the console kept the order: a
    // deletion that overtakes the edit ends the wait and stands first, one that is held back lets
    // the wait run out and "upsert" stands first.
    std::unique_lock lock(mu);
    edit_arrived = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return deleted; });
    applied.push_back("upsert");
    return FakeReply{200, "{}"};
  });
  // The ID is known already, so this handler can be installed before the edit starts and no
  // deletion can miss it.
  backend_.Handle("DELETE", "/api/connector/datasources/" + id, [&](const testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    deleted = true;
    applied.push_back("delete");
    cv.notify_all();
    return FakeReply{200, ""};
  });

  std::thread edit([&] {
    EXPECT_EQ(Call("PUT", "/api/config/datasources/" + id, R"({"name":"Vendas","type":"postgres","host":"db2"})").status,
              200);
  });
  {
    std::unique_lock lock(mu);
    // The deletion may start only when the edit is already talking to the backend; sent earlier,
    // it could remove the data source first and the edit would find nothing to change.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return edit_arrived; }));
  }
  EXPECT_EQ(Call("DELETE", "/api/config/datasources/" + id).status, 204);
  // Only after the edit has ended is it certain that none of its steps can put the data source
  // back into the store.
  edit.join();
  EXPECT_FALSE(core::getDataSource(id).has_value());
  std::lock_guard lock(mu);
  EXPECT_EQ(applied, (std::vector<std::string>{"upsert", "delete"}))
      << "the backend must not hold the deleted data source again";
}

// Needs a reachable PostgreSQL server, because the driver has to be opened for real before it can
// be dropped. A driver that stayed in the cache would outlive the record it was opened from.
TEST_F(ConsoleApiTest, EditingOrDeletingADataSourceDropsItsOpenDriver) {
  auto svc = testing::PgService();
  SKIP_WITHOUT_SERVICE(svc, "PostgreSQL test server");
  // In a fmt format string a doubled brace stands for a literal one, so the outer pair becomes the
  // JSON object and the single pairs take the values.
  const std::string body = fmt::format(
      R"({{"name":"pg","type":"postgres","host":"{}","port":{},"database":"{}","username":"{}","password":"{}","active":true}})",
      svc->host, svc->port, svc->dbname, svc->user, svc->password);
  for (const char* method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    auto created = Call("POST", "/api/config/datasources", body);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = std::string(bj::parse(created.body).at("id").as_string());
    // Opening the driver by ID is what fills the cache; the count of 1 afterwards proves that
    // there is something to drop.
    auto driver = datasources::GetDriverByID(id);
    ASSERT_TRUE(driver.ok()) << driver.error().Text();
    ASSERT_EQ(datasources::CachedDriverCount(), 1u);
    // The PUT sends the very body the data source was created with, so even an edit that changes
    // no setting has to drop the driver.
    auto r = Call(method, "/api/config/datasources/" + id, method == std::string("PUT") ? body : "");
    EXPECT_LT(r.status, 300) << r.body;
    // The zero also prepares the next turn: the PUT turn leaves its data source stored, but
    // without an open driver, so the count of 1 holds again.
    EXPECT_EQ(datasources::CachedDriverCount(), 0u);
  }
}

// Treats password, token and api_key as secrets and username as an open setting. The creation's
// answer, the single item and the list must all mask alike.
TEST_F(ConsoleApiTest, SecretsOfAPIConnectorsAreWrittenOutEmptyAndKeptOnUpdate) {
  auto created = Call("POST", "/api/config/api-connectors",
                      R"({"name":"crm","auth_type":"basic","active":true,
                          "auth_config":{"username":"ana","password":"pw-1","token":"tk-1","api_key":"ak-1"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = std::string(bj::parse(created.body).at("id").as_string());
  // The secret keys stay in the object with empty values instead of disappearing, so a page that
  // sends the object back unchanged sends empty secrets, which the first edit below shows to mean
  // "keep".
  const bj::value masked = bj::parse(R"({"api_key":"","password":"","token":"","username":"ana"})");
  EXPECT_EQ(bj::parse(created.body).at("auth_config"), masked);
  EXPECT_EQ(bj::parse(Call("GET", "/api/config/api-connectors/" + id).body).at("auth_config"), masked);
  EXPECT_EQ(bj::parse(Call("GET", "/api/config/api-connectors").body).at(0).at("auth_config"), masked);

  struct Edit {
    const char* auth_config;
    // The complete map, so a key that was lost or added shows up as well as a wrong value.
    core::StringMap stored;
  };
  // Each edit starts from the result of the one before. The first sends empty secrets and changes
  // nothing. The second replaces the token with "tk-2" and leaves out two secrets, which stay. The
  // third sends null: the three secrets stay, including "tk-2", but username is no secret and
  // goes.
  for (const Edit& e : std::vector<Edit>{
           {R"({"username":"ana","password":"","token":"","api_key":""})",
            {{"api_key", "ak-1"}, {"password", "pw-1"}, {"token", "tk-1"}, {"username", "ana"}}},
           {R"({"username":"bia","token":"tk-2"})",
            {{"api_key", "ak-1"}, {"password", "pw-1"}, {"token", "tk-2"}, {"username", "bia"}}},
           {"null", {{"api_key", "ak-1"}, {"password", "pw-1"}, {"token", "tk-2"}}}}) {
    SCOPED_TRACE(e.auth_config);
    auto r = Call("PUT", "/api/config/api-connectors/" + id,
                  std::string(R"({"name":"crm","auth_type":"basic","active":true,"auth_config":)") + e.auth_config + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    const bj::value answer = bj::parse(r.body);
    if (std::string_view(e.auth_config) == "null") {
      EXPECT_TRUE(answer.at("auth_config").is_null()) << "the answer shows the body's settings: none";
    } else {
      // Looks only at the keys the answer contains, so a secret missing from the body may be
      // missing here too; what is present must be empty, even the token just sent.
      for (const auto& [key, value] : answer.at("auth_config").as_object()) {
        if (key != "username") EXPECT_EQ(value, "") << key;
      }
    }
    EXPECT_EQ(core::getAPIConnector(id)->AuthConfig, e.stored);
  }
  // Placed after the last request so that the old and the new token and the secrets of every edit
  // are covered.
  for (const char* secret : {"pw-1", "tk-1", "ak-1", "tk-2"}) EXPECT_FALSE(logs_.Contains(secret)) << secret;
}

// The body sent is broken JSON, which would otherwise be answered with 400. A 403 therefore proves
// that the template check comes before the parsing, and that a template item is refused whatever
// is sent.
TEST_F(ConsoleApiTest, TemplateItemsAreRefusedBeforeTheirBodyIsRead) {
  core::QueryFunction fn;
  fn.ID = "tf";
  fn.Name = "from_template";
  fn.IsFromTemplate = true;
  ASSERT_TRUE(core::addQueryFunction(fn).ok());
  core::GoScript sc;
  sc.ID = "ts";
  sc.Name = "script_from_template";
  sc.IsFromTemplate = true;
  ASSERT_TRUE(core::addGoScript(sc).ok());
  core::APIConnector api;
  api.ID = "ta";
  api.Name = "api_from_template";
  api.IsFromTemplate = true;
  ASSERT_TRUE(core::addAPIConnector(api).ok());
  // Taken once before all six refusals; a change made by any of them would remain and show in the
  // comparison at the end.
  const core::ConfigLists before = core::snapshotConfig();

  struct Case {
    const char* method;
    const char* path;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"PUT", "/api/config/functions/tf",
            "Template functions cannot be edited locally. Edit the original function in the admin panel."},
           {"DELETE", "/api/config/functions/tf",
            "Template functions cannot be deleted locally. Remove the template association in the admin panel."},
           {"PUT", "/api/config/scripts/ts",
            "Template scripts cannot be edited locally. Edit the original script in the admin panel."},
           {"DELETE", "/api/config/scripts/ts",
            "Template scripts cannot be deleted locally. Remove the template association in the admin panel."},
           {"PUT", "/api/config/api-connectors/ta",
            "Template API connectors cannot be edited locally. Edit the original in the admin panel."},
           {"DELETE", "/api/config/api-connectors/ta",
            "Template API connectors cannot be deleted locally. Remove the template association in the admin panel."}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The deletions get the broken body as well, so they too must be refused without regard to it.
    auto r = Call(c.method, c.path, "{this is not json");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, std::string(c.text) + "\n");
  }
  const core::ConfigLists after = core::snapshotConfig();
  EXPECT_EQ(after.QueryFunctions, before.QueryFunctions);
  EXPECT_EQ(after.Scripts, before.Scripts);
  EXPECT_EQ(after.APIConnectors, before.APIConnectors);
  // Asked without a route, this covers the whole record: no kind of notice may have left for the
  // backend.
  EXPECT_TRUE(backend_.Requests().empty());
}

// Tries every broken body against creation and update for each kind, and then compares the lists,
// the number of registered functions and the backend's record with their state before.
TEST_F(ConsoleApiTest, BadBodiesAndUnknownIDsChangeNothing) {
  // One stored item of each kind, to be left exactly as it is.
  core::DataSource ds;
  ds.ID = "d1";
  ds.Name = "ds";
  ds.Password = "keep";
  ASSERT_TRUE(core::addDataSource(ds).ok());
  core::QueryFunction fn;
  fn.ID = "f1";
  fn.Name = "fn";
  ASSERT_TRUE(core::addQueryFunction(fn).ok());
  core::GoScript sc;
  sc.ID = "s1";
  sc.Name = "sc";
  ASSERT_TRUE(core::addGoScript(sc).ok());
  core::APIConnector api;
  api.ID = "a1";
  api.Name = "api";
  ASSERT_TRUE(core::addAPIConnector(api).ok());
  const core::ConfigLists before = core::snapshotConfig();
  // The count catches a registration under any name, which looking up a single name could not.
  const std::size_t registered = core::contarFuncoes();

  struct Case {
    std::string method, path, body;
    int status;
    std::string text;  // the start of the answer
  };
  // Pairs of a body and the start of its error text. The texts stop short because the rest names a
  // type or field that differs from kind to kind. The empty and the cut-off body share one
  // message.
  const std::vector<std::pair<std::string, std::string>> bad_bodies = {
      {"", "unexpected end of JSON input"},
      {"{\"name\":", "unexpected end of JSON input"},
      {"[1]", "json: cannot unmarshal array into Go value of type"},
      {R"({"name":7})", "json: cannot unmarshal number into Go struct field"},
      {R"({"active":"yes"})", "json: cannot unmarshal string into Go struct field"}};
  std::vector<Case> cases;
  // Gives 45 cases: for each of the four kinds five bodies by POST and by PUT plus one unknown ID,
  // which is 11 times 4, and the GET added after the loop.
  for (const auto& [kind, stored_id] : std::vector<std::pair<std::string, std::string>>{
           {"datasources", "d1"}, {"functions", "f1"}, {"scripts", "s1"}, {"api-connectors", "a1"}}) {
    const std::string list = "/api/config/" + kind;
    for (const auto& [body, text] : bad_bodies) {
      cases.push_back({"POST", list, body, 400, text});
      // Addresses an item that exists, so the 400 is due to the body and cannot be hidden by a 404
      // for the ID.
      cases.push_back({"PUT", list + "/" + stored_id, body, 400, text});
    }
    // Here the body is valid and only the ID is unknown. The empty text matches any answer, as
    // every string starts with the empty one, so just the status and the line end are checked.
    cases.push_back({"PUT", list + "/nope", R"({"name":"ghost"})", 404, ""});
  }
  cases.push_back({"GET", "/api/config/api-connectors/nope", "", 404, "Connector não encontrado"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    EXPECT_TRUE(r.body.ends_with("\n"));
  }
  const core::ConfigLists after = core::snapshotConfig();
  EXPECT_EQ(after.DataSources, before.DataSources);
  EXPECT_EQ(after.QueryFunctions, before.QueryFunctions);
  EXPECT_EQ(after.Scripts, before.Scripts);
  EXPECT_EQ(after.APIConnectors, before.APIConnectors);
  EXPECT_EQ(core::contarFuncoes(), registered);
  EXPECT_EQ(core::buscarFuncao("ghost"), nullptr);
  EXPECT_TRUE(backend_.Requests().empty());
}

// A 207 means that the local change is done and the backend's part failed; nothing is rolled back.
// The first half covers refused names on create and update, the second failed deletion notices.
TEST_F(ConsoleApiTest, PartialSuccessIsAnswered207AndTheLocalChangeStays) {
  // The backend refuses the script's name: stored and callable here, the warning in the user's
  // language.
  backend_.Reply("POST", "/api/functions", {409, R"({"code":"function_name_taken"})"});
  auto r = Call("POST", "/api/config/scripts", R"({"name":"taken","code":"return 1","language":"javascript"})", "en-US");
  ASSERT_EQ(r.status, 207) << r.body;
  const bj::value warned = bj::parse(r.body);
  // Just the item and the warning; the item sits under a key of its own instead of being the whole
  // body as in a plain success.
  EXPECT_EQ(warned.as_object().size(), 2u);
  EXPECT_EQ(warned.at("script").at("name"), "taken");
  EXPECT_EQ(warned.at("warning"), bj::string(console::Translate("en-US", "functions.name_taken")));
  // Guards the check above: if the text were missing and the key itself came back, both sides
  // there would be equal without any translation.
  EXPECT_NE(console::Translate("en-US", "functions.name_taken"), "functions.name_taken");
  EXPECT_NE(core::buscarFuncao("taken"), nullptr);
  const std::string id = std::string(warned.at("script").at("id").as_string());
  ASSERT_EQ(core::snapshotConfig().Scripts.size(), 1u);
  // The same refusal on an update: the new code is stored all the same, and the warning follows
  // the language of this request, not that of the creation.
  auto again = Call("PUT", "/api/config/scripts/" + id, R"({"name":"taken","code":"return 2"})", "pt-BR");
  ASSERT_EQ(again.status, 207) << again.body;
  EXPECT_EQ(bj::parse(again.body).at("warning"), bj::string(console::Translate("pt-BR", "functions.name_taken")));
  EXPECT_EQ(core::snapshotConfig().Scripts.at(0).Code, "return 2");

  // The backend fails the deletion notice with a text full of quotes: the item is gone here, the
  // answer says so in valid JSON, after every attempt.
  backend_.Reply("POST", "/api/functions", {201, "{}"});
  for (const FunctionKind& kind : kFunctionKinds) {
    SCOPED_TRACE(kind.name);
    auto made = Call("POST", kind.path, kind.create);
    const std::string item = std::string(bj::parse(made.body).at("id").as_string());
    const std::string notice = "/api/connector/functions/" + item;
    // Quotes and a backslash copied unescaped into the answer would break its JSON. The expected
    // warning names only the attempt and the status.
    backend_.Reply("DELETE", notice, {500, R"(he said "no" \ twice)"});
    auto del = Call("DELETE", std::string(kind.path) + "/" + item);
    ASSERT_EQ(del.status, 207) << del.body;
    EXPECT_EQ(del.body, R"({"status":"deleted_locally","backend_warning":"tentativa 3: backend retornou status 500"})"
                        "\n");
    // Three requests for one deletion: the console tries again after a 500, and the warning
    // reports the last attempt, number 3.
    EXPECT_EQ(backend_.Requests("DELETE", notice).size(), 3u);
    // Looks for this one ID instead of an empty list, because the script "taken" from the first
    // half is still stored.
    for (const auto& [stored_id, name] : storedFunctions(kind.name)) EXPECT_NE(stored_id, item);
  }
}

// Sends each request with the origin of another site and expects 403 for all of them, then checks
// that neither the functions, the registry nor the backend were touched.
TEST_F(ConsoleApiTest, ForeignPagesCannotDriveTheJsonRoutes) {
  core::QueryFunction fn;
  fn.ID = "f1";
  fn.Name = "fn";
  ASSERT_TRUE(core::addQueryFunction(fn).ok());
  const core::ConfigLists before = core::snapshotConfig();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  // Well-formed requests, among them an update and a deletion of a function that exists, so the
  // refusal cannot be put down to a bad body or an unknown ID.
  const std::vector<Case> cases = {{"POST", "/api/config/functions", R"({"name":"evil"})"},
                                   {"PUT", "/api/config/functions/f1", R"({"name":"evil"})"},
                                   {"DELETE", "/api/config/functions/f1", ""},
                                   {"POST", "/api/config/datasources", R"({"name":"evil"})"},
                                   {"POST", "/api/config/import", R"({"functions":[{"name":"evil"}]})"},
                                   {"POST", "/api/config/export", R"({"function_ids":["f1"]})"},
                                   {"POST", "/api/config/reload", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(Call(c.method, c.path, c.body, "", "http://evil.example").status, 403);
  }
  EXPECT_EQ(core::snapshotConfig().QueryFunctions, before.QueryFunctions);
  EXPECT_EQ(core::buscarFuncao("evil"), nullptr);
  EXPECT_TRUE(backend_.Requests().empty());
  // The console's own page passes.
  EXPECT_EQ(Call("POST", "/api/config/functions", R"({"name":"mine"})", "", OwnOrigin()).status, 201);
}

// The same list is served to two kinds of caller, the console's user and a holder of the backend's
// token, while no credentials or a different token give 401.
TEST_F(ConsoleApiTest, RolesAreListedToTheConsoleAndToTheBackendOnly) {
  backend_.Reply("GET", "/api/connector/full-config",
                 {200, R"({"roles":[{"id":"r1","name":"Vendas","description":"d","client_id":"c"}]})"});
  // The roles are not created through the console here; they arrive with the full configuration,
  // so a reload has to come first.
  auto reload = Call("POST", "/api/config/reload");
  ASSERT_EQ(reload.status, 200) << reload.body;
  // Compared as raw text, so the order of the members and the line end are part of what is
  // checked.
  const std::string roles = R"([{"id":"r1","name":"Vendas","description":"d","client_id":"c"}])" "\n";
  EXPECT_EQ(Call("GET", "/api/roles").body, roles);
  auto bearer = CallAs("GET", "/api/roles", "", {{"Authorization", "Bearer bc_tok"}});
  EXPECT_EQ(bearer.status, 200);
  EXPECT_EQ(bearer.body, roles);
  EXPECT_EQ(CallAs("GET", "/api/roles", "", {}).status, 401);
  EXPECT_EQ(CallAs("GET", "/api/roles", "", {{"Authorization", "Bearer other"}}).status, 401);
}

// Runs a failing and then a successful reload over one local function. The first must leave it
// alone, the second must remove it, since the backend's lists take the place of the local ones and
// are not merged with them.
TEST_F(ConsoleApiTest, ReloadReplacesTheConfigurationOrLeavesItWhole) {
  core::QueryFunction local;
  local.ID = "local";
  local.Name = "local_only";
  ASSERT_TRUE(core::addQueryFunction(local).ok());

  // Valid for one request only, so the second reload gets the reply set further down.
  backend_.ReplyOnce("GET", "/api/connector/full-config", {500, "down"});
  auto failed = Call("POST", "/api/config/reload");
  EXPECT_EQ(failed.status, 500);
  const bj::value f = bj::parse(failed.body);
  EXPECT_EQ(f.at("success"), false);
  // Only the beginning is fixed, as the text goes on with the particular error.
  EXPECT_TRUE(std::string(f.at("message").as_string()).starts_with("Erro ao recarregar configuração: ")) << failed.body;
  // The local function is still there, so the lists may not be emptied before the backend's copy
  // has been fetched successfully.
  ASSERT_EQ(core::snapshotConfig().QueryFunctions.size(), 1u);

  backend_.Reply("GET", "/api/connector/full-config",
                 {200, R"({"functions":[{"id":"b1","name":"from_backend","function_data":{"query":"SELECT 1"},"active":true}]})"});
  auto ok = Call("POST", "/api/config/reload");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"message":"Configuração recarregada com sucesso do backend","success":true})" "\n");
  const core::ConfigLists now = core::snapshotConfig();
  ASSERT_EQ(now.QueryFunctions.size(), 1u) << "the backend's copy replaces the lists";
  EXPECT_EQ(now.QueryFunctions.at(0).Name, "from_backend");
  // The reload must also make the new function callable, not just list it.
  EXPECT_NE(core::buscarFuncao("from_backend"), nullptr);
}

// Many threads edit one connector and one function at once. Which version wins is left open; the
// result must be one version throughout, never the name of one edit with the path of another.
TEST_F(ConsoleApiTest, ConcurrentEditsOfOneItemLeaveOneWholeVersionInStoreAndRegistry) {
  auto made = Call("POST", "/api/config/api-connectors",
                   R"({"name":"v0","active":true,"auth_config":{"password":"the-secret"}})");
  ASSERT_EQ(made.status, 201);
  const std::string id = std::string(bj::parse(made.body).at("id").as_string());
  auto fn = Call("POST", "/api/config/functions", R"({"name":"q0","query":"SELECT 0"})");
  const std::string fn_id = std::string(bj::parse(fn.body).at("id").as_string());

  // Gives 48 rounds in all, each with two edits, one list and one creation.
  constexpr int kThreads = 6, kRounds = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing t; the rest may be taken by
    // reference, as all threads are joined before those variables go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Unique for each round: thread 2 in round 5 writes "v2_5", so the connector gets the path
        // "/v2_5" and the function the name "qv2_5".
        const std::string v = fmt::format("v{}_{}", t, i);
        // Every field of one version carries the same mark; the secret is left to the store.
        auto a = Call("PUT", "/api/config/api-connectors/" + id,
                      fmt::format(R"({{"name":"{0}","path":"/{0}","description":"{0}","active":true,"auth_config":{{"password":""}}}})", v));
        auto q = Call("PUT", "/api/config/functions/" + fn_id,
                      fmt::format(R"({{"name":"q{0}","query":"SELECT '{0}'","description":"{0}"}})", v));
        // Reads the list while other threads are writing. Only the status is checked, as the
        // content depends on the timing.
        auto l = Call("GET", "/api/config/api-connectors");
        // Failures are counted in an atomic and judged once after the join, so the rounds go on
        // after a failed one.
        if (a.status != 200 || q.status != 200 || l.status != 200) ++failures;
        // A create alongside: no item may be lost.
        if (Call("POST", "/api/config/scripts", fmt::format(R"({{"name":"s{}"}})", v)).status != 201) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  const core::ConfigLists c = core::snapshotConfig();
  ASSERT_EQ(c.APIConnectors.size(), 1u);
  const core::APIConnector& api = c.APIConnectors.at(0);
  // The winner is unknown, so the fields are compared with each other: with the name "v2_5" the
  // path has to be "/v2_5" and the description "v2_5".
  EXPECT_EQ(api.Path, "/" + api.Name);
  EXPECT_EQ(api.Description, api.Name);
  // Every one of the 48 edits sent an empty password, so each had to carry over the stored one,
  // even with another edit running at the same time.
  EXPECT_EQ(api.AuthConfig.at("password"), "the-secret");
  ASSERT_EQ(c.QueryFunctions.size(), 1u);
  const core::QueryFunction& q = c.QueryFunctions.at(0);
  // The description holds the bare mark, from which the query and the name are rebuilt: "v2_5"
  // gives SELECT 'v2_5' and "qv2_5".
  EXPECT_EQ(q.Query, "SELECT '" + q.Description + "'");
  EXPECT_EQ(q.Name, "q" + q.Description);
  // The registry serves the version the store holds.
  EXPECT_NE(core::buscarFuncao(api.Name), nullptr);
  // Only the final names are looked up; entries under former names say nothing here, since a
  // rename can leave them behind.
  EXPECT_NE(core::buscarFuncao(q.Name), nullptr);
  // 6 threads times 8 rounds make 48 scripts. Two creations that each started from the same old
  // list would lose one of them and lower the count.
  EXPECT_EQ(c.Scripts.size(), static_cast<std::size_t>(kThreads * kRounds));
  std::set<std::string> ids;
  for (const auto& s : c.Scripts) ids.insert(s.ID);
  // A set drops duplicates, so equal sizes mean that no two scripts made at the same time share an
  // ID.
  EXPECT_EQ(ids.size(), c.Scripts.size());
}

}  // namespace
}  // namespace connector
