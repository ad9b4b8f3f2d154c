#pragma once
// Shared by the link benchmarks: the agent signed in to the fake backend of the tests (connector
// token, group g1), with the demonstration functions registered and the link up.
#include <cstdio>

#include "connector/core/backend_link.hpp"
#include "connector/core/config.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/runtime.hpp"
#include "tests/support/fake_backend.hpp"

namespace connector::bench {

/// Connects the agent to `backend`; false (and a line on standard error) when the link did not
/// come up.
inline bool ConnectAgentTo(testing::FakeBackend& backend) {
  core::setBackendURL(backend.BaseUrl());
  core::ConnectorConfig id;
  id.ConnectorToken = "bc_bench";
  id.GroupID = "g1";
  core::resetIdentityForTests(id);
  core::setCurrentConnectorID("connector-g1");
  core::setCurrentGroupID("g1");
  core::registerFunctions();
  core::connectToBackend();
  if (!core::isLinkConnected() || !backend.WaitForWsConnections(1)) {
    std::fprintf(stderr, "link did not connect\n");
    return false;
  }
  return true;
}

}  // namespace connector::bench
