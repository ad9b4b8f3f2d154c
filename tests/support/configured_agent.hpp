#pragma once
// The usual start of an end-to-end test: an agent signed in as connector "connector-g1" of group
// "g1" whose backend serves a given full configuration.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "tests/support/agent_process.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::testing {

/// Makes `backend` serve `config` as the full configuration and `dir` the agent's working folder
/// with a signed-in identity; the options run the agent there against `backend` on a free local
/// port, with `env` on top.
inline AgentProcess::Options ConfiguredAgentOptions(FakeBackend& backend, const TempDir& dir,
                                                    const boost::json::value& config,
                                                    std::map<std::string, std::optional<std::string>> env = {}) {
  backend.Reply("GET", "/api/connector/full-config", {200, boost::json::serialize(config)});
  std::filesystem::create_directories(dir.File("data"));
  WriteFile(dir.File("data/connector_config.json"),
            R"({"connector_id":"connector-g1","connector_token":"bc_tok","group_id":"g1"})");
  env["BACKEND_URL"] = backend.BaseUrl();
  env.try_emplace("LOCAL_PORT", "0");
  return AgentProcess::Options{dir.path(), std::move(env)};
}

}  // namespace connector::testing
