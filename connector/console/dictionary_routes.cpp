/*
 * Hands each dictionary request to the dictionary code as plain path variables and raw body text,
 * and turns the reply into an HTTP response through one shared converter. The handlers check and
 * decode nothing themselves. Apart from them, dataSourceLane picks the task pool in which a data
 * source's requests run. It remembers its choice by data source ID in process-wide maps under one
 * lock, and data sources whose lane has the same key and width share a pool.
 */
#include "connector/console/dictionary_routes.hpp"

#include <limits>
#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "connector/datasources/query_functions.hpp"
#include "connector/support/tasks.hpp"
#include "connector/support/timings.hpp"

#include "connector/dictionary/dictionary_api.hpp"
#include "connector/dictionary/generic_query_tool.hpp"
#include "connector/dictionary/schema_discovery_tool.hpp"
#include "connector/dictionary/tool_management.hpp"
#include "connector/dictionary/execute_sql_tool.hpp"

namespace connector::console {
namespace {

// Takes the reply by value so its body, which can be large, is moved instead of copied.
HttpResponse toHttp(dictionary::ApiReply r) {
  if (r.IsText()) {
    // The text already ends with its line feed.
    HttpResponse t = HttpResponse::Text(r.status, "");
    // The body is set after the call, so Text gets no chance to add a second line feed to it.
    t.body = std::move(r.body);
    return t;
  }
  HttpResponse out;
  out.status = r.status;
  // A reply without a content type gets no such header here, rather than an empty one.
  if (!r.content_type.empty()) out.headers.emplace_back("Content-Type", std::move(r.content_type));
  out.body = std::move(r.body);
  return out;
}

// The data sources' lanes of the local server. Pools are never destroyed (their threads are
// detached and end on their own when idle); only data sources that exist get one, so the map
// grows with the configuration, never with what clients send.
struct HttpLanes {
  std::shared_mutex mu;
  std::unordered_map<std::string, TaskPool*> by_source;  // guarded by mu; null: no lane for it
  std::map<std::pair<std::string, std::size_t>, TaskPool*> by_lane;  // guarded by mu
  // Where a call goes that has waited db_pool_wait_timeout in its lane: it then waits for a
  // connection there, for what is left of that time, as it would without a lane.
  TaskPool overflow{std::numeric_limits<std::size_t>::max(), "http request"};
};

HttpLanes& httpLanes() {
  // Allocated once, even when the first calls come at the same time, and never freed: a pool
  // thread still running at process exit must not find its pool destroyed.
  static auto* lanes = new HttpLanes();
  return *lanes;
}

}  // namespace

TaskPool* dataSourceLane(const HttpRequest& req) {
  auto id = req.vars.find("datasource_id");
  if (id == req.vars.end()) return nullptr;
  HttpLanes& L = httpLanes();
  {
    // The usual path: after a data source's first request a shared lock is enough. A remembered
    // null is returned as well, so a source without a lane does not read the configuration again.
    std::shared_lock lock(L.mu);
    if (auto it = L.by_source.find(id->second); it != L.by_source.end()) return it->second;
  }
  // Read with no lane lock held, so other requests are not blocked meanwhile. An unknown ID is not
  // remembered, so a data source created later gets its lane on its next request.
  std::optional<core::DataSource> ds = core::getDataSource(id->second);
  if (!ds) return nullptr;
  const core::FunctionLane lane = datasources::SqlDataSourceLane(*ds);
  std::unique_lock lock(L.mu);
  TaskPool* pool = nullptr;
  if (!lane.key.empty()) {
    // Two requests for a new data source can both get here. The second finds the slot filled and
    // takes the same pool, and its emplace below changes nothing. Key "k" with width 10 is one
    // pool, while "k" with width 20 is another.
    TaskPool*& slot = L.by_lane[{lane.key, lane.width}];
    // The wait limit is passed as a function, so the pool can ask for the current setting instead
    // of keeping the one from its creation.
    if (!slot) slot = new TaskPool(lane.width, "http request", L.overflow, [] { return timings().db_pool_wait_timeout; });
    pool = slot;
  }
  L.by_source.emplace(id->second, pool);
  return pool;
}

HttpResponse listTablesHandler(const HttpRequest& req) {
  return toHttp(dictionary::listTablesReply(req.Var("datasource_id")));
}

HttpResponse startAnalysisHandler(const HttpRequest& req) {
  return toHttp(dictionary::startAnalysisReply(req.Var("datasource_id"), req.body));
}

HttpResponse getDictionaryHandler(const HttpRequest& req) { return toHttp(dictionary::getDictionaryReply(req.Var("id"))); }

HttpResponse getDictionaryByDataSourceHandler(const HttpRequest& req) {
  return toHttp(dictionary::getDictionaryByDataSourceReply(req.Var("datasource_id")));
}

HttpResponse updateDictionaryHandler(const HttpRequest& req) {
  return toHttp(dictionary::updateDictionaryReply(req.Var("id"), req.body));
}

HttpResponse deleteDictionaryHandler(const HttpRequest& req) {
  return toHttp(dictionary::deleteDictionaryReply(req.Var("id")));
}

HttpResponse listDictionariesHandler(const HttpRequest&) { return toHttp(dictionary::listDictionariesReply()); }

// The table and column handlers read the dictionary's ID from {dict_id}, while those for a whole
// dictionary read {id}; the route patterns must use the matching name.
HttpResponse deleteTableFromDictionaryHandler(const HttpRequest& req) {
  return toHttp(dictionary::deleteTableReply(req.Var("dict_id"), req.Var("table_name")));
}

HttpResponse deleteColumnFromTableHandler(const HttpRequest& req) {
  return toHttp(dictionary::deleteColumnReply(req.Var("dict_id"), req.Var("table_name"), req.Var("column_name")));
}

HttpResponse publishDictionaryHandler(const HttpRequest& req) {
  return toHttp(dictionary::publishDictionaryReply(req.Var("id"), req.body));
}

HttpResponse listBackendDictionariesHandler(const HttpRequest&) {
  return toHttp(dictionary::listBackendDictionariesReply());
}

HttpResponse importBackendDictionaryHandler(const HttpRequest& req) {
  return toHttp(dictionary::importBackendDictionaryReply(req.body));
}

HttpResponse manualSyncHandler(const HttpRequest&) { return toHttp(dictionary::manualSyncReply()); }

HttpResponse executeGenericQueryHandler(const HttpRequest& req) {
  return toHttp(dictionary::executeGenericQueryReply(req.Var("datasource_id"), req.body));
}

HttpResponse schemaDiscoveryEndpoint(const HttpRequest& req) {
  return toHttp(dictionary::schemaDiscoveryReply(req.Var("datasource_id"), req.body));
}

// Registers all the tools of the data source, not just the generic query;
// registerSingleFunctionHandler takes one, chosen by {function_type}.
HttpResponse registerGenericQueryFunctionHandler(const HttpRequest& req) {
  return toHttp(dictionary::registerAllToolsReply(req.Var("datasource_id")));
}

HttpResponse functionsStatusHandler(const HttpRequest& req) {
  return toHttp(dictionary::functionsStatusReply(req.Var("datasource_id")));
}

HttpResponse registerSingleFunctionHandler(const HttpRequest& req) {
  return toHttp(dictionary::registerSingleFunctionReply(req.Var("datasource_id"), req.Var("function_type"), req.body));
}

HttpResponse unregisterFunctionHandler(const HttpRequest& req) {
  return toHttp(dictionary::unregisterFunctionReply(req.Var("datasource_id"), req.Var("function_type")));
}

HttpResponse executeSQLEndpoint(const HttpRequest& req) {
  // The qualifier is needed: without it the name would mean this handler, which takes a request.
  return toHttp(dictionary::executeSQLEndpoint(req.Var("datasource_id"), req.body));
}

}  // namespace connector::console
