/*
 * Checks the console's routes against one table that gives the method, pattern and guard of each
 * route in registration order. The fixture builds a fresh router with setupWebRoutes for each
 * test, and the tests walk the table without a session, then signed in, sending a sample request
 * to every row. Later tests cover path matching, the files open to everyone and the task pools of
 * the database routes. A new, moved or differently guarded route needs the same change in the
 * table.
 */
#include "connector/console/web_routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/console/dictionary_routes.hpp"
#include "connector/console/embedded_files.hpp"
#include "connector/console/sessions.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/runtime.hpp"

namespace connector::console {
namespace {

// What a request without credentials must meet: kSession redirects to "/" with 302, kPeer answers
// 401, and kOpen lets the request through to the handler.
enum class G { kSession, kPeer, kOpen };

struct RouteRow {
  std::string method;
  std::string pattern;
  G guard;
};

// The console's route table in its registration order (after the /static/ prefix route).
const std::vector<RouteRow> kTable = {
    {"GET", "/config", G::kSession},
    {"GET", "/config/datasources", G::kSession},
    {"GET", "/config/functions", G::kSession},
    {"GET", "/config/scripts", G::kSession},
    {"GET", "/config/api-connectors", G::kSession},
    {"GET", "/config/data-dictionary", G::kSession},
    {"GET", "/config/import-export", G::kSession},
    {"GET", "/templates/param_editor.js", G::kOpen},
    {"GET", "/templates/api_reference.js", G::kOpen},
    {"POST", "/api/locale", G::kOpen},
    {"GET", "/api/config/summary", G::kSession},
    {"GET", "/api/config/datasources", G::kSession},
    {"POST", "/api/config/datasources", G::kSession},
    {"PUT", "/api/config/datasources/{id}", G::kSession},
    {"DELETE", "/api/config/datasources/{id}", G::kSession},
    {"POST", "/api/config/datasources/{id}/test", G::kSession},
    {"GET", "/api/config/functions", G::kSession},
    {"POST", "/api/config/functions", G::kSession},
    {"PUT", "/api/config/functions/{id}", G::kSession},
    {"DELETE", "/api/config/functions/{id}", G::kSession},
    {"POST", "/api/config/functions/{id}/test", G::kSession},
    {"GET", "/api/config/scripts", G::kSession},
    {"POST", "/api/config/scripts", G::kSession},
    {"PUT", "/api/config/scripts/{id}", G::kSession},
    {"DELETE", "/api/config/scripts/{id}", G::kSession},
    {"POST", "/api/config/scripts/{id}/test", G::kSession},
    {"GET", "/api/config/api-connectors", G::kSession},
    {"POST", "/api/config/api-connectors", G::kSession},
    {"GET", "/api/config/api-connectors/{id}", G::kSession},
    {"PUT", "/api/config/api-connectors/{id}", G::kSession},
    {"DELETE", "/api/config/api-connectors/{id}", G::kSession},
    {"POST", "/api/config/api-connectors/{id}/test", G::kSession},
    {"GET", "/api/data-dictionary/tables/{datasource_id}", G::kSession},
    {"POST", "/api/data-dictionary/analyze/{datasource_id}", G::kSession},
    {"GET", "/api/data-dictionary/{id}", G::kSession},
    {"GET", "/api/data-dictionary/datasource/{datasource_id}", G::kSession},
    {"PUT", "/api/data-dictionary/{id}", G::kSession},
    {"DELETE", "/api/data-dictionary/{id}", G::kSession},
    {"GET", "/api/data-dictionary", G::kSession},
    {"GET", "/api/data-dictionary/{id}/progress", G::kSession},
    {"DELETE", "/api/data-dictionary/{dict_id}/table/{table_name}", G::kSession},
    {"DELETE", "/api/data-dictionary/{dict_id}/table/{table_name}/column/{column_name}", G::kSession},
    {"POST", "/generic-query/{datasource_id}", G::kPeer},
    {"POST", "/api/data-dictionary/{datasource_id}/register-query", G::kSession},
    {"POST", "/schema-discovery/{datasource_id}", G::kPeer},
    {"POST", "/execute-sql/{datasource_id}", G::kPeer},
    {"GET", "/api/data-dictionary/{datasource_id}/functions-status", G::kSession},
    {"POST", "/api/data-dictionary/{datasource_id}/register-function/{function_type}", G::kSession},
    {"DELETE", "/api/data-dictionary/{datasource_id}/unregister-function/{function_type}", G::kSession},
    {"POST", "/api/data-dictionary/{id}/publish", G::kPeer},
    {"GET", "/api/data-dictionary/backend/list", G::kPeer},
    {"POST", "/api/data-dictionary/backend/import", G::kPeer},
    {"POST", "/api/data-dictionary/sync", G::kPeer},
    {"POST", "/api/templates/sync", G::kPeer},
    {"POST", "/api/config/reload", G::kSession},
    {"POST", "/api/config/export", G::kSession},
    {"POST", "/api/config/import", G::kSession},
    {"POST", "/api/config/parse-descriptor", G::kSession},
    {"GET", "/api/roles", G::kPeer},
    {"POST", "/api/ai/improve-description", G::kSession},
    {"POST", "/api/ai/generate-code", G::kSession},
};

// A request path for a pattern: each variable becomes a sample segment.
std::string samplePath(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out += pattern[i];
      continue;
    }
    // Jumps to the closing brace, which the loop's own step then passes, so
    // "/api/config/scripts/{id}/test" becomes "/api/config/scripts/x1/test". Every '{' in a
    // pattern needs its '}', because the result of find is used unchecked.
    i = pattern.find('}', i);
    out += "x1";
  }
  return out;
}

// Path and target are the same here, so callers must pass a path without a query or escapes. A
// Host header is added to every request, after the caller's own headers.
HttpRequest request(const std::string& method, const std::string& path, HeaderList headers = {}) {
  HttpRequest q;
  q.method = method;
  q.target = path;
  q.path = path;
  q.headers = std::move(headers);
  q.headers.emplace_back("Host", "127.0.0.1:8081");
  return q;
}

// Starts each test with a new router and no cookie. A test counts as signed out until it calls
// SignIn().
class ConsoleRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handlers that call the backend meet a closed loopback port, never the real one. Not restored:
    // the sync route's background task may still be calling it after the test.
    core::setBackendURL("http://127.0.0.1:1");
    auto r = std::make_shared<Router>();
    // Routes are added while the router is still mutable; afterwards the tests hold it through a
    // pointer to const.
    setupWebRoutes(*r);
    router_ = r;
  }
  // Sessions and identity outlive the fixture, so they are cleared here. The configuration is not,
  // which is why the test that adds data sources resets it itself.
  void TearDown() override {
    consoleSessions().RevokeAll();
    core::resetIdentityForTests();
  }
  // Sets a session token and issues a cookie, since a cookie alone is refused when the identity
  // has no session token. No connector token is set, so the peer routes open through the cookie as
  // well.
  void SignIn() {
    core::ConnectorConfig id;
    id.AuthToken = "session-token";
    id.GroupID = "g1";
    core::resetIdentityForTests(id);
    cookie_ = "connector_session=" + consoleSessions().Issue();
  }
  HttpResponse Serve(const std::string& method, const std::string& path, HeaderList headers = {}) {
    // Sent only after SignIn(), so the same call serves both the signed-out and the signed-in
    // tests.
    if (!cookie_.empty()) headers.emplace_back("Cookie", cookie_);
    return ServeNow(router_, request(method, path, std::move(headers)));
  }

  std::shared_ptr<const Router> router_;
  std::string cookie_;
};

TEST_F(ConsoleRoutes, RegisteredInTheirOrderAfterTheStaticPrefix) {
  // The extra route is the /static/ prefix at index 0, which shifts every table row by one below.
  // Stopping here on a mismatch also keeps route(i + 1) within range.
  ASSERT_EQ(router_->size(), kTable.size() + 1);
  EXPECT_TRUE(router_->route(0).is_prefix());
  EXPECT_EQ(router_->route(0).pattern(), "/static/");
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const Route& r = router_->route(i + 1);
    SCOPED_TRACE(kTable[i].pattern);
    EXPECT_EQ(r.pattern(), kTable[i].pattern);
    // Compares the whole list, so a route that also accepted a second method would fail.
    EXPECT_EQ(r.methods(), std::vector<std::string>{kTable[i].method});
  }
}

// Uses an identity with a connector token but sends no credentials in the loop, so every guarded
// route must refuse. The PATCH request on each row shows that the method is checked before the
// guard: a guarded route answers 405 there, not 302 or 401.
TEST_F(ConsoleRoutes, GuardsWithoutASignedInBrowser) {
  // A connector token alone is no console session.
  core::ConnectorConfig id;
  id.ConnectorToken = "bc_token";
  id.GroupID = "g1";
  core::resetIdentityForTests(id);
  for (const auto& row : kTable) {
    SCOPED_TRACE(row.method + " " + row.pattern);
    HttpResponse r = Serve(row.method, samplePath(row.pattern));
    switch (row.guard) {
      case G::kSession:
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.Get("Location"), "/");
        EXPECT_EQ(r.Body().empty(), row.method != "GET");
        break;
      case G::kPeer: EXPECT_EQ(r.status, 401); break;
      // An open handler may reject the empty request in its own way, so only the replies of the
      // guards and the 404 of a missing route are ruled out.
      case G::kOpen:
        EXPECT_NE(r.status, 302);
        EXPECT_NE(r.status, 401);
        EXPECT_NE(r.status, 404);
        break;
    }
    // Each route answers its one method only.
    EXPECT_EQ(Serve("PATCH", samplePath(row.pattern)).status, 405);
  }
  // The backend's own token opens the peer routes.
  HttpResponse bearer = Serve("GET", "/api/roles", {{"Authorization", "Bearer bc_token"}});
  // The handler goes on to call the closed backend, so its final status isn't fixed; what matters
  // is that the guard let the token through.
  EXPECT_NE(bearer.status, 401);
}

// Sends sample requests with a session to every row and checks that neither a guard nor the router
// answered in place of the handler. The bodies are compared because the status alone can't tell
// who answered.
TEST_F(ConsoleRoutes, SignedInEveryRouteReachesItsHandler) {
  SignIn();
  for (const auto& row : kTable) {
    SCOPED_TRACE(row.method + " " + row.pattern);
    HttpResponse r = Serve(row.method, samplePath(row.pattern));
    EXPECT_NE(r.status, 302);
    EXPECT_NE(r.status, 405);
    // A handler may answer 401 or 404 itself (an unknown ID); the guard's and the router's own
    // replies are the ones that must not come.
    EXPECT_NE(r.Body(), "Unauthorized\n");
    EXPECT_NE(r.Body(), "404 page not found\n");
  }
  // The backend list is its own route, not the dictionary route registered before it: it calls
  // the backend (closed here) instead of looking up a dictionary "backend".
  HttpResponse list = Serve("GET", "/api/data-dictionary/backend/list");
  // This status and text can only follow an attempt to reach the backend, so they prove which of
  // the two routes was chosen.
  EXPECT_EQ(list.status, 500);
  EXPECT_TRUE(list.Body().starts_with("erro ao enviar requisição: ")) << list.Body();
}

// A known path with the wrong method gives 405, a path that no pattern matches gives 404. HEAD is
// not accepted in place of GET on these routes, and "/config/" is a different path from "/config".
// The HTML templates are embedded but have no route, unlike the two scripts.
TEST_F(ConsoleRoutes, EdgeCasesOfMatching) {
  struct Case {
    std::string method, path;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"HEAD", "/config", 405},
                                         {"GET", "/api/locale", 405},
                                         {"POST", "/api/config/datasources/x1", 405},
                                         {"GET", "/config/", 404},
                                         {"GET", "/templates/scripts.html", 404},
                                         {"GET", "/templates/_icons.html", 404}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(Serve(c.method, c.path).status, c.status);
  }
}

// No SignIn() here, so a session guard on any of these paths would show up as a 302.
TEST_F(ConsoleRoutes, PageScriptsAndStaticFilesNeedNoSession) {
  for (const char* name : {"param_editor.js", "api_reference.js"}) {
    HttpResponse r = Serve("GET", std::string("/templates/") + name);
    ASSERT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.Get("Content-Type"), "application/javascript");
    // The script must arrive exactly as embedded, with no template processing on the way.
    EXPECT_EQ(r.Body(), *templateFiles().ReadFile(std::string("templates/") + name));
  }
  for (const char* path : {"/static/images/brevandor-mark.png", "/static/lib/codemirror/codemirror.min.js"}) {
    EXPECT_EQ(Serve("GET", path).status, 200) << path;
  }
}

// The database tools' callback routes of a pooled SQL data source run in its lane: one pool per
// data source, shared by its routes; other kinds and unknown data sources get none (a worker of
// their own), and no lane is made for an ID that no data source has.
TEST_F(ConsoleRoutes, DatabaseToolRoutesRunInTheirDataSourceLane) {
  // Clears data sources left by other tests, so the IDs added below are the only ones known.
  core::resetConfigForTests();
  // Two pooled SQL kinds and one that isn't, to show that the kind decides whether a lane exists.
  for (auto [id, kind] : {std::pair{"lane-pg", "postgres"}, {"lane-my", "mysql"}, {"lane-dremio", "dremio"}}) {
    core::DataSource ds;
    ds.ID = id;
    ds.Name = id;
    ds.Type = kind;
    ds.Active = true;
    ASSERT_TRUE(core::addDataSource(ds).ok());
  }
  // Finds the route for a path and asks its handler for the lane without running the handler, so
  // no database is contacted.
  const auto laneOf = [&](const std::string& path) -> TaskPool* {
    RouteDecision d = router_->Resolve("POST", path, "");
    EXPECT_EQ(d.kind, RouteDecision::Kind::kRoute) << path;
    // ASSERT can't be used in a lambda that returns a value, so this return keeps the code from
    // using a route that wasn't found.
    if (d.kind != RouteDecision::Kind::kRoute) return nullptr;
    HttpRequest req = request("POST", path);
    // The lane depends on the data source ID in the path, which only the router has extracted;
    // request() leaves the variables empty.
    req.vars = d.vars;
    return d.route->handler().LaneFor(req);
  };
  TaskPool* pg = laneOf("/execute-sql/lane-pg");
  ASSERT_NE(pg, nullptr);
  // Asking again must return the same pool, and so must the other route of the same data source; a
  // second pool would break the sharing.
  EXPECT_EQ(laneOf("/execute-sql/lane-pg"), pg);
  EXPECT_EQ(laneOf("/generic-query/lane-pg"), pg);
  TaskPool* my = laneOf("/execute-sql/lane-my");
  ASSERT_NE(my, nullptr);
  // Two data sources never share a pool, so slow queries on one don't hold up the other's lane.
  EXPECT_NE(my, pg);
  EXPECT_EQ(laneOf("/execute-sql/lane-dremio"), nullptr);
  EXPECT_EQ(laneOf("/execute-sql/no-such-source"), nullptr);
  EXPECT_EQ(laneOf("/schema-discovery/lane-pg"), nullptr);  // no database call: no lane
  core::resetConfigForTests();
}

}  // namespace
}  // namespace connector::console
