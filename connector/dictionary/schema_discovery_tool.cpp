/*
 * Answers questions about a data source's tables from its in-memory dictionary and announces that
 * ability to the backend as a tool. An HTTP body or the arguments of a registry call become a
 * request, executeSchemaDiscovery turns it into table summaries or table details, and
 * responseObject gives both callers the same JSON shape. The dictionary is shared state: its
 * tables are read under a shared lock on `inMemoryConfig.mu` and copied into response records, so
 * serialising and most logging happen after the lock is released. Installing the local handler and
 * announcing the tool are separate calls; neither performs the other.
 */
#include "connector/dictionary/schema_discovery_tool.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "connector/core/function_registry.hpp"
#include "connector/dictionary/database_tools.hpp"
#include "connector/dictionary/detail.hpp"
#include "connector/support/json.hpp"
#include "connector/support/limits.hpp"
#include "connector/support/log.hpp"

namespace connector::dictionary {
namespace {

namespace bj = boost::json;

// Record order, as the response is written.
bj::object summaryJson(const TableSummary& t) {
  return bj::object{{"name", t.Name}, {"description", t.Description}, {"row_count", t.RowCount}};
}

bj::object detailJson(const TableDetail& t) {
  bj::array columns;
  for (const ColumnDetail& c : t.Columns) {
    bj::object o{{"name", c.Name}, {"type", c.Type}};
    // Inserted between "type" and "description" because keys keep their insertion order when
    // written unsorted; a size of 0 leaves the key out instead of writing a zero.
    if (c.Size != 0) o["size"] = c.Size;
    o["description"] = c.Description;
    o["nullable"] = c.Nullable;
    columns.emplace_back(std::move(o));
  }
  bj::array indexes;
  for (const IndexDetail& i : t.Indexes) {
    bj::array cols(i.Columns.begin(), i.Columns.end());
    indexes.emplace_back(bj::object{{"name", i.Name},
                                    {"columns", std::move(cols)},
                                    {"is_unique", i.IsUnique},
                                    {"is_primary", i.IsPrimary},
                                    {"type", i.Type}});
  }
  return bj::object{{"name", t.Name},
                    {"description", t.Description},
                    {"row_count", t.RowCount},
                    {"columns", std::move(columns)},
                    {"indexes", std::move(indexes)}};
}

// Shared by the HTTP text and the registry handler, so a key added here shows up in both.
bj::object responseObject(const SchemaDiscoveryResponse& r) {
  bj::object out;
  if (!r.Tables.empty()) {
    bj::array a;
    for (const TableSummary& t : r.Tables) a.emplace_back(summaryJson(t));
    out["tables"] = std::move(a);
  }
  if (!r.TableDetails.empty()) {
    bj::array a;
    for (const TableDetail& t : r.TableDetails) a.emplace_back(detailJson(t));
    out["table_details"] = std::move(a);
  }
  return out;
}

// Deep copy of one dictionary table, so the result stays usable once the configuration lock is
// gone. The caller must hold that lock while this runs.
TableDetail detailOf(const core::TableMetadata& t) {
  TableDetail d{t.TableName, t.Description, t.RowCount, {}, {}};
  // Filled by position: the order must follow the fields of ColumnDetail. Name, type and
  // description are all texts, so swapping two of them would still compile.
  for (const core::ColumnMetadata& c : t.Columns) d.Columns.push_back({c.Name, c.Type, c.Size, c.Description, c.Nullable});
  for (const core::IndexMetadata& i : t.Indexes) {
    d.Indexes.push_back({i.Name, std::vector<std::string>(i.Columns.begin(), i.Columns.end()), i.IsUnique, i.IsPrimary, i.Type});
  }
  return d;
}

// The request of a body: a "tables" list of texts (the key matched as the other routes match
// theirs, a null in the list an empty name); anything else asks for the summary.
SchemaDiscoveryRequest requestFromBody(std::string_view body) {
  SchemaDiscoveryRequest req;
  Result<bj::value> parsed = json::Parse(body);
  if (!parsed.ok() || !parsed->is_object()) return req;
  const bj::value* tables = detail::memberFold(parsed->get_object(), "tables");
  if (!tables || !tables->is_array()) return req;
  for (const bj::value& t : tables->get_array()) {
    if (t.is_null()) {
      // The empty name still counts as a request: {"tables": [null]} asks for details of a table
      // named "", not for the summary.
      req.Tables.emplace_back();
      continue;
    }
    // Names already collected are dropped too: {"tables": ["a", 5]} gives the summary, not the
    // details of "a".
    if (!t.is_string()) return {};  // not a list of texts: the whole body counts as undecodable
    req.Tables.emplace_back(t.get_string());
  }
  return req;
}

}  // namespace

std::string SchemaDiscoveryResponseJson(const SchemaDiscoveryResponse& r) {
  // Unsorted, so the keys come out in the order in which the functions above insert them.
  return json::Write(responseObject(r), json::WriteOptions{.sort_keys = false}).value();
}

Result<SchemaDiscoveryResponse> executeSchemaDiscovery(const core::DataSource& ds, const SchemaDiscoveryRequest& req) {
  // The pointer is obtained before the lock is taken, not under it; the tables it leads to are
  // read only in the two locked blocks below.
  core::DictionaryPtr dict = core::getDictionaryByDataSource(ds.ID);
  if (!dict) return Errorf("dicionário de dados não encontrado para datasource {}", ds.Name);

  SchemaDiscoveryResponse out;
  std::vector<std::string> missing;
  if (!req.Tables.empty()) {
    LOGF("🔍 Schema discovery: fetching details for {} tables", req.Tables.size());
    // A table named again is answered again: each distinct table is copied once.
    std::vector<TableDetail> distinct;
    // Positions rather than pointers or copies: they stay valid while `distinct` grows, and a
    // repeat costs one number. Requesting a, b, a gives distinct = [a, b] and answer = [0, 1, 0].
    std::vector<std::size_t> answer;  // per requested name found: its entry in `distinct`
    {
      // Keyed by the address of the dictionary's table. The addresses hold only while the lock
      // keeps the table list unchanged, so the map ends with the same block.
      std::unordered_map<const core::TableMetadata*, std::size_t> seen;
      std::shared_lock lock(core::inMemoryConfig.mu);
      for (const std::string& name : req.Tables) {
        const core::TableMetadata* found = nullptr;
        // Linear scan with an exact, case-sensitive comparison; if two tables share a name, the
        // first one answers.
        for (const core::TableMetadata& t : dict->Tables) {
          if (t.TableName == name) {
            found = &t;
            break;
          }
        }
        if (found) {
          // `distinct.size()` is the position the table will take if it is new. For a table seen
          // before, emplace changes nothing and `at` leads to the position stored the first time.
          auto [at, added] = seen.emplace(found, distinct.size());
          if (added) distinct.push_back(detailOf(*found));
          answer.push_back(at->second);
        } else {
          missing.push_back(name);
        }
      }
    }
    for (const std::string& name : missing) LOGF("⚠️  Table '{}' not found in dictionary", name);
    // A found name adds one entry to `answer`, but to `distinct` only at its first appearance, so
    // equal sizes mean no repeats. Unknown names count in neither; when no name is found, both are
    // empty and the response is {}.
    if (answer.size() == distinct.size()) {
      out.TableDetails = std::move(distinct);  // no table named twice: the answer is the distinct tables
    } else {
      // Only repeats can make the answer larger than the dictionary it comes from: it is measured
      // before it is built.
      std::vector<std::size_t> bytes;
      bytes.reserve(distinct.size());
      for (const TableDetail& t : distinct) {
        // Each distinct table is serialised once, with the same options as the final response, so
        // that the sizes match what will be written.
        bytes.push_back(json::Write(detailJson(t), json::WriteOptions{.sort_keys = false}).value().size());
      }
      std::size_t total = 0;
      for (std::size_t i : answer) {
        // With a = 300 bytes and b = 200, the request a, b, a adds up to 301 + 201 + 301 = 803.
        // Testing inside the loop ends a very long list of repeats as soon as the limit is passed,
        // before any repeated copy exists.
        total += bytes[i] + 1;  // and its comma
        if (total > kMaxResultJsonBytes) {
          return Error::Make(Errc::kInvalidInput,
                             fmt::format("resultado grande demais: o JSON dos detalhes das tabelas passa de {} MiB "
                                         "(limite do agente)",
                                         kMaxResultJsonBytes >> 20));
        }
      }
      out.TableDetails.reserve(answer.size());
      // Copied, not moved: a later position may refer to the same entry again.
      for (std::size_t i : answer) out.TableDetails.push_back(distinct[i]);
    }
    LOGF("✅ Retornando detalhes de {} tabelas", out.TableDetails.size());
    return out;
  }

  LOGF("🔍 Schema discovery: listing all tables from {}", ds.Name);
  {
    std::shared_lock lock(core::inMemoryConfig.mu);
    // Copies only the three summary fields; columns and indexes are not touched, which keeps the
    // time under the lock short.
    for (const core::TableMetadata& t : dict->Tables) out.Tables.push_back({t.TableName, t.Description, t.RowCount});
  }
  LOGF("✅ Retornando {} tabelas em modo summary", out.Tables.size());
  return out;
}

ApiReply schemaDiscoveryReply(const std::string& datasource_id, std::string_view body) {
  std::optional<core::DataSource> ds = core::getDataSource(datasource_id);
  if (!ds) return ApiReply::Text(404, "DataSource não encontrado");
  // The body never causes an error reply of its own: whatever cannot be read as a list of names
  // becomes an empty request, hence the summary.
  Result<SchemaDiscoveryResponse> r = executeSchemaDiscovery(*ds, requestFromBody(body));
  if (!r.ok()) {
    LOGF("❌ Error executing schema discovery: {}", r.error().Text());
    return ApiReply::Text(500, r.error().Text());
  }
  return ApiReply::Json(200, SchemaDiscoveryResponseJson(*r));
}

void registerSchemaDiscoveryHandler(const core::DataSource& ds) {
  const std::string name = schemaDiscoveryToolName(ds);
  // Captures copies of the name and the ID, since the handler outlives the `ds` reference. The
  // captured name is only logged; the data source itself is looked up again by ID, so a call sees
  // its current settings, or fails once it has been removed.
  core::registrarFuncao(name, [ds_name = ds.Name, id = ds.ID](const bj::object& args) -> Result<bj::object> {
    LOGF("🔍 Executing schema discovery for {} with args: {}", ds_name, argsForLog(args));
    std::optional<core::DataSource> found = core::getDataSource(id);
    if (!found) return Errorf("datasource {} não encontrado", id);
    SchemaDiscoveryRequest req;
    if (const bj::value* tables = args.if_contains("tables"); tables && tables->is_array()) {
      for (const bj::value& t : tables->get_array()) {
        // More lenient than the HTTP route: an entry that is not a text, null included, is skipped
        // and the rest are kept. A list holding no text at all ends up empty and gives the
        // summary.
        if (t.is_string()) req.Tables.emplace_back(t.get_string());
      }
    }
    Result<SchemaDiscoveryResponse> r = executeSchemaDiscovery(*found, req);
    if (!r.ok()) return r.error();
    return responseObject(*r);
  });
  LOGF("✅ Schema discovery function registered: {}", name);
}

std::string generateSchemaDiscoveryDescription(const core::DataSource& ds, const core::DataDictionary&) {
  const std::string safe = safeToolName(ds.Name);
  // {0} is the name as the user wrote it, {1} the safe form used inside tool names. Literal braces
  // in the examples must stay doubled, or fmt would take them for placeholders.
  return fmt::format(R"(Discover database schema for '{0}' datasource in two modes:

MODE 1 - List all tables (call without parameters):
Returns summary of all available tables with name, description, and row count.
Use this first to understand what data is available.

MODE 2 - Get table details (call with specific table names):
Returns detailed column information including name, type, size, description, and nullability.
Use this after discovering tables to understand their structure before querying.

IMPORTANT USAGE RULES:
1. Always call this function BEFORE using query_{1}
2. First call without parameters to see all tables
3. Then call with specific tables to see column details
4. Use the column information to craft efficient queries

Example flow:
1. get_database_schema_{1}() → see all tables
2. get_database_schema_{1}({{"tables": ["products"]}}) → see columns
3. query_{1}({{"table": "products", "fields": ["id", "name"]}}) → query data)",
                     ds.Name, safe);
}

Result<void> registerSchemaDiscoveryFunction(const std::string& datasource_id, bool is_public,
                                             const std::string& custom_description) {
  Result<ToolSubject> subject = toolSubjectOf(datasource_id);
  if (!subject.ok()) return subject.error();
  // Refers into `subject`, which therefore has to live until the end of the function.
  const core::DataSource& ds = subject->ds;

  std::string description =
      custom_description.empty() ? generateSchemaDiscoveryDescription(ds, subject->dict) : custom_description;
  bj::object tables_property{
      {"type", "array"},
      {"description", "Optional: Array of specific table names to get detailed schema. Omit to get list of all tables."},
      {"items", bj::object{{"type", "string"}}}};
  bj::object parameters{{"type", "object"},
                        {"properties", bj::object{{"tables", std::move(tables_property)}}},
                        {"required", bj::array{}}};
  bj::object config{{"type", "schema_discovery"},
                    {"datasource_id", ds.ID},
                    {"datasource_name", ds.Name},
                    {"datasource_type", ds.Type}};

  datasources::FunctionRegistration reg =
      toolRegistration(schemaDiscoveryToolName(ds), "schema_discovery_" + ds.ID, std::move(description),
                       "/schema-discovery/" + ds.ID, std::move(parameters), std::move(config), is_public);
  if (auto sent = announceTool(reg); !sent.ok()) return sent;
  LOGF("✅ Schema discovery function registered in backend: get_database_schema_{}", ds.Name);
  return Ok();
}

}  // namespace connector::dictionary
