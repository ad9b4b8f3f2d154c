/*
 * Lets an AI run its own SELECT statements on a data source, and produces the texts that tell it
 * how. A statement passes validateSQL, the check for a second statement and enforceLimitOnSQL
 * inside executeSQL, which then queries the driver with read-only options, a row cap and a
 * timeout. Two callers reach that path: the handler registered under the tool's name and the HTTP
 * endpoint, with rows either as JSON values or as text written straight from the driver. The
 * description builders fill fixed templates by position and add examples that depend on the
 * dictionary's soft-delete rule, and registerExecuteSQLFunction announces the tool to the backend
 * with such a text.
 */
#include "connector/dictionary/execute_sql_tool.hpp"

#include <charconv>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "connector/core/backend_client.hpp"
#include "connector/core/config.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/runtime.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/datasources/function_registration.hpp"
#include "connector/datasources/query_functions.hpp"
#include "connector/datasources/rows.hpp"
#include "connector/datasources/sql_guard.hpp"
#include "connector/dictionary/database_tools.hpp"
#include "connector/dictionary/detail.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector::dictionary {
namespace {

namespace bj = boost::json;

// ---- Texts for the AI ------------------------------------------------------------------------

// The base of the default description; four %s: the data source's name, then the safe name
// three times.
constexpr std::string_view kBaseDescription = R"(Execute custom SQL SELECT queries on '%s' datasource with full SQL capabilities.

⚠️ WHEN TO USE THIS FUNCTION:
Use this function ONLY when:
1. There is NO specific function available for your task
2. You need complex queries (JOINs, aggregations, subqueries)
3. The simple query_%s function cannot handle your requirements

ALWAYS check first if there are business-specific functions or if query_%s is sufficient.
This is a low-level database access function - use it as a last resort.

IMPORTANT - SCHEMA DISCOVERY FIRST:
Before using this function, ALWAYS call get_database_schema_%s() to:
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

// The standard examples, followed by kLimitsAndPractices.
constexpr std::string_view kStandardExamples = R"(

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
})";

// The limits and advice that close both example sets; one %s: the safe name.
constexpr std::string_view kLimitsAndPractices = R"(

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
- For simple queries without JOINs, prefer query_%s instead)";

// The registration's soft-delete addendum; seven %s: column, column type, deleted value, safe
// name, condition, condition, operator part.
constexpr std::string_view kSoftDeleteWarning = R"(

⚠️ SOFT DELETE CONFIGURED:
This database uses soft delete with column '%s' (%s).
- Deleted records have: %s
- The query_%s function automatically filters out deleted records
- When using execute_sql, YOU MUST manually add the filter: WHERE %s

UPDATED EXAMPLES WITH SOFT DELETE:

1. Simple JOIN with soft delete:
{
  "sql": "SELECT u.name, o.total FROM users u JOIN orders o ON u.id = o.user_id WHERE u.%s LIMIT 50"
}

2. Complex WHERE with soft delete:
{
  "sql": "SELECT * FROM orders WHERE status IN ('pending', 'processing') AND created_at >= '2024-01-01' AND deleted_at %s ORDER BY created_at DESC LIMIT 100"
})";

// The status view's soft-delete addendum, followed by kLimitsAndPractices and
// kSoftDeleteReminder; ten %s: column, column type, deleted value, safe name, the condition six
// times.
constexpr std::string_view kSoftDeleteInfo = R"(

⚠️ SOFT DELETE CONFIGURED:
This database uses soft delete with column '%s' (%s).
- Deleted records have: %s
- The query_%s function automatically filters out deleted records
- When using execute_sql, YOU MUST manually add the filter: WHERE %s

EXAMPLES (INCLUDING SOFT DELETE FILTER):

1. Simple JOIN with soft delete:
{
  "sql": "SELECT u.name, o.total FROM users u JOIN orders o ON u.id = o.user_id WHERE u.%s LIMIT 50"
}

2. Aggregation with GROUP BY and soft delete:
{
  "sql": "SELECT category, COUNT(*) as total, AVG(price) as avg_price FROM products WHERE %s GROUP BY category ORDER BY total DESC LIMIT 10"
}

3. Complex WHERE with soft delete:
{
  "sql": "SELECT * FROM orders WHERE status IN ('pending', 'processing') AND created_at >= '2024-01-01' AND total > 100 AND %s ORDER BY created_at DESC LIMIT 100"
}

4. Subquery with soft delete:
{
  "sql": "SELECT * FROM products WHERE category_id IN (SELECT id FROM categories WHERE active = 1 AND %s) AND %s LIMIT 50"
})";

// The last line of the status view's soft-delete addendum; one %s: the condition.
constexpr std::string_view kSoftDeleteReminder = R"(
- ALWAYS include the soft delete filter: WHERE %s)";

// The 1000 here is plain text, not taken from kExecuteSQLMaxRows, so a change of that constant has
// to be repeated here and in the templates above.
constexpr std::string_view kSqlParameterDescription =
    "The SQL SELECT query to execute. Must start with SELECT. Will be automatically limited to 1000 rows if no "
    "LIMIT specified.";

// `tmpl` with each "%s" replaced, in order, by the next value (the texts hold JSON braces, so
// they are not format strings).
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  // Replacement goes by position alone. For example, the template "a %s b %s" with the single
  // value "x" gives "a x b %s".
  std::string out;
  out.reserve(tmpl.size() + 256);
  auto next = values.begin();
  std::size_t i = 0;
  for (;;) {
    const std::size_t at = tmpl.find("%s", i);
    // Ends when either side runs out: placeholders left over stay in the text as they are, and
    // values left over are ignored.
    if (at == std::string_view::npos || next == values.end()) break;
    out.append(tmpl.substr(i, at - i));
    out.append(*next++);
    // Continues behind the placeholder in the template, so an inserted value is not searched: a
    // data source name containing "%s" is copied literally and does not shift the later values.
    i = at + 2;
  }
  out.append(tmpl.substr(i));
  return out;
}

// Only the second part goes through fill; the examples have no placeholder and are copied as they
// stand.
std::string standardExamples(const std::string& safe_name) {
  return std::string(kStandardExamples) + fill(kLimitsAndPractices, {safe_name});
}

// The condition that leaves deleted rows out, and its operator part, by the deleted value
// compared whole after upper-casing ("NULL", "NOT NULL", or any other value written inline).
struct SoftDeleteFilter {
  // The whole condition, such as "deleted_at IS NULL".
  std::string condition;
  // The same condition without the column, such as "IS NULL", for a template that writes the
  // column name itself.
  std::string op;
};

// Declared ahead because softDeleteFilter needs it, while its definition sits with the other
// functions that read statements.
std::string upperUnicode(std::string_view s);

// The result is the opposite of the configured value, since it must keep the rows that are not
// deleted. DeletedValue "not null" on deleted_at gives "deleted_at IS NULL"; DeletedValue "0" on
// active gives "active != 0". In the last case the value is written as configured, with its letter
// case and without added quotes. The text goes into descriptions and is not run here.
SoftDeleteFilter softDeleteFilter(const core::SoftDeleteConfig& sd) {
  const std::string value = upperUnicode(sd.DeletedValue);
  if (value == "NULL") return {sd.ColumnName + " IS NOT NULL", "IS NOT NULL"};
  if (value == "NOT NULL") return {sd.ColumnName + " IS NULL", "IS NULL"};
  return {sd.ColumnName + " != " + sd.DeletedValue, "!= " + sd.DeletedValue};
}

// Accepts a null dictionary. A rule that is enabled but has no column counts as off, because no
// condition could be written from it.
bool softDeleteOn(const core::DataDictionary* dict) {
  return dict && dict->SoftDelete.Enabled && !dict->SoftDelete.ColumnName.empty();
}

// ---- Reading the statement -------------------------------------------------------------------

// Upper case with full Unicode case mapping; ASCII text takes the short path.
std::string upperUnicode(std::string_view s) {
  // One byte of 0x80 or above is enough to leave the ASCII path, as it belongs to a multi-byte
  // UTF-8 character.
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  // The root locale keeps the mapping independent of the machine's language settings. The result
  // can differ in length from the input, as when "ß" becomes "SS", so positions found in
  // upper-cased text must not be used on the original.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

// A fixed ASCII set, independent of the C locale; bytes of multi-byte characters never match.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, which must outlive it. Text made only of blanks gives an
// empty view.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Digits and the underscore belong to words, so a keyword inside a longer identifier has no
// boundary there. Bytes outside ASCII do not count as word bytes.
bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `word` occurs in `text` between ASCII word boundaries.
bool holdsWholeWord(std::string_view text, std::string_view word) {
  // A failed hit does not end the search. In "UPDATED_AT, UPDATE" the first hit of UPDATE is
  // followed by D and is rejected, the second stands alone and matches. The last test on each side
  // matters only for a word that itself begins or ends with a non-word byte.
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool left = at == 0 || !isWordByte(text[at - 1]) || !isWordByte(word.front());
    const std::size_t end = at + word.size();
    const bool right = end == text.size() || !isWordByte(text[end]) || !isWordByte(word.back());
    if (left && right) return true;
  }
  return false;
}

// Compared with upper-cased text, so entries must be in upper case. Their order decides which word
// the error names when a statement holds several.
constexpr std::string_view kForbiddenWords[] = {"DROP",     "DELETE", "UPDATE",  "INSERT",       "ALTER",
                                                "CREATE",   "TRUNCATE", "REPLACE", "GRANT",      "REVOKE",
                                                "EXEC",     "EXECUTE", "INTO OUTFILE", "INTO DUMPFILE", "LOAD_FILE"};

// Kinds whose SQL has no LIMIT clause: the cap is kept while fetching only.
bool readsLimitClause(std::string_view kind) {
  // Compares exact lower-case kind names. A further kind without LIMIT has to be added here, or
  // enforceLimitOnSQL would append a clause its database cannot parse.
  return !(kind == "sqlserver" || kind == "mssql" || kind == "firebird" || kind == "firebirdsql");
}

// A JSON Schema object with one required string, "sql", matching what the registered handler
// demands of its arguments. The objects are built from the inside out, so each can be moved into
// its parent.
bj::object sqlParameterSchema() {
  bj::object sql;
  sql["type"] = "string";
  sql["description"] = kSqlParameterDescription;
  bj::object properties;
  properties["sql"] = std::move(sql);
  bj::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = bj::array{"sql"};
  return schema;
}

}  // namespace

// ---- Names -------------------------------------------------------------------------------------

std::string executeSQLToolName(std::string_view datasource_name) {
  // Derived from the display name made fit for a tool name, so renaming the data source changes
  // the tool's name. Handler registration and the announcement both use this function and
  // therefore agree.
  return "execute_sql_" + safeToolName(std::string(datasource_name));
}

// Built from the data source's ID instead of its name, so it stays the same when the data source
// is renamed.
std::string executeSQLFunctionID(std::string_view datasource_id) {
  return "execute_sql_" + std::string(datasource_id);
}

// ---- Validation and the row cap ----------------------------------------------------------------

Result<void> validateSQL(std::string_view sql) {
  // Works on a trimmed, upper-cased copy, so "  select 1" is accepted and the lists and literals
  // below need only upper case. The caller's text is not changed.
  const std::string upper = upperUnicode(trimSpace(sql));
  if (!std::string_view(upper).starts_with("SELECT"))
    return Error::Make(Errc::kInvalidInput, "apenas comandos SELECT são permitidos");
  // The whole statement is searched, quoted text included: a literal containing the separate word
  // delete is refused, and so is a call of the REPLACE function. A column named created_at passes,
  // because CREATE is followed there by a word byte.
  for (std::string_view word : kForbiddenWords) {
    if (holdsWholeWord(upper, word))
      return Error::Make(Errc::kInvalidInput, fmt::format("comando {} não é permitido", word));
  }
  // Only a log line; the statement is still valid. The cap itself is applied by enforceLimitOnSQL
  // and by the fetch limit in executeSQL.
  if (upper.find("LIMIT") == std::string::npos)
    LOGF("⚠️  Query without LIMIT will be automatically limited to {} rows", kExecuteSQLMaxRows);
  return Ok();
}

// Returns the statement with a cap of max_rows. With 1000, "SELECT a FROM t;" becomes "SELECT a
// FROM t LIMIT 1000", "SELECT a FROM t LIMIT 5000" becomes "SELECT a FROM t LIMIT 1000", and
// "SELECT a FROM t LIMIT 50" is returned unchanged.
std::string enforceLimitOnSQL(std::string_view sql, std::size_t max_rows) {
  if (upperUnicode(sql).find("LIMIT") == std::string::npos) {
    // Closing semicolons go first, otherwise the appended clause would stand after the end of the
    // statement.
    std::string_view body = sql;
    while (!body.empty() && body.back() == ';') body.remove_suffix(1);
    return fmt::format("{} LIMIT {}", body, max_rows);
  }
  // The first "LIMIT", blanks, digits (letter case ignored).
  for (std::size_t i = 0; i + 5 <= sql.size(); ++i) {
    // The scan runs on the original text with a case-insensitive comparison, not on the
    // upper-cased copy, so the positions can be used to cut the statement.
    if (!EqualFold(sql.substr(i, 5), "LIMIT")) continue;
    std::size_t j = i + 5;
    while (j < sql.size() && (sql[j] == ' ' || sql[j] == '\t' || sql[j] == '\n' || sql[j] == '\r' || sql[j] == '\f')) ++j;
    // Without a blank after the word, or without digits after the blanks, this is not a numeric
    // limit, and the search goes on one byte further.
    if (j == i + 5) continue;
    const std::size_t digits = j;
    while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') ++j;
    if (j == digits) continue;
    std::int64_t n = 0;
    if (std::from_chars(sql.data() + digits, sql.data() + j, n).ec != std::errc()) n = 0;  // too large: 0
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max_rows) return std::string(sql);
    LOGF("⚠️  LIMIT adjusted from {} to {}", n, max_rows);
    // Only the piece from the word to its last digit is replaced: "limit 5000 OFFSET 20" becomes
    // "LIMIT 1000 OFFSET 20" when max_rows is 1000.
    return fmt::format("{}LIMIT {}{}", sql.substr(0, i), max_rows, sql.substr(j));
  }
  // Reached when LIMIT occurs but no number follows it, as in "SELECT credit_limit FROM t". The
  // text stays as it is, and the row cap then rests on opts.max_rows in executeSQL.
  return std::string(sql);
}

// ---- Execution ---------------------------------------------------------------------------------

namespace {

// "columns":[...] of a response.
void appendColumns(std::string& out, const ExecuteSQLResponse& r) {
  out += "\"columns\":[";
  for (std::size_t i = 0; i < r.Columns.size(); ++i) {
    if (i) out.push_back(',');
    ::connector::json::AppendString(out, r.Columns[i]);
  }
  out.push_back(']');
}

// "rows":[...] of a response.
Result<void> appendRows(std::string& out, const ExecuteSQLResponse& r) {
  out += "\"rows\":";
  // RowsJson decides the source. When it is unset, Rows are serialised here; when it is set, its
  // text is already JSON and is copied as it is, unless a failure was recorded while it was
  // written.
  if (!r.RowsJson) return ::connector::json::Append(out, r.Rows);
  // On an error out already holds the text appended so far, so the caller must discard it, as
  // ExecuteSQLResponseJson does.
  if (r.RowsJsonFailure) return *r.RowsJsonFailure;
  out += *r.RowsJson;
  return Ok();
}

// "count":n of a response.
void appendCount(std::string& out, const ExecuteSQLResponse& r) {
  out += "\"count\":";
  ::connector::json::AppendInteger(out, r.Count);
}

}  // namespace

// Writes the members in the order columns, rows, count, which the endpoint returns. The registered
// writer uses the same helpers in another order, so a change to a helper reaches both.
Result<std::string> ExecuteSQLResponseJson(const ExecuteSQLResponse& r) {
  std::string out;
  std::size_t columns = 0;
  // Only an estimate to avoid repeated growth: a few bytes per name for quotes and comma, and 64
  // per row when the rows are not yet text. A wrong guess costs a reallocation, not correctness.
  for (const std::string& c : r.Columns) columns += c.size() + 8;
  out.reserve(64 + columns + (r.RowsJson ? r.RowsJson->size() : r.Rows.size() * 64));  // and a line feed
  out.push_back('{');
  appendColumns(out, r);
  out.push_back(',');
  if (auto w = appendRows(out, r); !w.ok()) return w.error();
  out.push_back(',');
  appendCount(out, r);
  out.push_back('}');
  return out;
}

// The checks run before a driver is requested, so a refused statement never reaches the database.
// rows_as_json chooses how the rows are held: as text in RowsJson, or as values in Rows.
// ExecuteSQLResponseJson and appendRows accept either form.
Result<ExecuteSQLResponse> executeSQL(const core::DataSource& ds, const ExecuteSQLRequest& req, bool rows_as_json) {
  try {
    if (auto v = validateSQL(req.SQL); !v.ok()) return Wrapf(v.error(), "validação SQL falhou: {}", v.error().Text());
    // The dialect is passed along because quoting and comments, and so where a statement ends,
    // differ between databases.
    const datasources::SqlDialect dialect = datasources::SqlDialectOf(ds.Type);
    if (datasources::HoldsSecondStatement(req.SQL, dialect))
      return Error::Make(Errc::kInvalidInput, "validação SQL falhou: apenas um comando SQL por chamada é permitido");
    // Kinds without a LIMIT clause get the statement unchanged; for them the cap comes from the
    // options below.
    const std::string run =
        readsLimitClause(ds.Type) ? enforceLimitOnSQL(req.SQL, kExecuteSQLMaxRows) : std::string(req.SQL);
    LOGF("🔍 Executing SQL on {}: {}", ds.Name, run);
    auto driver = datasources::GetDriver(ds);
    if (!driver.ok()) return Wrapf(driver.error(), "erro ao conectar: {}", driver.error().Text());
    datasources::QueryOptions opts;
    opts.read_only = true;
    // Set in addition to the LIMIT in the text. It is the cap for kinds without that clause and
    // for statements enforceLimitOnSQL returned unchanged.
    opts.max_rows = kExecuteSQLMaxRows;
    opts.timeout = timings().db_readonly_statement_timeout;
    // Left empty at first because the two branches create the response differently; each fills it
    // before it is read below.
    std::optional<ExecuteSQLResponse> answer;
    if (rows_as_json) {
      answer.emplace();
      ExecuteSQLResponse& out = *answer;
      // Must be set before the query, since the rows are written directly into this string; a set
      // RowsJson is also what tells appendRows to use the text.
      out.RowsJson.emplace();
      auto rows = datasources::QueryRowsJson(**driver, run, {}, opts, *out.RowsJson);
      if (!rows.ok()) return Wrapf(rows.error(), "erro ao executar query: {}", rows.error().Text());
      out.Columns = std::move(rows->columns);
      out.Count = static_cast<std::int64_t>(rows->count);
      // Rows that could not be written as JSON do not fail the query here. The failure travels
      // with the response and appears when it is serialised, so the endpoint can report it as a
      // serialisation error.
      out.RowsJsonFailure = std::move(rows->unwritable);
    } else {
      auto rows = (*driver)->Query(run, {}, opts);
      if (!rows.ok()) return Wrapf(rows.error(), "erro ao executar query: {}", rows.error().Text());
      // Made around the rows, so they keep their own memory (assigning them would copy them).
      answer.emplace(ExecuteSQLResponse{{}, std::move(rows.value())});
      ExecuteSQLResponse& out = *answer;
      // Taken from the rows after they have been moved into the answer, because the moved-from
      // result no longer holds them.
      out.Columns = datasources::RowKeys(out.Rows);
      out.Count = static_cast<std::int64_t>(out.Rows.size());
    }
    LOGF("✅ Query executed successfully: {} rows returned", answer->Count);
    return std::move(*answer);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao executar query: {}", e.what()));
  }
}

// Registers one tool under the data source's name with two forms of the same call, one returning
// an object and one appending text. The tool name and the lane are fixed at registration, so they
// follow a later rename only if this is called again.
void registerExecuteSQLHandler(const core::DataSource& ds) {
  const std::string name = executeSQLToolName(ds.Name);
  // The call, for the handler (rows as values) and the link's writer (rows as text).
  const auto run = [ds_name = ds.Name, ds_id = ds.ID](const bj::object& args,
                                                      bool rows_as_json) -> Result<ExecuteSQLResponse> {
    LOGF("🔧 Executing custom SQL for {} with args: {}", ds_name, argsForLog(args));
    // Looked up by ID on each call instead of captured, so a call uses the current settings and a
    // removed data source gives kNotFound.
    std::optional<core::DataSource> ds = core::getDataSource(ds_id);
    if (!ds) return Error::Make(Errc::kNotFound, fmt::format("datasource {} não encontrado", ds_id));
    // Arguments come from outside and may lack the member or hold another type, so both are tested
    // before get_string().
    const bj::value* sql = args.if_contains("sql");
    if (!sql || !sql->is_string())
      return Error::Make(Errc::kInvalidInput, "parâmetro 'sql' é obrigatório e deve ser string");
    return executeSQL(*ds, ExecuteSQLRequest{std::string(sql->get_string())}, rows_as_json);
  };
  core::registrarFuncao(
      name,
      [run](const bj::object& args) -> Result<bj::object> {
        auto resp = run(args, false);
        if (!resp.ok()) return resp.error();
        // The result as the link writes it: columns, rows and count as JSON values.
        bj::array columns;
        columns.reserve(resp->Columns.size());
        for (const std::string& c : resp->Columns) columns.emplace_back(c);
        bj::object out(resp->Rows.storage());  // the rows' own memory: moving them in copies nothing
        out.reserve(3);
        out["columns"] = std::move(columns);
        out["rows"] = std::move(resp->Rows);
        out["count"] = resp->Count;
        return out;
      },
      datasources::SqlDataSourceLane(ds),  // the calls share the data source's connections
      [run](const bj::object& args, std::string& out) -> Result<void> {
        // Asks for rows as text, which sets RowsJson; the size computed below depends on that.
        auto resp = run(args, true);
        if (!resp.ok()) return resp.error();
        // The same object's text, keys in order: columns, count, rows.
        out.reserve(out.size() + resp->RowsJson->size() + 64 * (resp->Columns.size() + 1));
        out.push_back('{');
        appendColumns(out, *resp);
        out.push_back(',');
        appendCount(out, *resp);
        out.push_back(',');
        // An error here leaves an unfinished object in out, so the returned error must be checked
        // before the text is used.
        if (auto w = appendRows(out, *resp); !w.ok()) return w;
        out.push_back('}');
        return Ok();
      });
  LOGF("✅ Execute SQL function registered: {}", name);
}

// Maps the outcomes to statuses: 404 for an unknown data source, 400 for a body that does not
// decode, and 500 for a failure in executeSQL, refused statements included, or in writing the
// reply.
ApiReply executeSQLEndpoint(const std::string& datasource_id, std::string_view body) {
  std::optional<core::DataSource> ds = core::getDataSource(datasource_id);
  if (!ds) return ApiReply::Text(404, "DataSource não encontrado");
  auto decoded = detail::decodeRequest(body, "ExecuteSQLRequest", {{"sql", detail::Kind::kText}});
  if (!decoded.ok()) return ApiReply::Text(400, "Request inválido: " + decoded.error().Text());
  // Relies on decodeRequest having delivered "sql" as a string; the field list passed to it and
  // this access have to be changed together.
  ExecuteSQLRequest req{std::string(decoded->at("sql").get_string())};
  auto resp = executeSQL(*ds, req, true);
  if (!resp.ok()) {
    LOGF("❌ Error executing SQL: {}", resp.error().Text());
    return ApiReply::Text(500, resp.error().Text());
  }
  auto json = ExecuteSQLResponseJson(*resp);
  if (!json.ok()) return ApiReply::Text(500, "erro ao serializar resposta: " + json.error().Text());
  return ApiReply::Json(200, std::move(*json));
}

// ---- Descriptions ------------------------------------------------------------------------------

std::string buildSoftDeleteWarning(const core::DataDictionary* dict, const std::string& safe_name) {
  // An empty result means that no usable soft-delete rule exists; executeSQLDefaultDescription
  // uses this to choose between the two example sets.
  if (!softDeleteOn(dict)) return {};
  const core::SoftDeleteConfig& sd = dict->SoftDelete;
  const SoftDeleteFilter f = softDeleteFilter(sd);
  // The values must follow the order of the placeholders in the template. The last one is the
  // operator part, because that example already names its column.
  return fill(kSoftDeleteWarning,
              {sd.ColumnName, sd.ColumnType, sd.DeletedValue, safe_name, f.condition, f.condition, f.op});
}

// Unlike buildSoftDeleteWarning, this text is complete in itself: it brings its own limits and
// practices and takes the place of the standard examples altogether.
std::string buildExecuteSQLSoftDeleteInfo(const core::DataDictionary* dict, const std::string& safe_name) {
  if (!softDeleteOn(dict)) return {};
  const core::SoftDeleteConfig& sd = dict->SoftDelete;
  const std::string c = softDeleteFilter(sd).condition;
  // The reminder comes last because it begins with a list dash and so continues the list of
  // practices that ends the text before it.
  return fill(kSoftDeleteInfo, {sd.ColumnName, sd.ColumnType, sd.DeletedValue, safe_name, c, c, c, c, c, c}) +
         fill(kLimitsAndPractices, {safe_name}) + fill(kSoftDeleteReminder, {c});
}

// Used when registration gets no custom description. dict may be null, which gives the standard
// examples, as does a disabled rule or one without a column.
std::string executeSQLDefaultDescription(const core::DataSource& ds, const core::DataDictionary* dict) {
  const std::string safe = safeToolName(ds.Name);
  std::string text = fill(kBaseDescription, {ds.Name, safe, safe, safe});
  const std::string warning = buildSoftDeleteWarning(dict, safe);
  LOGF("🔍 DEBUG - Soft Delete Enabled: {}, Column: {}, Info Length: {}", dict && dict->SoftDelete.Enabled,
       dict ? dict->SoftDelete.ColumnName : std::string(), warning.size());
  // The warning replaces the standard examples and does not join them, so the text holds one set.
  // The limits section comes with standardExamples only, a difference from
  // generateExecuteSQLDescription.
  if (!warning.empty()) {
    LOGF("✅ Using SOFT DELETE examples");
    text += warning;
  } else {
    LOGF("⚠️ Using STANDARD examples (no soft delete)");
    text += standardExamples(safe);
  }
  return text;
}

// Shares the base text with executeSQLDefaultDescription but takes the longer soft-delete section,
// so the limits and practices are present in both cases.
std::string generateExecuteSQLDescription(const core::DataSource& ds, const core::DataDictionary& dict) {
  const std::string safe = safeToolName(ds.Name);
  std::string text = fill(kBaseDescription, {ds.Name, safe, safe, safe});
  const std::string info = buildExecuteSQLSoftDeleteInfo(&dict, safe);
  text += info.empty() ? standardExamples(safe) : info;
  return text;
}

// ---- Announcement to the backend ---------------------------------------------------------------

Result<void> registerExecuteSQLFunction(const std::string& datasource_id, bool is_public,
                                        const std::string& custom_description) {
  try {
    // Works on copies of the dictionary and the data source, so no lock is needed while the
    // request is under way. A dictionary is required even when a custom description makes its
    // contents unnecessary.
    std::optional<core::DataDictionary> dict = dictionaryCopyOf(datasource_id);
    if (!dict) return Error::Make(Errc::kNotFound, fmt::format("dicionário não encontrado para datasource {}", datasource_id));
    std::optional<core::DataSource> ds = core::getDataSource(datasource_id);
    if (!ds) return Error::Make(Errc::kNotFound, fmt::format("datasource não encontrado: {}", datasource_id));

    // A custom description replaces the generated text entirely; the soft-delete advice is not
    // added to it.
    const std::string description =
        custom_description.empty() ? executeSQLDefaultDescription(*ds, &*dict) : custom_description;
    bj::object config;
    config["type"] = "execute_sql";
    config["datasource_id"] = ds->ID;
    config["datasource_name"] = ds->Name;
    config["datasource_type"] = ds->Type;
    config["max_rows"] = kExecuteSQLMaxRows;
    // The announced timeout is a constant of its own; the one applied to a query comes from
    // timings() in executeSQL.
    config["timeout"] = kExecuteSQLAnnouncedTimeoutSeconds;
    config["allowed_operations"] = bj::array{"SELECT"};
    // Name and ID come from the same functions the rest of the code uses, so the announced name is
    // the one registerExecuteSQLHandler registers for this data source.
    const datasources::FunctionRegistration reg =
        toolRegistration(executeSQLToolName(ds->Name), executeSQLFunctionID(ds->ID), description,
                         "/execute-sql/" + ds->ID, sqlParameterSchema(), std::move(config), is_public);
    // Serialised only to see whether it can be: the text is dropped, and a registration that
    // cannot be written is reported before the token is looked at or anything is sent.
    if (auto body = datasources::FunctionRegistrationJson(reg); !body.ok()) return body.error();
    if (core::getEffectiveToken().empty()) return Error::Make(Errc::kAuth, "token de autenticação não disponível");
    LOGF("📤 Registering function execute_sql_{} in backend MCP...", ds->Name);
    if (auto sent = announceTool(reg); !sent.ok()) return sent.error();
    LOGF("✅ Function execute_sql_{} registered in backend MCP", ds->Name);
    return Ok();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao registrar função execute_sql: {}", e.what()));
  }
}

}  // namespace connector::dictionary
