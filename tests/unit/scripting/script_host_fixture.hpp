#pragma once
// What the tests of the worker-hosted engines (Go, Starlark) share: short script seconds, a small
// worker memory limit, a clean configuration and function registry, and results as text.
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/scripting/script_engine.hpp"
#include "connector/scripting/script_workers.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector::scripting {

inline constexpr std::int64_t kTimeout = 200;  // script seconds (20 s here): generous for a loaded machine

class ScriptHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Timings t = Timings::ForTests();
    t.script_second = Millis(100);
    SetTimings(t);
    ScriptHostSettings s;
    s.memory_limit_mib = 128;
    SetScriptHostSettings(s);
    log::SetStderrEnabled(false);
  }
  void SetUp() override {
    core::resetConfigForTests();
    core::clearFunctionsForTests();
  }
  void TearDown() override {
    core::resetConfigForTests();
    core::clearFunctionsForTests();
    datasources::DropAllCachedDrivers();
  }
};

/// Other worker settings for one test's scope; the suite's come back at its end.
class ScopedScriptHostSettings {
 public:
  template <typename Change>
  explicit ScopedScriptHostSettings(Change change) : saved_(GetScriptHostSettings()) {
    ScriptHostSettings s = saved_;
    change(s);
    SetScriptHostSettings(s);
  }
  ~ScopedScriptHostSettings() { SetScriptHostSettings(saved_); }
  ScopedScriptHostSettings(const ScopedScriptHostSettings&) = delete;
  ScopedScriptHostSettings& operator=(const ScopedScriptHostSettings&) = delete;

 private:
  ScriptHostSettings saved_;
};

/// The result as JSON text (keys sorted), "none", or "error: <text>".
inline std::string OutcomeOf(Result<ScriptResult> r) {
  if (!r.ok()) return "error: " + r.error().Text();
  if (!*r) return "none";
  return boost::json::serialize(json::SortedKeys(boost::json::value(**r)));
}

inline std::string Sorted(const char* json_text) {
  return boost::json::serialize(json::SortedKeys(boost::json::parse(json_text)));
}

/// A wanted outcome: JSON (compared with sorted keys), "none", or "error: " and the whole text.
inline std::string Want(const char* want) {
  const std::string w = want;
  if (w == "none" || w.rfind("error: ", 0) == 0) return w;
  return Sorted(want);
}

struct Case {
  const char* name;
  const char* code;
  const char* want;
};

}  // namespace connector::scripting
