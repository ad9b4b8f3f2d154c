#pragma once
// The console's summary of the configuration (GET /api/config/summary, behind the session guard).
// The console server routes it; this file builds the reply's parts so that it depends on nothing
// of the server:
//
//   router.Handle("GET", "/api/config/summary", requireSession([](const HttpRequest&) {
//     HttpResponse r{200, {{"Content-Type", "application/json"}}, core::configSummaryJson()};
//     return r;
//   }));
#include <cstdint>
#include <string>

namespace connector::core {

/// Counts of the configuration's lists.
struct ResumoDaConfiguracao {
  std::int64_t DataSources = 0;    // "datasources"
  std::int64_t Functions = 0;      // "functions": query functions
  std::int64_t Scripts = 0;        // "scripts"
  std::int64_t APIConnectors = 0;  // "api_connectors"
  std::int64_t Dictionaries = 0;   // "dictionaries": dictionary references, not store entries
};

/// The counts, taken under `mu` held for reading.
ResumoDaConfiguracao resumoDaConfiguracao();

/// Status, content type and body of the summary reply.
struct ConfigSummaryReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;  // the JSON object followed by a line feed
};

/// The reply of `configSummaryHandler`: 200, "application/json", the JSON of the counts and "\n".
ConfigSummaryReply configSummaryHandler();
/// Only the body of that reply.
std::string configSummaryJson();

}  // namespace connector::core
