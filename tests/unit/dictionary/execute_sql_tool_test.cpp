// The execute-SQL tool without a database: statement validation, the row cap written into the
// text, the descriptions for the AI (exact bytes), the announcement to the backend, and the
// registry function's and the route's answers that come before any database is reached.
#include "tests/unit/dictionary/dictionary_fixture.hpp"

#include "connector/core/function_registry.hpp"
#include "connector/dictionary/execute_sql_tool.hpp"

namespace connector::dictionary::test {
namespace {

using connector::testing::LogCapture;

// Two checks run on the text: it must begin with SELECT once leading white space is skipped, and
// it must not contain a forbidden word. The second check does not parse SQL, so words inside
// literals, quoted names and comments count as well.
TEST(ValidateSQL, AcceptsSelectsAndRefusesTheRest) {
  struct Case {
    const char* sql;
    const char* want_error;  // nullptr: valid
  };
  // Forbidden words match only as whole words, and an underscore or a further letter continues a
  // word: "deleted", "update_time" and "execution" pass, while 'drop' in quotes is refused. In the
  // case with insert_x, both 'insert' and 'drop' match, and DROP is reported because it stands
  // earlier in the list of words. A CTE is refused by the first check, as it begins with WITH.
  const Case cases[] = {
      {"select * from users", nullptr},
      {"  \n\tSELECT 1", nullptr},
      {"SELECT deleted, created_at, update_time, executed FROM t", nullptr},
      {"SELECT * FROM t WHERE descr LIKE '%execution%'", nullptr},
      {"SELECT id FROM t INTO  OUTFILE '/tmp/x'", nullptr},  // two blanks: left to the driver's guard
      {"WITH x AS (SELECT 1) SELECT * FROM x", "apenas comandos SELECT são permitidos"},
      {"  with x as (select 1) select * from x", "apenas comandos SELECT são permitidos"},
      {"(SELECT 1)", "apenas comandos SELECT são permitidos"},
      {"", "apenas comandos SELECT são permitidos"},
      {"EXPLAIN SELECT 1", "apenas comandos SELECT são permitidos"},
      {"SELECT * FROM t WHERE name = 'drop'", "comando DROP não é permitido"},
      {"SELECT REPLACE(name, 'a', 'b') FROM t", "comando REPLACE não é permitido"},
      {"SELECT 1 -- delete later", "comando DELETE não é permitido"},
      {"SELECT 1; EXEC", "comando EXEC não é permitido"},
      {"SELECT 1; exec('x')", "comando EXEC não é permitido"},
      {"SELECT * FROM t INTO OUTFILE '/tmp/x'", "comando INTO OUTFILE não é permitido"},
      {"SELECT * FROM t into dumpfile '/tmp/x'", "comando INTO DUMPFILE não é permitido"},
      {"SELECT load_file('/etc/passwd')", "comando LOAD_FILE não é permitido"},
      {"SELECT \"update\" FROM t", "comando UPDATE não é permitido"},
      // The first listed word wins, not the first in the text.
      {"SELECT insert_x, 1 FROM t WHERE a = 'insert' OR b = 'drop'", "comando DROP não é permitido"},
      // Upper-casing is Unicode's: the dotless i becomes I.
      {"SELECT 1 FROM t WHERE x = 'ınsert'", "comando INSERT não é permitido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = validateSQL(c.sql);
    if (c.want_error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
  }
}

TEST(ValidateSQL, LogsWhenTheStatementHasNoLimit) {
  // These are plain tests without the fixture, so each one that logs has to silence stderr itself;
  // LogCapture still receives the messages.
  log::SetStderrEnabled(false);
  LogCapture logs;
  ASSERT_TRUE(validateSQL("SELECT 1").ok());
  ASSERT_TRUE(validateSQL("SELECT 1 LIMIT 2").ok());
  // Two statements are validated and exactly one message is expected, the one for the statement
  // without LIMIT. Having no LIMIT is not an error, since the cap is added later.
  EXPECT_EQ(logs.Matching("Query without LIMIT will be automatically limited to 1000 rows").size(), 1u);
}

// The cap is applied by editing the text: a statement without a limit gets " LIMIT 1000" at its
// end, a larger number is replaced, and a number at or below the cap is left alone.
TEST(EnforceLimitOnSQL, WritesTheCapIntoTheText) {
  struct Case {
    const char* sql;
    const char* want;
  };
  // Trailing semicolons are removed before the cap is appended, because a LIMIT after ";" would
  // stand outside the statement. When a number is replaced, the clause is rewritten as a whole:
  // "limit\n 5000 OFFSET 3" becomes "LIMIT 1000 OFFSET 3", with the offset kept. An accepted limit
  // such as "limit 200" keeps even its lower case.
  const Case cases[] = {
      {"select * from users", "select * from users LIMIT 1000"},
      {"SELECT * FROM t;", "SELECT * FROM t LIMIT 1000"},
      {"SELECT * FROM t;;", "SELECT * FROM t LIMIT 1000"},
      {"SELECT * FROM t; ", "SELECT * FROM t;  LIMIT 1000"},  // a blank after ";" stops the removal
      {"SELECT * FROM t LIMIT 5000", "SELECT * FROM t LIMIT 1000"},
      {"SELECT * FROM t limit\n 5000 OFFSET 3", "SELECT * FROM t LIMIT 1000 OFFSET 3"},
      {"SELECT * FROM t limit 200", "SELECT * FROM t limit 200"},
      {"SELECT * FROM t LIMIT 1000", "SELECT * FROM t LIMIT 1000"},
      {"SELECT * FROM (SELECT * FROM t LIMIT 5000) x LIMIT 10", "SELECT * FROM (SELECT * FROM t LIMIT 1000) x LIMIT 10"},
      {"SELECT * FROM t LIMIT 10 UNION SELECT * FROM u LIMIT 9000", "SELECT * FROM t LIMIT 10 UNION SELECT * FROM u LIMIT 9000"},
      {"SELECT * FROM t LIMIT ALL", "SELECT * FROM t LIMIT ALL"},
      {"SELECT credit_limit FROM t", "SELECT credit_limit FROM t"},
      {"SELECT * FROM t -- LIMIT", "SELECT * FROM t -- LIMIT"},
      {"SELECT * FROM t LIMIT 99999999999999999999", "SELECT * FROM t LIMIT 99999999999999999999"},  // reads as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(enforceLimitOnSQL(c.sql, 1000), c.want);
  }
}

TEST(EnforceLimitOnSQL, LogsTheAdjustment) {
  log::SetStderrEnabled(false);
  LogCapture logs;
  // The returned text is ignored here; only the log line, which gives the old and the new number,
  // is of interest.
  enforceLimitOnSQL("SELECT 1 LIMIT 5000", 1000);
  EXPECT_TRUE(logs.Contains("⚠️  LIMIT adjusted from 5000 to 1000"));
}

// The tool name is built from the data source's name and the function ID from its ID. Each blank
// in the name becomes one underscore, so two blanks give two underscores; the ID is used
// unchanged, blank included.
TEST(ExecuteSQLNames, FollowTheNamingTable) {
  EXPECT_EQ(executeSQLToolName("Sales DB  2"), "execute_sql_Sales_DB__2");
  EXPECT_EQ(executeSQLToolName("a\tb-c"), "execute_sql_a\tb-c");  // only blanks change
  EXPECT_EQ(executeSQLToolName("Sales DB"), "execute_sql_Sales_DB");
  EXPECT_EQ(executeSQLFunctionID("ds 1"), "execute_sql_ds 1");
}

// ---- Descriptions (exact bytes) ----------------------------------------------------------------

constexpr std::string_view kBaseSalesDB = R"(Execute custom SQL SELECT queries on 'Sales DB' datasource with full SQL capabilities.

⚠️ WHEN TO USE THIS FUNCTION:
Use this function ONLY when:
1. There is NO specific function available for your task
2. You need complex queries (JOINs, aggregations, subqueries)
3. The simple query_Sales_DB function cannot handle your requirements

ALWAYS check first if there are business-specific functions or if query_Sales_DB is sufficient.
This is a low-level database access function - use it as a last resort.

IMPORTANT - SCHEMA DISCOVERY FIRST:
Before using this function, ALWAYS call get_database_schema_Sales_DB() to:
1. Understand table structures and relationships
2. See column names, types, and indexes
3. Know which columns have indexes for efficient queries

CAPABILITIES:
- JOINs (INNER, LEFT, RIGHT) between multiple tables
- GROUP BY with aggregations (SUM, COUNT, AVG, MAX, MIN)
- Complex WHERE conditions (AND, OR, NOT, IN, LIKE, BETWEEN)
- ORDER BY and LIMIT
- Subqueries and CTEs

JSON REQUEST FORMAT:
{
  "sql": "SELECT column1, column2 FROM table WHERE condition LIMIT 100"
})";

// Second half of the description when no soft-delete rule applies. The raw string opens with two
// line breaks, which produce the blank line between it and the base text, so they are part of the
// compared bytes.
constexpr std::string_view kStandardSalesDB = R"(

EXAMPLES:

1. Simple JOIN:
{
  "sql": "SELECT u.name, o.total FROM users u JOIN orders o ON u.id = o.user_id LIMIT 50"
}

2. Aggregation with GROUP BY:
{
  "sql": "SELECT category, COUNT(*) as total, AVG(price) as avg_price FROM products GROUP BY category ORDER BY total DESC LIMIT 10"
}

3. Complex WHERE with multiple conditions:
{
  "sql": "SELECT * FROM orders WHERE status IN ('pending', 'processing') AND created_at >= '2024-01-01' AND total > 100 ORDER BY created_at DESC LIMIT 100"
}

4. Subquery:
{
  "sql": "SELECT * FROM products WHERE category_id IN (SELECT id FROM categories WHERE active = 1) LIMIT 50"
}

SECURITY & LIMITS:
- ✅ Only SELECT queries allowed
- ✅ Auto-limited to 1000 rows max
- ✅ 30-second timeout
- ❌ No DROP, DELETE, UPDATE, INSERT, ALTER
- ❌ No INTO OUTFILE or LOAD_FILE

BEST PRACTICES:
- Use indexed columns in WHERE and JOIN conditions
- Always include LIMIT to avoid large result sets
- Use proper JOIN conditions to avoid cartesian products
- For simple queries without JOINs, prefer query_Sales_DB instead)";

// Takes the place of the standard half when a rule applies, so the result has neither the limits
// section nor the best practices. "NOT NULL" describes the deleted rows, and the filter for the
// remaining ones is therefore IS NULL. In the JOIN example the column carries the alias "u".
constexpr std::string_view kWarningDeletedAtNotNull = R"(

⚠️ SOFT DELETE CONFIGURED:
This database uses soft delete with column 'deleted_at' (timestamp).
- Deleted records have: NOT NULL
- The query_Sales_DB function automatically filters out deleted records
- When using execute_sql, YOU MUST manually add the filter: WHERE deleted_at IS NULL

UPDATED EXAMPLES WITH SOFT DELETE:

1. Simple JOIN with soft delete:
{
  "sql": "SELECT u.name, o.total FROM users u JOIN orders o ON u.id = o.user_id WHERE u.deleted_at IS NULL LIMIT 50"
}

2. Complex WHERE with soft delete:
{
  "sql": "SELECT * FROM orders WHERE status IN ('pending', 'processing') AND created_at >= '2024-01-01' AND deleted_at IS NULL ORDER BY created_at DESC LIMIT 100"
})";

// The status view's version for a rule with a plain value: deleted rows hold 1, so the filter is
// removed != 1. It repeats all four examples with the filter built in, the subquery having it both
// inside and outside, and it keeps the limits and best practices with one more line at the end.
constexpr std::string_view kInfoRemovedOne = R"(

⚠️ SOFT DELETE CONFIGURED:
This database uses soft delete with column 'removed' (int).
- Deleted records have: 1
- The query_Sales_DB function automatically filters out deleted records
- When using execute_sql, YOU MUST manually add the filter: WHERE removed != 1

EXAMPLES (INCLUDING SOFT DELETE FILTER):

1. Simple JOIN with soft delete:
{
  "sql": "SELECT u.name, o.total FROM users u JOIN orders o ON u.id = o.user_id WHERE u.removed != 1 LIMIT 50"
}

2. Aggregation with GROUP BY and soft delete:
{
  "sql": "SELECT category, COUNT(*) as total, AVG(price) as avg_price FROM products WHERE removed != 1 GROUP BY category ORDER BY total DESC LIMIT 10"
}

3. Complex WHERE with soft delete:
{
  "sql": "SELECT * FROM orders WHERE status IN ('pending', 'processing') AND created_at >= '2024-01-01' AND total > 100 AND removed != 1 ORDER BY created_at DESC LIMIT 100"
}

4. Subquery with soft delete:
{
  "sql": "SELECT * FROM products WHERE category_id IN (SELECT id FROM categories WHERE active = 1 AND removed != 1) AND removed != 1 LIMIT 50"
}

SECURITY & LIMITS:
- ✅ Only SELECT queries allowed
- ✅ Auto-limited to 1000 rows max
- ✅ 30-second timeout
- ❌ No DROP, DELETE, UPDATE, INSERT, ALTER
- ❌ No INTO OUTFILE or LOAD_FILE

BEST PRACTICES:
- Use indexed columns in WHERE and JOIN conditions
- Always include LIMIT to avoid large result sets
- Use proper JOIN conditions to avoid cartesian products
- For simple queries without JOINs, prefer query_Sales_DB instead
- ALWAYS include the soft delete filter: WHERE removed != 1)";

// The blank in the name is intended: it makes the difference between the display name 'Sales DB'
// and the form Sales_DB used in tool names visible in every expected text.
core::DataSource SalesDB() {
  core::DataSource ds;
  ds.ID = "ds-sales";
  ds.Name = "Sales DB";
  ds.Type = "postgres";
  return ds;
}

// Fills only the soft-delete rule; everything else in the dictionary stays at its default, which
// is enough for the description builders.
core::DataDictionary WithSoftDelete(std::string column, std::string type, std::string deleted_value, bool enabled = true) {
  core::DataDictionary d;
  d.SoftDelete = core::SoftDeleteConfig{enabled, std::move(column), std::move(type), std::move(deleted_value)};
  return d;
}

TEST(ExecuteSQLDescription, DefaultTextsByteForByte) {
  log::SetStderrEnabled(false);
  const core::DataSource ds = SalesDB();
  // A dictionary whose rule was never set. It must give the same text as having no dictionary at
  // all, which the two checks against `standard` establish.
  const core::DataDictionary plain;
  const core::DataDictionary not_null = WithSoftDelete("deleted_at", "timestamp", "NOT NULL");
  const core::DataDictionary removed_one = WithSoftDelete("removed", "int", "1");

  const std::string standard = std::string(kBaseSalesDB) + std::string(kStandardSalesDB);
  EXPECT_EQ(executeSQLDefaultDescription(ds, nullptr), standard);
  EXPECT_EQ(executeSQLDefaultDescription(ds, &plain), standard);
  // Base plus warning and nothing else: a rule replaces the standard half and is not added after
  // it.
  EXPECT_EQ(executeSQLDefaultDescription(ds, &not_null), std::string(kBaseSalesDB) + std::string(kWarningDeletedAtNotNull));
  // The status view: same text without a rule, its longer addendum with one.
  EXPECT_EQ(generateExecuteSQLDescription(ds, plain), standard);
  // The same kind of rule leads to a different text here: generateExecuteSQLDescription uses the
  // longer addendum, executeSQLDefaultDescription the shorter one.
  EXPECT_EQ(generateExecuteSQLDescription(ds, removed_one), std::string(kBaseSalesDB) + std::string(kInfoRemovedOne));
}

// Both addenda have to turn the stored deleted value into the same condition for the rows that are
// still live; otherwise the AI would be told different filters in different places.
TEST(ExecuteSQLDescription, SoftDeleteConditionByDeletedValue) {
  struct Case {
    const char* name;
    core::DataDictionary dict;
    const char* want_filter;  // "" when the addendum is left out
  };
  // NOT NULL as the deleted value gives IS NULL, and NULL in any letter case gives IS NOT NULL.
  // Anything else is written after != exactly as stored, without quotes or trimming: " null" has a
  // leading blank, so it isn't taken for NULL and the result shows two blanks after the operator.
  // A rule that is disabled or has no column gives no addendum.
  const Case cases[] = {
      {"not_null", WithSoftDelete("deleted_at", "timestamp", "NOT NULL"), "WHERE deleted_at IS NULL"},
      {"null_any_case", WithSoftDelete("deleted_at", "timestamp", "nUlL"), "WHERE deleted_at IS NOT NULL"},
      {"blanks_count", WithSoftDelete("deleted_at", "timestamp", " null"), "WHERE deleted_at !=  null"},
      {"value_inline", WithSoftDelete("deleted_at", "timestamp", "1"), "WHERE deleted_at != 1"},
      {"no_column", WithSoftDelete("", "timestamp", "1"), ""},
      {"disabled", WithSoftDelete("deleted_at", "timestamp", "1", false), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is passed in the form already used in tool names; the builders are called here
    // without a data source.
    const std::string warning = buildSoftDeleteWarning(&c.dict, "Sales_DB");
    const std::string info = buildExecuteSQLSoftDeleteInfo(&c.dict, "Sales_DB");
    // An empty expectation means both builders must return an empty string, not a heading without
    // a condition.
    if (*c.want_filter == '\0') {
      EXPECT_EQ(warning, "");
      EXPECT_EQ(info, "");
      continue;
    }
    EXPECT_NE(warning.find(std::string("YOU MUST manually add the filter: ") + c.want_filter), std::string::npos) << warning;
    // The status view repeats the condition in all four examples and in its last line.
    EXPECT_TRUE(info.ends_with(std::string("- ALWAYS include the soft delete filter: ") + c.want_filter)) << info;
  }
  EXPECT_EQ(buildSoftDeleteWarning(nullptr, "x"), "");
  EXPECT_EQ(buildExecuteSQLSoftDeleteInfo(nullptr, "x"), "");
}

TEST(ExecuteSQLResponse, JsonKeepsFieldOrderAndEmptyColumns) {
  ExecuteSQLResponse r;
  // An untouched response still writes both lists as empty arrays rather than null, so a reader
  // can loop over them without a check.
  EXPECT_EQ(ExecuteSQLResponseJson(r).value(), R"({"columns":[],"rows":[],"count":0})");
  r.Columns = {"b", "a"};
  // The row's keys are in the order a, b while Columns says b, a. The output keeps both as given,
  // so the column order has to be read from "columns" and not from the keys of a row.
  r.Rows = bj::array{bj::object{{"a", 1}, {"b", "<x>"}}};
  r.Count = 1;
  EXPECT_EQ(ExecuteSQLResponseJson(r).value(), R"({"columns":["b","a"],"rows":[{"a":1,"b":"\u003cx\u003e"}],"count":1})");
}

// Rows already written as text go in as they are; a value they could not hold fails the answer.
TEST(ExecuteSQLResponse, RowsWrittenAsTextGoInAsTheyAre) {
  ExecuteSQLResponse r;
  r.Columns = {"a"};
  // The text already contains its escapes. It has to appear in the answer once and unquoted;
  // running it through the writer again would turn the rows into a string or double the
  // backslashes.
  r.RowsJson = R"([{"a":"\u003cx\u003e"}])";
  r.Count = 1;
  EXPECT_EQ(ExecuteSQLResponseJson(r).value(), R"({"columns":["a"],"rows":[{"a":"\u003cx\u003e"}],"count":1})");
  // RowsJson still holds usable text at this point. The recorded failure must win over it, and its
  // message comes back unchanged, since JSON has no way to write NaN.
  r.RowsJsonFailure = Error::Make(Errc::kInvalidInput, "json: unsupported value: NaN");
  auto failed = ExecuteSQLResponseJson(r);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "json: unsupported value: NaN");
}

// ---- With the configuration and the fake backend ----------------------------------------------

class ExecuteSQLTool : public DictionaryTest {
 protected:
  // The base set-up must come first: it resets the configuration, so a data source added before it
  // would be lost. The function registry is reached through free functions and outlives a test,
  // hence the clearing; without it a handler registered by one test could be found by the next.
  void SetUp() override {
    DictionaryTest::SetUp();
    core::clearFunctionsForTests();
    // The connector and group IDs set here reappear in the body of the announcement.
    core::setCurrentConnectorID("connector-1");
    core::setCurrentGroupID("g1");
    ASSERT_TRUE(core::addDataSource(SalesDB()).ok());
  }

  // A completed dictionary of the Sales DB data source.
  void SeedSalesDictionary(core::SoftDeleteConfig soft_delete = {}) {
    // The announcement requires a stored dictionary for the data source. The default argument
    // leaves the rule unset, which leads to the standard description.
    auto d = std::make_shared<core::DataDictionary>();
    d->ID = "dict-sales";
    d->DataSourceID = "ds-sales";
    d->DataSourceName = "Sales DB";
    d->Status = "completed";
    d->SoftDelete = std::move(soft_delete);
    ASSERT_TRUE(core::saveDictionaryToFile(d).ok());
  }
};

TEST_F(ExecuteSQLTool, AnnouncementCarriesTheToolsRecord) {
  SeedSalesDictionary(core::SoftDeleteConfig{true, "deleted_at", "timestamp", "NOT NULL"});
  // The status 201 counts as success, and the body may be an empty object.
  backend_.Reply("POST", "/api/functions", {201, "{}"});
  ASSERT_TRUE(registerExecuteSQLFunction("ds-sales", false, "").ok());
  auto sent = backend_.Requests("POST", "/api/functions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer bc_dictionary");
  bj::object body = bj::parse(sent[0].body).as_object();
  // The host depends on the machine running the test, so it is asked for in the same way as the
  // code would; the port, the path and the data source ID at the end are fixed.
  const std::string endpoint = "http://" + core::callbackHost() + ":8081/execute-sql/ds-sales";
  const std::string description = std::string(kBaseSalesDB) + std::string(kWarningDeletedAtNotNull);
  EXPECT_EQ(body.at("name"), "execute_sql_Sales_DB");
  // An empty description argument selects the default text, here with the soft-delete warning
  // because the seeded rule is enabled.
  EXPECT_EQ(body.at("description"), bj::value(description));
  EXPECT_EQ(body.at("endpoint"), bj::value(endpoint));
  EXPECT_EQ(body.at("connector_function_id"), "execute_sql_ds-sales");
  EXPECT_EQ(body.at("connector_id"), "connector-1");
  EXPECT_EQ(body.at("group_id"), "g1");
  EXPECT_EQ(body.at("active"), true);
  EXPECT_EQ(body.at("is_public"), false);
  // The member must be missing altogether; an empty list would be a different statement to the
  // backend.
  EXPECT_FALSE(body.contains("allowed_role_ids"));
  // Compared as a parsed value, so the order of the keys in the schema does not matter.
  const bj::value schema = bj::parse(
      R"({"properties":{"sql":{"description":"The SQL SELECT query to execute. Must start with SELECT. Will be automatically limited to 1000 rows if no LIMIT specified.","type":"string"}},"required":["sql"],"type":"object"})");
  EXPECT_EQ(body.at("parameters"), schema);
  // "config_json" travels as a nested object, not as text. It repeats the description, the
  // parameters and the endpoint, so a change to any of them has to reach both places.
  const bj::object cfg = body.at("config_json").as_object();
  EXPECT_EQ(cfg.at("type"), "execute_sql");
  EXPECT_EQ(cfg.at("datasource_id"), "ds-sales");
  EXPECT_EQ(cfg.at("datasource_name"), "Sales DB");
  EXPECT_EQ(cfg.at("datasource_type"), "postgres");
  EXPECT_EQ(cfg.at("description"), bj::value(description));
  EXPECT_EQ(cfg.at("parameters"), schema);
  // These two numbers are the ones the description promises to the AI: 1000 rows and a 30-second
  // timeout. They should change together with the texts above.
  EXPECT_EQ(cfg.at("max_rows"), 1000);
  EXPECT_EQ(cfg.at("timeout"), 30);
  EXPECT_EQ(cfg.at("allowed_operations"), bj::array{"SELECT"});
  EXPECT_EQ(cfg.at("endpoint"), bj::value(endpoint));
  // Nothing is registered locally by the announcement.
  EXPECT_EQ(core::buscarFuncao("execute_sql_Sales_DB"), nullptr);

  // Cleared so that at(0) below is the second announcement and not the first one again.
  backend_.ClearRequests();
  // A caller's own description replaces the default completely: the soft-delete warning is not
  // added to it, although the rule is still set.
  ASSERT_TRUE(registerExecuteSQLFunction("ds-sales", true, "my own words").ok());
  body = bj::parse(backend_.Requests("POST", "/api/functions").at(0).body).as_object();
  EXPECT_EQ(body.at("description"), "my own words");
  EXPECT_EQ(body.at("config_json").at("description"), "my own words");
  EXPECT_EQ(body.at("is_public"), true);
}

TEST_F(ExecuteSQLTool, AnnouncementFailures) {
  // The 409 is prepared from the start, yet the first failure must be the missing dictionary,
  // which shows that this check precedes the request.
  backend_.Reply("POST", "/api/functions", {409, R"({"code":"function_name_taken"})"});
  // No dictionary yet: nothing is sent.
  auto r = registerExecuteSQLFunction("ds-sales", true, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "dicionário não encontrado para datasource ds-sales");
  SeedSalesDictionary();
  r = registerExecuteSQLFunction("ds-sales", true, "");
  ASSERT_FALSE(r.ok());
  // Only the status reaches the caller; the code in the backend's body is not part of the message.
  EXPECT_EQ(r.error().Text(), "backend retornou status 409");
  // The dictionary is still stored, so the missing token is the only thing left to refuse the
  // call. The earlier 409 request is cleared away so that the empty list speaks for this call
  // alone.
  core::resetIdentityForTests({});
  backend_.ClearRequests();
  r = registerExecuteSQLFunction("ds-sales", true, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "token de autenticação não disponível");
  EXPECT_TRUE(backend_.Requests("POST", "/api/functions").empty());
}

TEST_F(ExecuteSQLTool, RegistryFunctionRefusalsBeforeTheDatabase) {
  // Registers the handler locally, the counterpart to the announcement, which only tells the
  // backend. It is found under the tool name, not under the function ID.
  registerExecuteSQLHandler(SalesDB());
  core::HandlerPtr h = core::buscarFuncao("execute_sql_Sales_DB");
  ASSERT_NE(h, nullptr);
  struct Case {
    const char* name;
    bj::object args;
    const char* want;
  };
  // A missing "sql" and one of another type share a message, and internal arguments such as
  // "__vars" do not count as input. Errors from the statement check are passed on behind a common
  // prefix. Two statements are refused even when both are SELECTs, a rule with a message of its
  // own.
  const Case cases[] = {
      {"no_sql", bj::object{{"__vars", bj::object{{"k", "v"}}}}, "parâmetro 'sql' é obrigatório e deve ser string"},
      {"sql_not_text", bj::object{{"sql", 5.0}}, "parâmetro 'sql' é obrigatório e deve ser string"},
      {"not_select", bj::object{{"sql", "DELETE FROM t"}},
       "validação SQL falhou: apenas comandos SELECT são permitidos"},
      {"second_statement", bj::object{{"sql", "SELECT 1; SELECT 2"}},
       "validação SQL falhou: apenas um comando SQL por chamada é permitido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = (*h)(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The handler keeps the ID and finds the data source at each call.
  ASSERT_TRUE(core::deleteDataSource("ds-sales").ok());
  // The handler registered earlier is called again with a valid statement. Had it kept a copy of
  // the data source, it would go on to a database that is no longer configured.
  auto gone = (*h)(bj::object{{"sql", "SELECT 1"}});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "datasource ds-sales não encontrado");
}

// The route function is called directly, so no HTTP server is needed. Every case ends before a
// connection would be opened, which is why a data source without a real database is enough.
TEST_F(ExecuteSQLTool, RouteAnswersBeforeTheDatabase) {
  struct Case {
    const char* name;
    const char* datasource_id;
    const char* body;
    int want_status;
    const char* want_body;
  };
  // The status tells the stages apart: 404 for an unknown data source, 400 for a body that does
  // not decode, 500 for a statement that is refused. "{}" decodes without error and leaves the
  // statement empty, so it ends with 500 and not with 400. Each message ends in a line break,
  // which belongs to the expected body.
  const Case cases[] = {
      {"unknown_datasource", "nope", R"({"sql":"SELECT 1"})", 404, "DataSource não encontrado\n"},
      {"empty_body", "ds-sales", "", 400, "Request inválido: EOF\n"},
      {"not_json", "ds-sales", "{", 400, "Request inválido: unexpected end of JSON input\n"},
      {"sql_not_text", "ds-sales", R"({"sql": 1})", 400,
       "Request inválido: json: cannot unmarshal number into Go struct field ExecuteSQLRequest.sql of type string\n"},
      {"no_sql", "ds-sales", "{}", 500, "validação SQL falhou: apenas comandos SELECT são permitidos\n"},
      {"forbidden_word", "ds-sales", R"({"sql":"SELECT 1 FROM t WHERE x = 'drop'"})", 500,
       "validação SQL falhou: comando DROP não é permitido\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiReply r = executeSQLEndpoint(c.datasource_id, c.body);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
    // Errors go out as plain text rather than JSON, so a client has to look at the status before
    // it parses the body.
    EXPECT_TRUE(r.IsText());
  }
}

}  // namespace
}  // namespace connector::dictionary::test
