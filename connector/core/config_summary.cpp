/*
 * Takes the sizes of the configuration's lists in one go under a shared lock, so the five numbers
 * belong to the same state, then turns them into the reply text. The lock ends with the counting,
 * before any formatting.
 */
#include "connector/core/config_summary.hpp"

#include <mutex>

#include <fmt/format.h>

#include "connector/core/config_manager.hpp"

namespace connector::core {

ResumoDaConfiguracao resumoDaConfiguracao() {
  std::shared_lock lock(inMemoryConfig.mu);
  ResumoDaConfiguracao r;
  r.DataSources = static_cast<std::int64_t>(inMemoryConfig.DataSources.size());
  r.Functions = static_cast<std::int64_t>(inMemoryConfig.QueryFunctions.size());
  r.Scripts = static_cast<std::int64_t>(inMemoryConfig.Scripts.size());
  r.APIConnectors = static_cast<std::int64_t>(inMemoryConfig.APIConnectors.size());
  r.Dictionaries = static_cast<std::int64_t>(inMemoryConfig.DictionaryRefs.size());
  return r;
}

std::string configSummaryJson() {
  const ResumoDaConfiguracao r = resumoDaConfiguracao();
  // Doubled braces print as single ones, and integers need no JSON escaping; an empty
  // configuration gives zeros, not missing keys.
  return fmt::format(R"({{"datasources":{},"functions":{},"scripts":{},"api_connectors":{},"dictionaries":{}}})"
                     "\n",
                     r.DataSources, r.Functions, r.Scripts, r.APIConnectors, r.Dictionaries);
}

ConfigSummaryReply configSummaryHandler() {
  ConfigSummaryReply reply;
  reply.body = configSummaryJson();
  return reply;
}

}  // namespace connector::core
