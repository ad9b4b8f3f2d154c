// The database tools of a data source without a database behind them: schema discovery answered
// from the dictionary, the generic query tool's request handling up to the driver, the tools'
// announcements to the fake backend (bodies and descriptions byte for byte), and the management
// routes' status, registration and withdrawal against the backend's function list.
#include "tests/unit/dictionary/dictionary_fixture.hpp"

#include "connector/core/function_registry.hpp"
#include "connector/datasources/function_registration.hpp"
#include "connector/support/json.hpp"
#include "connector/dictionary/generic_query_tool.hpp"
#include "connector/dictionary/schema_discovery_tool.hpp"
#include "connector/dictionary/tool_management.hpp"

namespace connector::dictionary::test {
namespace {

using connector::testing::LogCapture;

// Announcing posts to this path, and the status and withdrawal read the list from it; a withdrawal
// appends the encoded function ID for its DELETE.
constexpr const char* kFunctions = "/api/functions";

// Every column gets the same sample value on purpose: schema discovery must leave samples out, and
// since its answers are compared whole, a leaked "never shown" would fail those comparisons.
core::ColumnMetadata Column(const char* name, const char* type, std::int64_t size, bool nullable, const char* description) {
  core::ColumnMetadata c;
  c.Name = name;
  c.Type = type;
  c.Size = size;
  c.Nullable = nullable;
  c.Description = description;
  c.SampleValues = core::NullableList<std::string>({"never shown"});
  return c;
}

class Tools : public DictionaryTest {
 protected:
  void SetUp() override {
    DictionaryTest::SetUp();
    // The two IDs turn up as connector_id and group_id in the announcement bodies, and the group
    // again in the query of the status request. The function registry outlives a test, so it is
    // emptied; a handler left from an earlier test could otherwise answer for this one.
    core::setCurrentConnectorID("c-1");
    core::setCurrentGroupID("g1");
    core::clearFunctionsForTests();
    // A data source whose name holds a blank: its tools carry the safe name.
    core::DataSource ds;
    ds.ID = "ds-sales";
    ds.Name = "Sales DB";
    // The data source is given no host or credentials, so the driver cannot open it. The tests use
    // that to see how far a query gets: "connection error: " means that the checks before the
    // driver have passed.
    ds.Type = "postgres";
    ds.Active = true;
    ASSERT_TRUE(core::addDataSource(ds).ok());
  }

  // A completed dictionary of "ds-sales", with no tables yet.
  static std::shared_ptr<core::DataDictionary> SalesDictionary() {
    auto d = std::make_shared<core::DataDictionary>();
    d->ID = "dict-sales";
    d->DataSourceID = "ds-sales";
    d->DataSourceName = "Sales DB";
    d->Status = "completed";
    return d;
  }

  // A completed dictionary of "ds-sales" with customers and orders (orders has columns and an index).
  void SeedSales(core::SoftDeleteConfig rule = {}) {
    auto d = SalesDictionary();
    core::TableMetadata customers = StoredTable("customers", "Clientes");
    customers.RowCount = 12;
    core::TableMetadata orders = StoredTable("orders", "Pedidos");
    orders.RowCount = 340;
    // The two columns cover both forms of a size in the answers: the 0 of id is left out of the
    // JSON, the 12 of total is written.
    orders.Columns = core::NullableList<core::ColumnMetadata>(
        {Column("id", "integer", 0, false, "Chave"), Column("total", "numeric", 12, true, "Valor")});
    core::IndexMetadata pk;
    pk.Name = "orders_pkey";
    pk.Columns = core::NullableList<std::string>({"id"});
    pk.IsUnique = true;
    pk.IsPrimary = true;
    pk.Type = "btree";
    orders.Indexes = core::NullableList<core::IndexMetadata>({pk});
    // This order is the one the tests expect in the summary, in AVAILABLE TABLES and in the enum
    // of table names.
    d->Tables = core::NullableList<core::TableMetadata>({customers, orders});
    d->SoftDelete = rule;
    ASSERT_TRUE(core::saveDictionaryToFile(d).ok());
  }

  // Looks the tool up by its registered name and runs it with JSON arguments. A missing handler
  // becomes an error result and not a null dereference, so a test fails with a readable text. args
  // must be a JSON object: as_object throws on anything else.
  static Result<bj::object> Call(const std::string& name, const char* args) {
    core::HandlerPtr h = core::buscarFuncao(name);
    if (!h) return Errorf("not registered: {}", name);
    return (*h)(bj::parse(args).as_object());
  }

  // Reads the data source anew at each call. The lookup is not checked, so this may be used only
  // while "ds-sales" is configured.
  static core::DataSource Sales() { return *core::getDataSource("ds-sales"); }
};

// ---- schema discovery -------------------------------------------------------------------------

TEST_F(Tools, SchemaDiscoveryAnswersSummaryOrDetailsFromTheDictionary) {
  SeedSales();
  // The handler is stored under get_database_schema_Sales_DB, with the blank of "Sales DB" turned
  // into an underscore; the calls below have to use that name.
  registerSchemaDiscoveryHandler(Sales());
  const char* summary = R"({"tables":[{"name":"customers","description":"Clientes","row_count":12},
                                      {"name":"orders","description":"Pedidos","row_count":340}]})";
  // What naming a table brings: its columns in stored order and its indexes, without the sample
  // values.
  const char* orders_details = R"({"table_details":[{"name":"orders","description":"Pedidos","row_count":340,
      "columns":[{"name":"id","type":"integer","description":"Chave","nullable":false},
                 {"name":"total","type":"numeric","size":12,"description":"Valor","nullable":true}],
      "indexes":[{"name":"orders_pkey","columns":["id"],"is_unique":true,"is_primary":true,"type":"btree"}]}]})";
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  };
  // Without a usable list of names the answer is the summary. A list naming only unknown tables is
  // different: it gives an empty object, neither summary nor error. Members that are not texts are
  // dropped, so ["orders", 5] counts as ["orders"], and names are not made unique.
  const Case cases[] = {
      {"no_arguments", "{}", summary},
      {"empty_list", R"({"tables": []})", summary},
      {"tables_not_a_list", R"({"tables": "orders", "__vars": {"k": "v"}})", summary},
      {"details", R"({"tables": ["orders"]})", orders_details},
      {"non_texts_dropped", R"({"tables": ["orders", 5]})", orders_details},
      {"names_compared_exactly", R"({"tables": ["Orders"]})", "{}"},
      {"asked_twice_answered_twice", R"({"tables": ["customers", "customers"]})",
       R"({"table_details":[{"name":"customers","description":"Clientes","row_count":12,"columns":[],"indexes":[]},
                            {"name":"customers","description":"Clientes","row_count":12,"columns":[],"indexes":[]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("get_database_schema_Sales_DB", c.args);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Parsed values are compared, so the order of keys plays no part for the handler; the route's
    // checks below compare the written text.
    EXPECT_EQ(bj::value(*r), bj::parse(c.want));
  }
  // The HTTP route writes the same answer in record order; a body that does not decode is a summary.
  for (const char* body : {"", "not json", R"({"tables": [1]})", "[]"}) {
    SCOPED_TRACE(body);
    ApiReply r = schemaDiscoveryReply("ds-sales", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    // sort_keys is off so that the expected text keeps the order in which summary spells its keys,
    // and the line feed at the end belongs to the route's answer.
    EXPECT_EQ(r.body, json::Write(bj::parse(summary), json::WriteOptions{.sort_keys = false}).value() + "\n");
  }
  // The key is matched without regard to case, and a null in the list names no table.
  for (const char* body : {R"({"tables": ["orders"]})", R"({"Tables": ["orders"]})", R"({"TABLES": [null, "orders"]})"}) {
    SCOPED_TRACE(body);
    ApiReply details = schemaDiscoveryReply("ds-sales", body);
    // find() returning 0 means that the body starts with this text. The order of keys is checked
    // this way: "size" has to stand between "type" and "description".
    EXPECT_EQ(details.body.find(R"({"table_details":[{"name":"orders","description":"Pedidos","row_count":340,"columns":[{"name":"id","type":"integer","description":"Chave","nullable":false},{"name":"total","type":"numeric","size":12,)"), 0u)
        << details.body;
  }
}

// The two ways to the tool report the same failure differently: the handler returns the error, the
// route turns it into a 500 with the text and a line feed. An unknown data source is a 404 on the
// route.
TEST_F(Tools, SchemaDiscoveryFailures) {
  registerSchemaDiscoveryHandler(Sales());
  LogCapture log;
  // No dictionary yet.
  auto r = Call("get_database_schema_Sales_DB", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "dicionário de dados não encontrado para datasource Sales DB");
  ApiReply http = schemaDiscoveryReply("ds-sales", "");
  EXPECT_EQ(http.status, 500);
  EXPECT_EQ(http.body, "dicionário de dados não encontrado para datasource Sales DB\n");
  EXPECT_TRUE(log.Contains("❌ Error executing schema discovery: dicionário de dados não encontrado"));
  EXPECT_EQ(schemaDiscoveryReply("nope", "").status, 404);
  EXPECT_EQ(schemaDiscoveryReply("nope", "").body, "DataSource não encontrado\n");
  // The data source went away after its handler was registered.
  ASSERT_TRUE(core::deleteDataSource("ds-sales").ok());
  // The handler looks the data source up at each call, so it notices the deletion instead of
  // answering for the data source it was registered with.
  r = Call("get_database_schema_Sales_DB", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "datasource ds-sales não encontrado");
}

// Each name of the request brings a whole table's details, so a short request can ask for an
// answer far larger than itself (a table named a million times). An answer that would pass the
// agent's result cap is refused before it is built; below the cap duplicates are still answered.
TEST_F(Tools, SchemaDiscoveryRefusesDetailsPastTheResultCap) {
  auto d = SalesDictionary();
  core::TableMetadata wide = StoredTable("wide", "Larga");
  // The shift makes 4,194,304 characters. One stored table is enough, since the request multiplies
  // it by repeating its name.
  const std::string description(std::size_t{4} << 20, 'x');  // one table of some 4 MiB as JSON
  wide.Columns = core::NullableList<core::ColumnMetadata>({Column("c", "text", 0, true, description.c_str())});
  d->Tables = core::NullableList<core::TableMetadata>({wide});
  ASSERT_TRUE(core::saveDictionaryToFile(d).ok());
  registerSchemaDiscoveryHandler(Sales());

  auto names = [](int n) {
    bj::array a;
    for (int i = 0; i < n; ++i) a.emplace_back("wide");
    return bj::serialize(bj::object{{"tables", std::move(a)}});
  };
  // 16 names would already carry exactly 64 MiB of description text; 17 make 68 MiB and leave no
  // doubt about which side of the cap the answer is on, while the request itself stays tiny.
  const std::string past_cap = names(17);  // 17 x 4 MiB > 64 MiB
  auto r = Call("get_database_schema_Sales_DB", past_cap.c_str());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "resultado grande demais: o JSON dos detalhes das tabelas passa de 64 MiB (limite do agente)");
  ApiReply http = schemaDiscoveryReply("ds-sales", past_cap);
  EXPECT_EQ(http.status, 500);
  EXPECT_EQ(http.body, r.error().Text() + "\n");

  // Three copies come to some 12 MiB. The last one is compared in full, so the description may be
  // neither shortened nor given once for all three.
  const std::string below_cap = names(3);
  r = Call("get_database_schema_Sales_DB", below_cap.c_str());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->at("table_details").as_array().size(), 3u);
  EXPECT_EQ(r->at("table_details").as_array()[2].at("columns").as_array()[0].at("description").as_string(), description);
}

TEST_F(Tools, HandlerLogsLeaveGroupVariablesOut) {
  SeedSales();
  registerSchemaDiscoveryHandler(Sales());
  LogCapture log;
  ASSERT_TRUE(Call("get_database_schema_Sales_DB", R"({"tables": ["orders"], "__vars": {"api_key": "s3cr3t"}})").ok());
  // The log line prints the arguments without "__vars". The loop below goes over each captured
  // line, because the value must not turn up in other log texts either.
  EXPECT_TRUE(log.Contains("🔍 Executing schema discovery for Sales DB with args: map[tables:[orders]]"));
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

// ---- generic query: request handling before the database ---------------------------------------

TEST_F(Tools, GenericQueryRefusesBadTablesBeforeTheDatabase) {
  SeedSales();
  registerGenericQueryHandler(Sales());
  struct Case {
    const char* args;
    const char* want;
  };
  // A missing name and one that is not a text give the same error. The others are refused for
  // their form: a semicolon, a blank, a dot (so no schema prefix) and an SQL keyword by itself.
  const Case cases[] = {
      {"{}", "Table name is required"},
      {R"({"table": 5})", "Table name is required"},
      {R"({"table": "orders; DROP TABLE orders"})", "Invalid table name"},
      {R"({"table": "first name"})", "Invalid table name"},
      {R"({"table": "public.orders"})", "Invalid table name"},
      {R"({"table": "delete"})", "Invalid table name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = Call("query_Sales_DB", c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // A valid table reaches the driver, which cannot open this data source.
  auto r = Call("query_Sales_DB", R"({"table": "orders"})");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("connection error: ")) << r.error().Text();
}

// The checks run in a fixed order: decode the body, find the data source, require a table, check
// its form, query. A case that would fail two checks shows which comes first: "{x" for the unknown
// data source "nope" gives 400 and not 404.
TEST_F(Tools, GenericQueryRouteChecksInItsOrder) {
  struct Case {
    const char* name;
    const char* datasource;
    const char* body;
    int status;
    const char* want;
  };
  // The decoding errors are worded like those of Go's JSON decoder and compared literally. "TABLE"
  // is taken as "table": were it not, the answer would be "Table name is required" instead of
  // "Invalid table name". A body of null decodes into an empty request.
  const Case cases[] = {
      {"empty_body", "ds-sales", "", 400, "Invalid request: EOF\n"},
      {"not_json_before_data_source", "nope", "{x", 400, "Invalid request: invalid character 'x' looking for beginning of object key string\n"},
      {"wrong_type", "ds-sales", R"({"table": 5})", 400,
       "Invalid request: json: cannot unmarshal number into Go struct field GenericQueryRequest.table of type string\n"},
      {"fraction_limit", "ds-sales", R"({"table": "t", "limit": 1.5})", 400,
       "Invalid request: json: cannot unmarshal number 1.5 into Go struct field GenericQueryRequest.limit of type int\n"},
      {"field_not_text", "ds-sales", R"({"table": "t", "fields": ["a", 1]})", 400,
       "Invalid request: json: cannot unmarshal number into Go struct field GenericQueryRequest.fields of type string\n"},
      {"unknown_data_source", "nope", R"({"table": "orders"})", 404, "DataSource not found\n"},
      {"null_body_means_no_table", "ds-sales", "null", 400, "Table name is required\n"},
      {"no_table", "ds-sales", R"({"fields": ["id"]})", 400, "Table name is required\n"},
      {"invalid_table", "ds-sales", R"({"TABLE": "orders--"})", 400, "Invalid table name\n"},
      {"driver_fails", "ds-sales", R"({"table": "orders"})", 500, "Query error: connection error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiReply r = executeGenericQueryReply(c.datasource, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.IsText());
    // Compared as a prefix because the driver's own text follows "connection error: " and is not
    // fixed here.
    EXPECT_TRUE(r.body.starts_with(c.want)) << r.body;
  }
}

// ---- announcements -----------------------------------------------------------------------------

const char* kSalesQueryDescription = R"(Query data from 'Sales DB' datasource with filters, sorting and limits.

⚠️ WHEN TO USE THIS FUNCTION:
Use this function ONLY when there is NO specific function available for your task.
ALWAYS check first if there are business-specific functions (e.g., get_customer_orders, list_products, etc.).
This is a generic database query function - prefer specialized functions when available.

IMPORTANT - SCHEMA DISCOVERY:
Before using this function, ALWAYS call get_database_schema_Sales_DB() to:
1. List all available tables
2. Get detailed column information (names, types, descriptions)

AVAILABLE TABLES: customers, orders

JSON REQUEST FORMAT:
{
  "table": "table_name",           // Required: table name from the list above
  "fields": ["col1", "col2"],      // Optional: specific columns (omit for all columns)
  "filters": {"col": "value"},     // Optional: WHERE conditions (exact match)
  "order_by": "column_name",       // Optional: ORDER BY column
  "limit": 100                     // Optional: max rows (default: 100, max: 1000)
}

EXAMPLES:
1. Get all products:
   {"table": "products"}

2. Get specific fields with filter:
   {"table": "products", "fields": ["id", "name", "price"], "filters": {"status": "active"}}

3. Get top 10 ordered by date:
   {"table": "orders", "order_by": "created_at", "limit": 10}

4. Multiple filters:
   {"table": "users", "filters": {"role": "admin", "active": true}, "limit": 50}

TIPS:
- Use get_database_schema_Sales_DB() first to see column names and types
- filters apply exact match (use execute_sql_Sales_DB for complex conditions)
- For JOINs or aggregations, use execute_sql_Sales_DB instead)";

// Expected text of the schema tool's default description. The data source's own name stands in the
// first line and the safe name in each tool name. No table of the dictionary is listed here, while
// the query description names them. Blanks and line breaks count, as the text is compared whole.
const char* kSalesSchemaDescription = R"(Discover database schema for 'Sales DB' datasource in two modes:

MODE 1 - List all tables (call without parameters):
Returns summary of all available tables with name, description, and row count.
Use this first to understand what data is available.

MODE 2 - Get table details (call with specific table names):
Returns detailed column information including name, type, size, description, and nullability.
Use this after discovering tables to understand their structure before querying.

IMPORTANT USAGE RULES:
1. Always call this function BEFORE using query_Sales_DB
2. First call without parameters to see all tables
3. Then call with specific tables to see column details
4. Use the column information to craft efficient queries

Example flow:
1. get_database_schema_Sales_DB() → see all tables
2. get_database_schema_Sales_DB({"tables": ["products"]}) → see columns
3. query_Sales_DB({"table": "products", "fields": ["id", "name"]}) → query data)";

TEST_F(Tools, DefaultDescriptionsByteForByte) {
  SeedSales();
  core::DataDictionary dict = Snapshot("dict-sales");
  EXPECT_EQ(generateQueryDescription(Sales(), dict), kSalesQueryDescription);
  EXPECT_EQ(generateSchemaDiscoveryDescription(Sales(), dict), kSalesSchemaDescription);
  // No tables: the list is empty.
  dict.Tables = core::NullableList<core::TableMetadata>();
  // The heading stays, with a blank after the colon; the line is not left out.
  EXPECT_NE(generateQueryDescription(Sales(), dict).find("\nAVAILABLE TABLES: \n"), std::string::npos);
}

TEST_F(Tools, GenericQueryAnnouncementBodyThenLocalHandler) {
  SeedSales();
  backend_.Reply("POST", kFunctions, {201, R"({"id": "f-1"})"});
  LogCapture log;
  // An empty description asks for the generated one; the false becomes is_public.
  ASSERT_TRUE(registerGenericQueryFunction("ds-sales", false, "").ok());
  auto sent = backend_.Requests("POST", kFunctions);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer bc_dictionary");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  const std::string endpoint = datasources::callbackEndpoint("/generic-query/ds-sales");
  bj::object parameters = bj::parse(R"json({"type": "object", "required": ["table"], "properties": {
      "table": {"type": "string", "description": "Nome da tabela a consultar", "enum": ["customers", "orders"]},
      "fields": {"type": "array", "description": "Campos a retornar (vazio = todos)", "items": {"type": "string"}},
      "filters": {"type": "object", "description": "Filtros WHERE em formato chave-valor. Ex: {\"status\": \"ativo\", \"idade\": 25}"},
      "order_by": {"type": "string", "description": "Campo para ordenar os resultados"},
      "limit": {"type": "integer", "description": "Número máximo de registros a retornar", "default": 100, "maximum": 1000}}})json")
                              .as_object();
  // The name, IDs and flags stand at the top, and config_json repeats description, parameters and
  // endpoint beside the data source's details. Both copies must agree, so they are built from the
  // same variables.
  bj::object want{{"name", "query_Sales_DB"},
                  {"description", kSalesQueryDescription},
                  {"endpoint", endpoint},
                  {"connector_id", "c-1"},
                  {"connector_function_id", "generic_query_ds-sales"},
                  {"group_id", "g1"},
                  {"parameters", parameters},
                  {"active", true},
                  {"is_public", false},
                  {"config_json", bj::object{{"type", "generic_query"},
                                             {"datasource_id", "ds-sales"},
                                             {"datasource_name", "Sales DB"},
                                             {"datasource_type", "postgres"},
                                             {"tables", bj::array{"customers", "orders"}},
                                             {"description", kSalesQueryDescription},
                                             {"parameters", parameters},
                                             {"cache_minutes", 0},
                                             {"endpoint", endpoint}}}};
  // Objects compare equal whatever the order of their keys, so this line checks the content and
  // the two text checks below check the order.
  EXPECT_EQ(bj::parse(sent[0].body), bj::value(want)) << sent[0].body;
  // Record order at the top, map order (sorted keys) inside the two objects.
  EXPECT_TRUE(sent[0].body.starts_with(R"({"name":"query_Sales_DB","description":"Query data from 'Sales DB')"));
  // Sorted keys put "properties" before "required" and "type", and "fields" before "filters" and
  // "table".
  EXPECT_NE(sent[0].body.find(R"("parameters":{"properties":{"fields":)"), std::string::npos);
  // The first log line uses the data source's own name with its blank, the second the safe name
  // under which the handler is stored.
  EXPECT_TRUE(log.Contains("✅ Generic function registered in backend: query_Sales DB"));
  EXPECT_TRUE(log.Contains("✅ Generic function also registered in connector: query_Sales_DB"));
  // Registered locally at once: it answers (up to the driver, which cannot open this data source).
  auto r = Call("query_Sales_DB", R"({"table": "orders"})");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("connection error: ")) << r.error().Text();
  // A data source deleted since is no longer queried with the settings it had then.
  ASSERT_TRUE(core::deleteDataSource("ds-sales").ok());
  r = Call("query_Sales_DB", R"({"table": "orders"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "datasource ds-sales não encontrado");
}

TEST_F(Tools, SchemaDiscoveryAnnouncementBodyAndCustomDescription) {
  SeedSales();
  backend_.Reply("POST", kFunctions, {200, "{}"});
  // An empty description gives the generated text, a given one replaces it in both places, as
  // want() expects. Unlike the query tool, this one adds no local handler: that is the work of
  // registerSchemaDiscoveryHandler.
  ASSERT_TRUE(registerSchemaDiscoveryFunction("ds-sales", true, "").ok());
  ASSERT_TRUE(registerSchemaDiscoveryFunction("ds-sales", false, "Minha descrição").ok());
  auto sent = backend_.Requests("POST", kFunctions);
  ASSERT_EQ(sent.size(), 2u);
  const std::string endpoint = datasources::callbackEndpoint("/schema-discovery/ds-sales");
  // "required" is an empty list because calling without arguments is a valid use: it lists the
  // tables.
  bj::object parameters = bj::parse(R"({"type": "object", "required": [], "properties": {"tables": {"type": "array",
      "description": "Optional: Array of specific table names to get detailed schema. Omit to get list of all tables.",
      "items": {"type": "string"}}}})")
                              .as_object();
  // Builds the expected body for one call. The description is used twice, at the top and in
  // config_json; there is no cache_minutes and no tables entry as there is for the query tool.
  auto want = [&](const char* description, bool is_public) {
    return bj::value(bj::object{{"name", "get_database_schema_Sales_DB"},
                                {"description", description},
                                {"endpoint", endpoint},
                                {"connector_id", "c-1"},
                                {"connector_function_id", "schema_discovery_ds-sales"},
                                {"group_id", "g1"},
                                {"parameters", parameters},
                                {"active", true},
                                {"is_public", is_public},
                                {"config_json", bj::object{{"type", "schema_discovery"},
                                                           {"datasource_id", "ds-sales"},
                                                           {"datasource_name", "Sales DB"},
                                                           {"datasource_type", "postgres"},
                                                           {"description", description},
                                                           {"parameters", parameters},
                                                           {"endpoint", endpoint}}}});
  };
  EXPECT_EQ(bj::parse(sent[0].body), want(kSalesSchemaDescription, true));
  EXPECT_EQ(bj::parse(sent[1].body), want("Minha descrição", false));
  // It registers nothing locally.
  EXPECT_EQ(core::buscarFuncao("get_database_schema_Sales_DB"), nullptr);
}

TEST_F(Tools, AnnouncementFailuresInTheirOrder) {
  using Register = Result<void> (*)(const std::string&, bool, const std::string&);
  // Both functions have the same signature, so one loop takes the two tools through the same
  // failures.
  const std::pair<const char*, Register> tools[] = {{"schema", &registerSchemaDiscoveryFunction},
                                                    {"query", &registerGenericQueryFunction}};
  for (const auto& [tool, reg] : tools) {
    SCOPED_TRACE(tool);
    core::ConnectorConfig id;
    id.ConnectorToken = "bc_dictionary";
    core::resetIdentityForTests(id);
    // The second round must again begin without a dictionary, or its first check would not see the
    // missing one. The reset also takes the data source away, which is why it is added again.
    core::resetConfigForTests();
    core::DataSource ds;
    ds.ID = "ds-sales";
    ds.Name = "Sales DB";
    ds.Type = "postgres";
    ASSERT_TRUE(core::addDataSource(ds).ok());
    backend_.ClearRequests();

    // Dictionary first, then the token.
    EXPECT_EQ(reg("ds-sales", true, "").error().Text(), "dicionário não encontrado para datasource ds-sales");
    SeedSales();
    core::resetIdentityForTests();
    EXPECT_EQ(reg("ds-sales", true, "").error().Text(), "token de autenticação não disponível");
    core::resetIdentityForTests(id);
    backend_.Reply("POST", kFunctions, {409, R"({"code": "function_name_taken"})"});
    auto refused = reg("ds-sales", true, "");
    ASSERT_FALSE(refused.ok());
    // Only the status gets into the error; the code in the body is not passed on.
    EXPECT_EQ(refused.error().Text(), "backend retornou status 409");
    // The connection is dropped, so the status set here does not count: the failure is one of the
    // request, with a prefix of its own.
    backend_.Reply("POST", kFunctions, {200, "{}", {}, 0ms, /*drop_connection=*/true});
    auto dropped = reg("ds-sales", true, "");
    ASSERT_FALSE(dropped.ok());
    EXPECT_TRUE(dropped.error().Text().starts_with("erro na requisição: ")) << dropped.error().Text();
    // A refused announcement registers nothing locally.
    EXPECT_EQ(core::buscarFuncao("query_Sales_DB"), nullptr);
  }
}

// ---- management --------------------------------------------------------------------------------

TEST_F(Tools, StatusReadsTheBackendListAndGeneratesDescriptions) {
  // The list mixes usable and odd entries. The one whose name is a number is passed over. In the
  // schema tool's entry, is_public "yes" is not a boolean and falls back to true, and description
  // 3 is not a text and becomes "". query_Other belongs to neither tool.
  backend_.Reply("GET", kFunctions, {200, R"([
      {"name": "query_Sales_DB", "id": "f-1", "is_public": false, "description": "Minha consulta"},
      {"name": 7, "id": "x"},
      {"name": "get_database_schema_Sales_DB", "id": "f-2", "is_public": "yes", "description": 3},
      {"name": "query_Other", "id": "f-3", "is_public": false}])"});
  ApiReply r = functionsStatusReply("ds-sales");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  bj::object got = bj::parse(r.body).as_object();
  EXPECT_EQ(got.at("query"), bj::parse(R"({"description": "Minha consulta", "is_public": false, "registered": true})"));
  EXPECT_EQ(got.at("schema_discovery"), bj::parse(R"({"description": "", "is_public": true, "registered": true})"));
  EXPECT_EQ(backend_.Requests("GET", kFunctions).at(0).query, "group_id=g1");
  EXPECT_EQ(backend_.Requests("GET", kFunctions).at(0).Header("Authorization"), "Bearer bc_dictionary");
  // Keys in alphabetical order, one JSON value and a line feed.
  EXPECT_TRUE(r.body.ends_with("}\n"));
  EXPECT_LT(r.body.find(R"("query":)"), r.body.find(R"("schema_discovery":)"));

  // Once the data source has a dictionary, the generated texts replace what the backend stored.
  SeedSales();
  // Only the descriptions change: is_public still comes from the backend's list.
  got = bj::parse(functionsStatusReply("ds-sales").body).as_object();
  EXPECT_EQ(got.at("query").at("description"), bj::value(kSalesQueryDescription));
  EXPECT_EQ(got.at("query").at("is_public"), bj::value(false));
  EXPECT_EQ(got.at("schema_discovery").at("description"), bj::value(kSalesSchemaDescription));
}

TEST_F(Tools, StatusFailures) {
  struct Case {
    const char* name;
    const char* datasource;
    FakeReply list;
    bool token;
    int status;
    const char* body;
  };
  // A 500 with an object as body is reported as a body that cannot be decoded, not by its status.
  // One element that is not an object spoils the whole list. A lost connection has a text of its
  // own.
  const Case cases[] = {
      {"unknown_data_source", "nope", {200, "[]"}, true, 404, "DataSource não encontrado\n"},
      {"no_token", "ds-sales", {200, "[]"}, false, 401, "Token de autenticação não disponível\n"},
      {"error_status_with_object", "ds-sales", {500, R"({"error": "boom"})"}, true, 500, "Erro ao decodificar resposta\n"},
      {"element_not_object", "ds-sales", {200, "[1]"}, true, 500, "Erro ao decodificar resposta\n"},
      {"transport", "ds-sales", {200, "[]", {}, 0ms, true}, true, 500, "Erro ao buscar funções\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ConnectorConfig id;
    if (c.token) id.ConnectorToken = "bc_dictionary";
    core::resetIdentityForTests(id);
    backend_.Reply("GET", kFunctions, c.list);
    ApiReply r = functionsStatusReply(c.datasource);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A JSON null is an empty list.
  core::ConnectorConfig id;
  id.ConnectorToken = "bc_dictionary";
  core::resetIdentityForTests(id);
  backend_.Reply("GET", kFunctions, {200, "null"});
  ApiReply r = functionsStatusReply("ds-sales");
  ASSERT_EQ(r.status, 200);
  // The defaults for a tool that is not listed: not registered, no description, and is_public
  // true, as for a listed tool without a usable flag.
  EXPECT_EQ(bj::parse(r.body).at("query"), bj::parse(R"({"description": "", "is_public": true, "registered": false})"));
}

TEST_F(Tools, RegisterOneChecksBodyThenKeyThenRegisters) {
  SeedSales();
  backend_.Reply("POST", kFunctions, {201, "{}"});
  struct Case {
    const char* name;
    const char* key;
    const char* body;
    int status;
    const char* want;
  };
  // The body is decoded before the key is checked, so "nonsense" with an empty body reports EOF.
  // Keys match exactly, so "Query" is refused. {} is enough for a registration: is_public is then
  // false.
  const Case cases[] = {
      {"empty_body_before_key", "nonsense", "", 400, "Request inválido: EOF\n"},
      {"wrong_type", "query", R"({"is_public": "yes"})", 400,
       "Request inválido: json: cannot unmarshal string into Go struct field RegisterFunctionRequest.is_public of type bool\n"},
      {"key_case_matters", "Query", "{}", 400, "Tipo de função inválido\n"},
      {"query", "query", R"({"is_public": true, "custom_description": "Consulta"})", 200,
       "{\"message\":\"Função query registrada com sucesso\"}\n"},
      {"schema_discovery", "schema_discovery", "{}", 200,
       "{\"message\":\"Função schema_discovery registrada com sucesso\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiReply r = registerSingleFunctionReply("ds-sales", c.key, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  auto sent = backend_.Requests("POST", kFunctions);
  // The three refused cases sent nothing, so the two requests belong to the last two cases, in
  // their order.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(bj::parse(sent[0].body).at("description"), bj::value("Consulta"));
  EXPECT_EQ(bj::parse(sent[0].body).at("is_public"), bj::value(true));
  EXPECT_EQ(bj::parse(sent[1].body).at("is_public"), bj::value(false));

  // A failing registration answers 500 with its text.
  backend_.Reply("POST", kFunctions, {500, "oops"});
  // The answer carries the status from the backend but not its body.
  ApiReply failed = registerSingleFunctionReply("ds-sales", "query", "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "backend retornou status 500\n");
}

TEST_F(Tools, RegisterAllStopsAtTheFirstFailure) {
  // The standing reply would accept any announcement, so an empty request list below means that
  // none was tried.
  backend_.Reply("POST", kFunctions, {201, "{}"});
  // Without a dictionary the first registration fails and nothing is announced.
  ApiReply r = registerAllToolsReply("ds-sales");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "dicionário não encontrado para datasource ds-sales\n");
  EXPECT_TRUE(backend_.Requests("POST", kFunctions).empty());

  SeedSales();
  // The second announcement fails: the first stays announced, the later ones are not attempted.
  backend_.ReplyOnce("POST", kFunctions, {201, "{}"});
  // The two one-time replies are used in order and before the standing 201. A third announcement
  // would get that 201 and raise the count to 3, so the size of 2 shows that the run stopped.
  backend_.ReplyOnce("POST", kFunctions, {502, "bad gateway"});
  LogCapture log;
  r = registerAllToolsReply("ds-sales");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "backend retornou status 502\n");
  auto sent = backend_.Requests("POST", kFunctions);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(bj::parse(sent[0].body).at("name"), bj::value("get_database_schema_Sales_DB"));
  EXPECT_EQ(bj::parse(sent[1].body).at("name"), bj::value("query_Sales_DB"));
  EXPECT_TRUE(log.Contains("⚠️  Error registering query function: backend retornou status 502"));
}

TEST_F(Tools, WithdrawDeletesTheFunctionOfTheToolsName) {
  // Three entries have the query tool's name. The first has a number as ID and is passed over; the
  // second is the first with a text and is the one deleted. The schema tool's entry has an empty
  // ID and counts as not found.
  backend_.Reply("GET", kFunctions, {200, R"([
      {"name": "query_Sales_DB", "id": 12},
      {"name": "query_Sales_DB", "id": "f/../../x?y"},
      {"name": "query_Sales_DB", "id": "f-2"},
      {"name": "get_database_schema_Sales_DB", "id": ""}])"});
  // The ID becomes a single path segment: each / is written as %2F and the ? as %3F. Unencoded,
  // the slashes would lead to another path and the ? would begin a query.
  backend_.Reply("DELETE", "/api/functions/f%2F..%2F..%2Fx%3Fy", {204, ""});
  LogCapture log;
  ApiReply r = unregisterFunctionReply("ds-sales", "query");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"Função query desregistrada com sucesso\"}\n");
  auto deleted = backend_.Requests("DELETE", "/api/functions/f%2F..%2F..%2Fx%3Fy");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].Header("Authorization"), "Bearer bc_dictionary");
  EXPECT_TRUE(log.Contains("✅ Function query_Sales_DB unregistered successfully (ID: f/../../x?y)"));

  // Listed with an empty ID, or not listed: answered as not found, no DELETE.
  backend_.ClearRequests();
  for (const char* key : {"schema_discovery"}) {
    ApiReply nf = unregisterFunctionReply("ds-sales", key);
    // A function that is already gone is no error for the caller, so a withdrawal can be repeated:
    // the answer is 200 with a text of its own.
    EXPECT_EQ(nf.status, 200);
    EXPECT_EQ(nf.body, "{\"message\":\"Função schema_discovery não encontrada (pode já estar desregistrada)\"}\n");
  }
  EXPECT_TRUE(log.Contains("⚠️  Function get_database_schema_Sales_DB not found in backend (may already be unregistered)"));
  for (const auto& req : backend_.Requests()) EXPECT_NE(req.method, "DELETE");
}

TEST_F(Tools, WithdrawFailures) {
  struct Case {
    const char* name;
    const char* datasource;
    const char* key;
    bool token;
    FakeReply list;
    FakeReply del;
    int status;
    const char* want;  // prefix of the body
  };
  const char* listed = R"([{"name": "query_Sales_DB", "id": "f-1"}])";
  // The first two cases would fail more than one check and so fix the order: "nope" with the bad
  // key "Query" gives 404, hence the data source comes first; "Query" without a token gives 400,
  // hence the key comes before the token. Then follow the list and the DELETE. A 404 from the
  // DELETE is a failure, unlike a function missing from the list.
  const Case cases[] = {
      {"unknown_data_source_first", "nope", "Query", true, {200, listed}, {200, ""}, 404, "DataSource não encontrado\n"},
      {"key_before_token", "ds-sales", "Query", false, {200, listed}, {200, ""}, 400, "Tipo de função inválido\n"},
      {"no_token", "ds-sales", "query", false, {200, listed}, {200, ""}, 401, "Token de autenticação não disponível\n"},
      {"list_not_decodable", "ds-sales", "query", true, {500, "{}"}, {200, ""}, 500,
       "Erro ao decodificar resposta: json: cannot unmarshal object into Go value of type []map[string]interface {}\n"},
      {"list_transport", "ds-sales", "query", true, {200, "", {}, 0ms, true}, {200, ""}, 500, "Erro ao buscar funções: "},
      {"delete_status", "ds-sales", "query", true, {200, listed}, {404, "gone"}, 500, "Backend retornou status 404\n"},
      {"delete_transport", "ds-sales", "query", true, {200, listed}, {200, "", {}, 0ms, true}, 500, "Erro ao desregistrar: "},
      {"delete_200", "ds-sales", "query", true, {200, listed}, {200, "ignored"}, 200,
       "{\"message\":\"Função query desregistrada com sucesso\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ConnectorConfig id;
    if (c.token) id.ConnectorToken = "bc_dictionary";
    core::resetIdentityForTests(id);
    backend_.Reply("GET", kFunctions, c.list);
    backend_.Reply("DELETE", "/api/functions/f-1", c.del);
    ApiReply r = unregisterFunctionReply(c.datasource, c.key);
    EXPECT_EQ(r.status, c.status);
    // A prefix is enough, because the transport errors go on with a text that is not fixed here.
    EXPECT_TRUE(r.body.starts_with(c.want)) << r.body;
  }
}

}  // namespace
}  // namespace connector::dictionary::test
