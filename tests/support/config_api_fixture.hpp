#pragma once
// The agent's local server in the test's own process, with every folder's registration operations
// wired in, a signed-in console browser and the fake backend: the start of the tests of the
// console's configuration routes. The agent is bound as connector "connector-g1" of group "g1"
// with the connector token "bc_tok"; the backend accepts function registrations.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connector/agent/feature_wiring.hpp"
#include "connector/console/http_server.hpp"
#include "connector/console/i18n.hpp"
#include "connector/console/sessions.hpp"
#include "connector/console/web_server.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/notify_backend.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/core/runtime.hpp"
#include "connector/core/startup_hooks.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/test_env.hpp"

namespace connector::testing {

class ConsoleApiTest : public ::testing::Test {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    core::resetConfigForTests();
    core::clearFunctionsForTests();
    core::resetRegistrationHooksForTests();
    wireFeatureHooks();
    core::startupHooks().initWebUI();  // the translations of the warnings
    core::setBackendURL(backend_.BaseUrl());
    core::ConnectorConfig id;
    id.ConnectorToken = "bc_tok";
    id.AuthToken = "jwt-session";
    id.GroupID = "g1";
    id.ConnectorID = "connector-g1";
    core::resetIdentityForTests(id);
    core::setCurrentConnectorID("connector-g1");
    core::setCurrentGroupID("g1");
    cookie_ = "connector_session=" + console::consoleSessions().Issue();
    backend_.Reply("POST", "/api/functions", {201, R"({"id":"backend-fn"})"});
    // The agent's first backend call is made at start-up, not on a request's worker thread (whose
    // thread-local TLS state would otherwise outlive it): make one here, then forget it.
    ASSERT_TRUE(core::notifyConnectorItemDeleted("warm-up").ok());
    backend_.ClearRequests();

    console::ServerOptions opts;
    opts.address = "127.0.0.1";
    opts.port = 0;
    auto server = console::WebServer::Start(console::buildAgentRouter(), opts);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }

  void TearDown() override {
    server_.reset();
    core::resetRegistrationHooksForTests();
    datasources::DropAllCachedDrivers();
    console::consoleSessions().RevokeAll();
  }

  /// A request from the signed-in browser (with its locale cookie when `locale` is set, and the
  /// Origin header when `origin` is set). A failed exchange fails the test and gives status 0.
  RawResponse Call(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& locale = "", const std::string& origin = "") {
    Headers h;
    h.emplace_back("Cookie", cookie_ + (locale.empty() ? "" : "; locale=" + locale));
    if (!origin.empty()) h.emplace_back("Origin", origin);
    return CallAs(method, path, body, std::move(h));
  }

  /// A request with exactly these headers (no session unless they carry one).
  RawResponse CallAs(const std::string& method, const std::string& path, const std::string& body, Headers headers) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = HttpRequestOnce(server_->Port(), method, path, std::move(headers), body);
    EXPECT_TRUE(r.has_value()) << method << " " << path;
    return r ? *r : RawResponse{};
  }

  /// The Origin a page of the console itself sends.
  std::string OwnOrigin() const { return "http://127.0.0.1"; }

  FakeBackend backend_;
  LogCapture logs_;
  std::unique_ptr<console::WebServer> server_;
  std::string cookie_;
};

}  // namespace connector::testing
