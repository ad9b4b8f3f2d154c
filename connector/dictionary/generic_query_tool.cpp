/*
 * Answers one-table queries on a data source, reached over HTTP or through the function registry,
 * and announces them to the backend as a tool. The HTTP path decodes its body strictly and fails
 * on a wrong type, while the registry path drops arguments it cannot use; both then check the
 * table name and meet in executeGenericQuery, which bounds the limit, has the statement built and
 * runs it. Handlers hold a data source ID rather than the record, so stored settings are looked up
 * at each call. When a tool is announced, local registration follows only after the announcement
 * succeeded.
 */
#include "connector/dictionary/generic_query_tool.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "connector/core/function_registry.hpp"
#include "connector/dictionary/database_tools.hpp"
#include "connector/dictionary/detail.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector::dictionary {
namespace {

namespace bj = boost::json;

constexpr const char* kTableRequired = "Table name is required";
constexpr const char* kInvalidTable = "Invalid table name";

// The table of a request as both the route and the registry function require it.
Result<void> checkTable(const std::string& table) {
  // A missing name is answered first with its own message, so the identifier check sees only
  // non-empty names.
  if (table.empty()) return Error::Make(kTableRequired, Errc::kInvalidInput);
  if (!isValidIdentifier(table)) return Error::Make(kInvalidTable, Errc::kInvalidInput);
  return Ok();
}

// Words the failure as Go's encoding/json does: JSON kind found, field, Go type wanted. For field
// limit and type int the message ends in "GenericQueryRequest.limit of type int".
Error fieldTypeError(const bj::value& v, const char* field, const char* go_type) {
  return Error::Make(fmt::format("json: cannot unmarshal {} into Go struct field GenericQueryRequest.{} of type {}",
                                 json::GoKindName(v), field, go_type),
                     Errc::kInvalidInput);
}

// Absent, null and "" all give the empty string, so callers cannot tell them apart; an empty table
// is refused later by checkTable.
Result<std::string> textField(const bj::object& o, const char* key) {
  const bj::value* v = detail::memberFold(o, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return fieldTypeError(*v, key, "string");
  return std::string(v->get_string());
}

// Absent and null give 0, which executeGenericQuery turns into the default page when the member is
// the limit.
Result<std::int64_t> intField(const bj::object& o, const char* key) {
  const bj::value* v = detail::memberFold(o, key);
  if (!v || v->is_null()) return std::int64_t{0};
  if (v->is_int64()) return v->get_int64();
  // The range is tested before the cast, which would otherwise wrap to a negative number.
  // 9223372036854775808 is one too large, so it falls through to the error below.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  // Reached by doubles and by unsigned values beyond the signed range. A value held as a double is
  // refused even when it is whole, where wholeNumberArg would accept it.
  if (v->is_number()) {
    return Error::Make(fmt::format("json: cannot unmarshal number {} into Go struct field GenericQueryRequest.{} of type int",
                                   v->is_double() ? gofmt::FloatV(v->get_double()) : gofmt::V(*v), key),
                       Errc::kInvalidInput);
  }
  return fieldTypeError(*v, key, "int");
}

// The route's body, read as Go's decoder reads it into the request record: members matched by
// name in any case, null leaves a field empty, a member of another type fails.
Result<GenericQueryRequest> decodeRequestBody(std::string_view body) {
  // Go's decoder reports a body with nothing to read as "EOF". The four characters are the
  // whitespace JSON allows, so a blank body never reaches the parser.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error::Make("EOF", Errc::kInvalidInput);
  Result<bj::value> parsed = json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  GenericQueryRequest req;
  // A body of just null gives an empty record and no error here; its empty table name is what
  // checkTable refuses afterwards.
  if (parsed->is_null()) return req;
  if (!parsed->is_object()) {
    return Error::Make(fmt::format("json: cannot unmarshal {} into Go value of type GenericQueryRequest",
                                   json::GoKindName(*parsed)),
                       Errc::kInvalidInput);
  }
  const bj::object& o = parsed->get_object();
  // The members are read in a fixed order and the first failure is returned. With both table and
  // limit of the wrong type, the reply names table.
  auto id = textField(o, "datasource_id");
  if (!id.ok()) return id.error();
  auto table = textField(o, "table");
  if (!table.ok()) return table.error();
  auto order = textField(o, "order_by");
  if (!order.ok()) return order.error();
  auto limit = intField(o, "limit");
  if (!limit.ok()) return limit.error();
  auto offset = intField(o, "offset");
  if (!offset.ok()) return offset.error();
  // This ID had to be text to get here, but executeGenericQueryReply looks the data source up by
  // its own argument, not by this member.
  req.DataSourceID = std::move(*id);
  req.Table = std::move(*table);
  req.OrderBy = std::move(*order);
  req.Limit = *limit;
  req.Offset = *offset;
  // Null counts as absent and leaves the list empty, while an empty array gives the same result
  // through the loop.
  if (const bj::value* f = detail::memberFold(o, "fields"); f && !f->is_null()) {
    if (!f->is_array()) return fieldTypeError(*f, "fields", "[]string");
    for (const bj::value& e : f->get_array()) {
      if (!e.is_string()) return fieldTypeError(e, "fields", "string");
      req.Fields.emplace_back(e.get_string());
    }
  }
  if (const bj::value* f = detail::memberFold(o, "filters"); f && !f->is_null()) {
    if (!f->is_object()) return fieldTypeError(*f, "filters", "map[string]interface {}");
    // The object is copied whole, since parsed ends with this function. Its values keep their JSON
    // types and are not checked here.
    req.Filters = f->get_object();
  }
  return req;
}

// A number of the arguments cut toward zero to a whole number (doubles beyond the range stop at
// its ends); nothing for any other JSON type.
std::optional<std::int64_t> wholeNumberArg(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // Stops at the largest signed value instead of wrapping. A huge limit therefore stays positive
    // and is cut to the maximum page later, not mistaken for a missing one.
    return v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    // 2.9 becomes 2 and -2.9 becomes -2.
    const double d = std::trunc(v.get_double());
    // The constant is 2^63 as a double, one more than the largest int64. Casting a double outside
    // the range is undefined behaviour, so both ends are settled before the cast below.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  // Text such as "10" ends here too, so the caller keeps the limit the record started with.
  return std::nullopt;
}

// The request of a registry call: each argument taken only when it has its JSON type. The offset
// is never taken from the arguments.
GenericQueryRequest requestFromArgs(const bj::object& args) {
  GenericQueryRequest req;
  // Names are matched exactly here, unlike memberFold in the route. A table of another type is
  // dropped without an error, and checkTable then reports it as missing.
  if (const bj::value* v = args.if_contains("table"); v && v->is_string()) req.Table = v->get_string();
  if (const bj::value* v = args.if_contains("fields"); v && v->is_array()) {
    // An element that is not text becomes an empty name, so the list keeps its length: ["id", 5]
    // gives "id" and "".
    for (const bj::value& e : v->get_array()) req.Fields.emplace_back(e.is_string() ? std::string(e.get_string()) : "");
  }
  if (const bj::value* v = args.if_contains("filters"); v && v->is_object()) req.Filters = v->get_object();
  if (const bj::value* v = args.if_contains("order_by"); v && v->is_string()) req.OrderBy = v->get_string();
  if (const bj::value* v = args.if_contains("limit")) {
    // A limit of 0.5 is cut to 0, which executeGenericQuery then reads as no limit and answers
    // with 100 rows.
    if (auto n = wholeNumberArg(*v)) req.Limit = *n;
  }
  return req;
}

// Takes the response by value so that the rows can be moved out of it. The member names and their
// order match GenericQueryResponseJson; change both together, or the registry and the route answer
// differently.
bj::object responseObject(GenericQueryResponse r) {
  bj::array columns;
  for (std::string& c : r.Columns) columns.emplace_back(std::move(c));
  bj::object out;
  out["columns"] = std::move(columns);
  out["rows"] = std::move(r.Rows);
  out["count"] = r.Count;
  return out;
}

// The registry function. Each call takes the data source as it is stored now: one edited since
// the tool was announced is queried with its new settings, and one deleted is not queried at all.
core::FunctionHandler genericQueryHandler(std::string name, std::string datasource_id) {
  // The handler outlives this call, so it owns its name and ID. The arguments are only read, and
  // the request built from them is the handler's own.
  return [name = std::move(name), id = std::move(datasource_id)](const bj::object& args) -> Result<bj::object> {
    LOGF("🔍 Executing generic function {} with args: {}", name, argsForLog(args));
    // The lookup gives an optional record held for this one call; a deleted data source ends in
    // the error below before any driver is asked for.
    std::optional<core::DataSource> ds = core::getDataSource(id);
    if (!ds) return Errorf("datasource {} não encontrado", id);
    GenericQueryRequest req = requestFromArgs(args);
    if (auto ok = checkTable(req.Table); !ok.ok()) return ok.error();
    Result<GenericQueryResponse> r = executeGenericQuery(*ds, std::move(req));
    if (!r.ok()) return r.error();
    return responseObject(std::move(*r));
  };
}

}  // namespace

// Writes the text piece by piece, which fixes the member order and avoids copying the rows into a
// JSON object first.
std::string GenericQueryResponseJson(const GenericQueryResponse& r) {
  std::string out = "{\"columns\":[";
  for (std::size_t i = 0; i < r.Columns.size(); ++i) {
    if (i) out.push_back(',');
    json::AppendString(out, r.Columns[i]);
  }
  out += "],\"rows\":";
  // Rows are JSON-safe (no NaN or infinity), so writing them cannot fail.
  (void)json::Append(out, r.Rows);
  // The doubled brace is fmt's escape for a literal one: a count of 2 ends the text with
  // ,"count":2}.
  out += fmt::format(",\"count\":{}}}", r.Count);
  return out;
}

Result<GenericQueryResponse> executeGenericQuery(const core::DataSource& ds, GenericQueryRequest req) {
  // The driver comes first, so a connection failure is reported before any dictionary is looked up
  // or statement built.
  Result<datasources::DriverPtr> driver = datasources::GetDriver(ds);
  if (!driver.ok()) return Wrapf(driver.error(), "connection error: {}", driver.error().Text());

  // A request without a limit still gets one page, and no page is larger than the maximum.
  if (req.Limit <= 0) req.Limit = kGenericQueryDefaultRows;
  // The limit now lies between 1 and 1000: -5 became 100 and 5000 becomes 1000. This must happen
  // before the build and before max_rows is set, since both use the value and the cast to an
  // unsigned type needs it positive.
  if (req.Limit > kGenericQueryMaxRows) req.Limit = kGenericQueryMaxRows;

  // Stays empty when the data source has no dictionary, and the builder then gets no soft-delete
  // setting.
  std::optional<core::SoftDeleteConfig> soft_delete;
  if (core::DictionaryPtr dict = core::getDictionaryByDataSource(ds.ID)) {
    // The dictionary record is shared and can be rewritten by other threads, so its setting is
    // copied under the lock. The lock is taken after the lookup and dropped before the build, so a
    // slow query does not hold up configuration writers.
    std::shared_lock lock(core::inMemoryConfig.mu);
    soft_delete = dict->SoftDelete;
  }
  Result<GenericQuery> built = buildGenericQuery(ds, req, soft_delete);
  if (!built.ok()) return built.error();
  LOGF("🔍 Executing generic query: {}", built->statement);
  LOGF("📋 Parameters: {}", gofmt::V(bj::array(built->params.begin(), built->params.end())));

  datasources::QueryOptions opts;
  opts.read_only = true;
  // Bounds the rows at the driver as well, with the same number the builder was given.
  opts.max_rows = static_cast<std::size_t>(req.Limit);
  opts.timeout = timings().db_readonly_statement_timeout;
  Result<datasources::Rows> rows = (*driver)->Query(built->statement, built->params, opts);
  if (!rows.ok()) return Wrapf(rows.error(), "query execution error: {}", rows.error().Text());

  GenericQueryResponse out;
  // The names are the keys of the first row, read before the rows are moved away below. No rows
  // means no column names.
  if (!rows->empty() && rows->front().is_object()) {
    for (const auto& member : rows->front().get_object()) out.Columns.emplace_back(member.key());
  }
  // Counted before the move as well. This is the number of rows returned, not of rows in the
  // table: a page of 100 out of 5000 counts 100.
  out.Count = static_cast<std::int64_t>(rows->size());
  out.Rows = std::move(*rows);
  return out;
}

ApiReply executeGenericQueryReply(const std::string& datasource_id, std::string_view body) {
  // The body is decoded before the data source is looked up, so a malformed body for an unknown ID
  // gets 400, not 404.
  Result<GenericQueryRequest> req = decodeRequestBody(body);
  if (!req.ok()) return ApiReply::Text(400, "Invalid request: " + req.error().Text());
  std::optional<core::DataSource> ds = core::getDataSource(datasource_id);
  if (!ds) return ApiReply::Text(404, "DataSource not found");
  if (auto ok = checkTable(req->Table); !ok.ok()) return ApiReply::Text(400, ok.error().Text());
  Result<GenericQueryResponse> r = executeGenericQuery(*ds, std::move(*req));
  if (!r.ok()) {
    LOGF("❌ Error executing generic query: {}", r.error().Text());
    return ApiReply::Text(500, "Query error: " + r.error().Text());
  }
  return ApiReply::Json(200, GenericQueryResponseJson(*r));
}

// Local registration alone, with nothing sent to the backend. Only the ID is taken from the
// record, so later edits to it still reach the handler.
void registerGenericQueryHandler(const core::DataSource& ds) {
  const std::string name = genericQueryToolName(ds);
  core::registrarFuncao(name, genericQueryHandler(name, ds.ID));
}

std::string generateQueryDescription(const core::DataSource& ds, const core::DataDictionary& dict) {
  std::string tables;
  // Joined in dictionary order, so orders and users give "orders, users"; no tables leave the text
  // empty.
  for (const core::TableMetadata& t : dict.Tables) {
    if (!tables.empty()) tables += ", ";
    tables += t.TableName;
  }
  const std::string safe = safeToolName(ds.Name);
  // This is a format string, so literal JSON braces are doubled and a new single brace would be
  // read as a placeholder. {0} is the name as stored, {1} the tool-name form that completes the
  // other tools' names, {2} the tables. The limits 100 and 1000 are plain text here and must be
  // kept in step with the constants.
  return fmt::format(R"(Query data from '{0}' datasource with filters, sorting and limits.

⚠️ WHEN TO USE THIS FUNCTION:
Use this function ONLY when there is NO specific function available for your task.
ALWAYS check first if there are business-specific functions (e.g., get_customer_orders, list_products, etc.).
This is a generic database query function - prefer specialized functions when available.

IMPORTANT - SCHEMA DISCOVERY:
Before using this function, ALWAYS call get_database_schema_{1}() to:
1. List all available tables
2. Get detailed column information (names, types, descriptions)

AVAILABLE TABLES: {2}

JSON REQUEST FORMAT:
{{
  "table": "table_name",           // Required: table name from the list above
  "fields": ["col1", "col2"],      // Optional: specific columns (omit for all columns)
  "filters": {{"col": "value"}},     // Optional: WHERE conditions (exact match)
  "order_by": "column_name",       // Optional: ORDER BY column
  "limit": 100                     // Optional: max rows (default: 100, max: 1000)
}}

EXAMPLES:
1. Get all products:
   {{"table": "products"}}

2. Get specific fields with filter:
   {{"table": "products", "fields": ["id", "name", "price"], "filters": {{"status": "active"}}}}

3. Get top 10 ordered by date:
   {{"table": "orders", "order_by": "created_at", "limit": 10}}

4. Multiple filters:
   {{"table": "users", "filters": {{"role": "admin", "active": true}}, "limit": 50}}

TIPS:
- Use get_database_schema_{1}() first to see column names and types
- filters apply exact match (use execute_sql_{1} for complex conditions)
- For JOINs or aggregations, use execute_sql_{1} instead)",
                     ds.Name, safe, tables);
}

Result<void> registerGenericQueryFunction(const std::string& datasource_id, bool is_public,
                                          const std::string& custom_description) {
  Result<ToolSubject> subject = toolSubjectOf(datasource_id);
  if (!subject.ok()) return subject.error();
  // A reference into subject, which therefore has to stay alive and unmoved until the end of the
  // function.
  const core::DataSource& ds = subject->ds;

  bj::array tables;
  // Used twice below, for the schema's enum and for the configuration, so it is copied there
  // rather than moved.
  for (const core::TableMetadata& t : subject->dict.Tables) tables.emplace_back(t.TableName);
  std::string description =
      custom_description.empty() ? generateQueryDescription(ds, subject->dict) : custom_description;

  bj::object properties;
  properties["table"] = bj::object{{"type", "string"}, {"description", "Nome da tabela a consultar"}, {"enum", tables}};
  properties["fields"] = bj::object{{"type", "array"},
                                    {"description", "Campos a retornar (vazio = todos)"},
                                    {"items", bj::object{{"type", "string"}}}};
  properties["filters"] = bj::object{
      {"type", "object"},
      {"description", R"(Filtros WHERE em formato chave-valor. Ex: {"status": "ativo", "idade": 25})"}};
  properties["order_by"] = bj::object{{"type", "string"}, {"description", "Campo para ordenar os resultados"}};
  // Default and maximum come from the constants executeGenericQuery applies, so the schema follows
  // them when they change.
  properties["limit"] = bj::object{{"type", "integer"},
                                   {"description", "Número máximo de registros a retornar"},
                                   {"default", kGenericQueryDefaultRows},
                                   {"maximum", kGenericQueryMaxRows}};
  bj::object parameters{{"type", "object"}, {"properties", std::move(properties)}, {"required", bj::array{"table"}}};
  bj::object config{{"type", "generic_query"},         {"datasource_id", ds.ID}, {"datasource_name", ds.Name},
                    {"datasource_type", ds.Type},      {"tables", tables},       {"cache_minutes", 0}};

  datasources::FunctionRegistration reg =
      toolRegistration(genericQueryToolName(ds), "generic_query_" + ds.ID, std::move(description),
                       "/generic-query/" + ds.ID, std::move(parameters), std::move(config), is_public);
  LOGF("🔍 DEBUG - configJSON built: {}", gofmt::V(reg.config_json));
  // A failed announcement returns here, before the registry is touched.
  if (auto sent = announceTool(reg, /*log_body=*/true); !sent.ok()) return sent;

  LOGF("✅ Generic function registered in backend: query_{}", ds.Name);
  // Registers under the very name in the announcement, so that a call using that name finds this
  // handler.
  core::registrarFuncao(reg.name, genericQueryHandler(reg.name, ds.ID));
  LOGF("✅ Generic function also registered in connector: {}", reg.name);
  return Ok();
}

}  // namespace connector::dictionary
