// The generic query builder: identifier rule, quoting by kind, filters, soft delete, ordering and
// paging, for every database kind, as statement text and parameter list.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "connector/dictionary/generic_query_builder.hpp"

namespace connector::dictionary {
namespace {

namespace bj = boost::json;

// The table pins a rule that works on the whole name: ASCII letters, digits and underscores pass
// as long as the first character is not a digit. A handful of statement words (drop, update,
// delete, truncate, alter, create, insert) are refused whatever their case, but just as complete
// names, so "update_log" passes. Other SQL keywords are not covered, as "select" shows. A schema
// prefix such as "public.orders" fails because of the dot.
TEST(IdentifierRule, AcceptsPlainNamesAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"orders", true},       {"USERS", true},         {"update_log", true}, {"_x1", true},
      {"a", true},            {"Order2024", true},     {"", false},          {"2x", false},
      {"first name", false},  {"public.orders", false}, {"a;b", false},      {"a-b", false},
      {"`x`", false},         {"\"x\"", false},        {"x]", false},        {"naïve", false},
      {"drop", false},        {"Update", false},       {"DELETE", false},    {"truncate", false},
      {"alter", false},       {"create", false},       {"insert", false},    {"select", true},
      {"created_at DESC", false}, {"x\n", false},
  };
  for (const Case& c : cases) {
    // The name is printed between quotes so that the empty string and the one ending in a newline
    // can still be recognised in a failure message.
    EXPECT_EQ(isValidIdentifier(c.name), c.valid) << '"' << c.name << '"';
  }
  // The length 3 has to be given explicitly. Built from the literal alone, the view would end at
  // the NUL and hold "a", which is a valid name, so the embedded byte would go untested.
  EXPECT_FALSE(isValidIdentifier(std::string_view("a\0b", 3)));
}

// Three kinds get quotes, matched without regard to case. The match is on the full word:
// "postgresql" and "mssql" are not treated as aliases of "postgres" and "sqlserver", and their
// names come back bare. The capital in "Users" would expose any change of letter case on the way
// through.
TEST(EscapeIdentifier, QuotesByKindInAnyCase) {
  struct Case {
    const char* kind;
    const char* want;
  };
  const Case cases[] = {
      {"mysql", "`Users`"},     {"MySQL", "`Users`"},   {"postgres", "\"Users\""}, {"Postgres", "\"Users\""},
      {"sqlserver", "[Users]"}, {"SQLSERVER", "[Users]"}, {"postgresql", "Users"},  {"mssql", "Users"},
      {"clickhouse", "Users"},  {"databricks", "Users"}, {"dremio", "Users"},       {"firebird", "Users"},
      {"", "Users"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeIdentifier(c.kind, "Users"), c.want) << c.kind;
}

struct BuildCase {
  // Becomes the suffix of the generated test name, so it has to be unique in the table and made of
  // ASCII letters, digits and underscores, which is all GoogleTest accepts there.
  const char* name;
  const char* kind;
  const char* request;  // JSON: table, fields, filters, order_by, limit, offset
  // Without a value the builder receives no rule at all. That is a different input from a rule
  // that is disabled or has an empty column, although the cases below expect the same statement
  // from all three.
  std::optional<core::SoftDeleteConfig> soft_delete;
  const char* want_sql;
  // Parsed before the comparison, so spacing does not matter but the JSON kind does: "1" as text
  // and 1 as a number are different parameters.
  const char* want_params;  // JSON array
};

// Keys absent from the JSON leave the matching member at its default, so a case lists just what it
// is about. A value of the wrong kind makes the as_ accessors throw, which fails the test instead
// of quietly building another request.
GenericQueryRequest RequestFrom(const char* json) {
  bj::object o = bj::parse(json).as_object();
  GenericQueryRequest r;
  if (auto* t = o.if_contains("table")) r.Table = t->as_string().c_str();
  if (auto* f = o.if_contains("fields")) {
    for (const auto& e : f->as_array()) r.Fields.emplace_back(e.as_string().c_str());
  }
  // A Boost.JSON object iterates in insertion order, so the conditions in the expected SQL can
  // follow the order in which the case writes its filters.
  if (auto* f = o.if_contains("filters")) r.Filters = f->as_object();
  if (auto* s = o.if_contains("order_by")) r.OrderBy = s->as_string().c_str();
  // as_int64 needs a number the parser stored as a signed integer. 9223372036854775807, used as an
  // offset below, is the largest that fits; one more would be stored as unsigned and throw here.
  if (auto* l = o.if_contains("limit")) r.Limit = l->as_int64();
  if (auto* l = o.if_contains("offset")) r.Offset = l->as_int64();
  return r;
}

// The third initialiser is left empty in all cases. The last one describes the rows to hide, so
// the expected condition is its opposite: "NOT NULL" gives IS NULL, "NULL" in any case gives IS
// NOT NULL, and other text gives != ? with that text as the parameter. The comparison takes the
// text as it stands, so " NULL" with a leading blank counts as an ordinary value.
core::SoftDeleteConfig Rule(const char* column, const char* deleted_value, bool enabled = true) {
  return core::SoftDeleteConfig{enabled, column, "", deleted_value};
}

class Build : public ::testing::TestWithParam<BuildCase> {};

TEST_P(Build, StatementAndParameters) {
  const BuildCase& c = GetParam();
  core::DataSource ds;
  // Of the data source just the kind is filled in; quoting and the form of the paging clause both
  // follow from it.
  ds.Type = c.kind;
  auto built = buildGenericQuery(ds, RequestFrom(c.request), c.soft_delete);
  // Has to be an ASSERT: the lines below read the statement and parameters through built, which
  // holds neither after an error.
  ASSERT_TRUE(built.ok()) << built.error().Text();
  EXPECT_EQ(built->statement, c.want_sql);
  // Copied into a JSON array so that the list can be compared with the parsed expectation in one
  // step and printed whole when it differs.
  bj::array params(built->params.begin(), built->params.end());
  EXPECT_EQ(bj::value(params), bj::parse(c.want_params)) << bj::serialize(params);
  // Every "?" has its parameter.
  EXPECT_EQ(static_cast<std::size_t>(std::count(built->statement.begin(), built->statement.end(), '?')), params.size());
}

// Paging differs most between kinds. Firebird writes literal row numbers, counted from 1 and
// inclusive: limit 10 and offset 20 give 20 + 1 = 21 to 20 + 10 = 30, with no parameters, and sums
// beyond the 64-bit maximum stay at that maximum. SQL Server accepts OFFSET just after ORDER BY,
// hence the (SELECT NULL) filler when no order is asked for; its offset comes before the limit, so
// the parameters are [20, 10], and a missing offset is sent as 0. A limit of 0 drops the offset as
// well.
const BuildCase kBuildCases[] = {
    // Selection, table and quoting.
    {"all_columns", "clickhouse", R"({"table": "orders"})", std::nullopt, "SELECT * FROM orders", "[]"},
    {"fields_invalid_left_out", "clickhouse", R"({"table": "orders", "fields": ["id", "name", "2x"]})", std::nullopt,
     "SELECT id, name FROM orders", "[]"},
    {"duplicate_fields_stay", "clickhouse", R"({"table": "orders", "fields": ["id", "id"]})", std::nullopt,
     "SELECT id, id FROM orders", "[]"},
    {"mysql_backticks", "mysql", R"({"table": "orders", "fields": ["id", "name", "2x"]})", std::nullopt,
     "SELECT `id`, `name` FROM `orders`", "[]"},
    {"postgres_keeps_case", "postgres", R"({"table": "Users"})", std::nullopt, "SELECT * FROM \"Users\"", "[]"},
    {"postgresql_bare", "postgresql", R"({"table": "Users"})", std::nullopt, "SELECT * FROM Users", "[]"},
    {"sqlserver_brackets", "sqlserver", R"({"table": "Users", "fields": ["id"]})", std::nullopt,
     "SELECT [id] FROM [Users]", "[]"},
    {"firebird_bare", "firebird", R"({"table": "CLIENTES", "fields": ["NOME"]})", std::nullopt,
     "SELECT NOME FROM CLIENTES", "[]"},

    // Filters.
    {"equality_and_list", "clickhouse", R"({"table": "orders", "filters": {"status": "active", "tags": [1, 2]}})",
     std::nullopt, "SELECT * FROM orders WHERE status = ? AND tags IN (?,?)", R"(["active", 1, 2])"},
    {"like_only_with_percent", "clickhouse", R"({"table": "orders", "filters": {"name": "%ana%", "code": "a_b"}})",
     std::nullopt, "SELECT * FROM orders WHERE name LIKE ? AND code = ?", R"(["%ana%", "a_b"])"},
    {"null_needs_no_parameter", "clickhouse", R"({"table": "orders", "filters": {"deleted_at": null}})", std::nullopt,
     "SELECT * FROM orders WHERE deleted_at IS NULL", "[]"},
    {"other_values_compare_equal", "postgres",
     R"({"table": "orders", "filters": {"n": 5, "ok": true, "x": 1.5, "o": {"a": 1}}})", std::nullopt,
     R"(SELECT * FROM "orders" WHERE "n" = ? AND "ok" = ? AND "x" = ? AND "o" = ?)", R"([5, true, 1.5, {"a": 1}])"},
    {"bad_filter_key_left_out", "clickhouse", R"({"table": "orders", "filters": {"first name": "Ana"}})",
     std::nullopt, "SELECT * FROM orders", "[]"},
    {"injection_in_key_left_out", "mysql",
     R"({"table": "orders", "filters": {"id = 1 OR 1": 1, "`x`": 2, "status": "x' OR '1'='1"}})", std::nullopt,
     "SELECT * FROM `orders` WHERE `status` = ?", R"(["x' OR '1'='1"])"},
    {"empty_list_matches_nothing", "mysql", R"({"table": "orders", "filters": {"id": []}})", std::nullopt,
     "SELECT * FROM `orders` WHERE 1 = 0", "[]"},

    // Soft delete.
    {"soft_delete_not_null", "clickhouse", R"({"table": "orders"})", Rule("deleted_at", "NOT NULL"),
     "SELECT * FROM orders WHERE deleted_at IS NULL", "[]"},
    {"soft_delete_null_any_case", "clickhouse", R"({"table": "orders"})", Rule("deleted_at", "null"),
     "SELECT * FROM orders WHERE deleted_at IS NOT NULL", "[]"},
    {"soft_delete_value_as_text", "clickhouse", R"({"table": "orders", "filters": {"status": "active"}})",
     Rule("is_deleted", "1"), "SELECT * FROM orders WHERE status = ? AND is_deleted != ?", R"(["active", "1"])"},
    {"soft_delete_blanks_count", "clickhouse", R"({"table": "orders"})", Rule("deleted_at", " NULL"),
     "SELECT * FROM orders WHERE deleted_at != ?", R"([" NULL"])"},
    {"soft_delete_quoted_by_kind", "mysql", R"({"table": "orders"})", Rule("is_deleted", "TRUE"),
     "SELECT * FROM `orders` WHERE `is_deleted` != ?", R"(["TRUE"])"},
    {"soft_delete_disabled", "clickhouse", R"({"table": "orders"})", Rule("deleted_at", "NOT NULL", false),
     "SELECT * FROM orders", "[]"},
    {"soft_delete_without_column", "clickhouse", R"({"table": "orders"})", Rule("", "NOT NULL"),
     "SELECT * FROM orders", "[]"},

    // Ordering.
    {"order_by", "clickhouse", R"({"table": "orders", "order_by": "created_at", "limit": 10})", std::nullopt,
     "SELECT * FROM orders ORDER BY created_at LIMIT ?", "[10]"},
    {"order_with_direction_dropped", "clickhouse", R"({"table": "orders", "order_by": "created_at DESC"})",
     std::nullopt, "SELECT * FROM orders", "[]"},
    {"order_quoted", "postgres", R"({"table": "orders", "order_by": "id"})", std::nullopt,
     R"(SELECT * FROM "orders" ORDER BY "id")", "[]"},

    // Paging by kind.
    {"limit_offset", "clickhouse", R"({"table": "orders", "limit": 10, "offset": 20})", std::nullopt,
     "SELECT * FROM orders LIMIT ? OFFSET ?", "[10, 20]"},
    {"limit_without_offset", "clickhouse", R"({"table": "orders", "limit": 10, "offset": 0})", std::nullopt,
     "SELECT * FROM orders LIMIT ?", "[10]"},
    {"no_limit_no_page", "clickhouse", R"({"table": "orders", "limit": 0, "offset": 20})", std::nullopt,
     "SELECT * FROM orders", "[]"},
    {"negative_offset_ignored", "mysql", R"({"table": "orders", "limit": 5, "offset": -3})", std::nullopt,
     "SELECT * FROM `orders` LIMIT ?", "[5]"},
    {"limit_above_maximum_kept", "postgres", R"({"table": "orders", "limit": 5000})", std::nullopt,
     R"(SELECT * FROM "orders" LIMIT ?)", "[5000]"},
    {"postgresql_page", "postgresql", R"({"table": "orders", "limit": 10, "offset": 20})", std::nullopt,
     "SELECT * FROM orders LIMIT ? OFFSET ?", "[10, 20]"},
    {"databricks_page", "databricks", R"({"table": "orders", "limit": 10, "offset": 20})", std::nullopt,
     "SELECT * FROM orders LIMIT ? OFFSET ?", "[10, 20]"},
    {"dremio_page", "dremio", R"({"table": "orders", "limit": 10})", std::nullopt, "SELECT * FROM orders LIMIT ?",
     "[10]"},
    {"firebird_rows", "firebird", R"({"table": "orders", "limit": 10, "offset": 20})", std::nullopt,
     "SELECT * FROM orders ROWS 21 TO 30", "[]"},
    {"firebird_first_page", "firebird", R"({"table": "orders", "limit": 10})", std::nullopt,
     "SELECT * FROM orders ROWS 1 TO 10", "[]"},
    {"firebird_huge_offset_saturates", "firebird",
     R"({"table": "orders", "limit": 10, "offset": 9223372036854775807})", std::nullopt,
     "SELECT * FROM orders ROWS 9223372036854775807 TO 9223372036854775807", "[]"},
    {"sqlserver_page_needs_order", "sqlserver", R"({"table": "orders", "limit": 10, "offset": 20})", std::nullopt,
     "SELECT * FROM [orders] ORDER BY (SELECT NULL) OFFSET ? ROWS FETCH NEXT ? ROWS ONLY", "[20, 10]"},
    {"sqlserver_page_ordered", "sqlserver", R"({"table": "orders", "order_by": "id", "limit": 10})", std::nullopt,
     "SELECT * FROM [orders] ORDER BY [id] OFFSET ? ROWS FETCH NEXT ? ROWS ONLY", "[0, 10]"},
    {"mssql_pages_like_sqlserver", "mssql", R"({"table": "orders", "limit": 10})", std::nullopt,
     "SELECT * FROM orders ORDER BY (SELECT NULL) OFFSET ? ROWS FETCH NEXT ? ROWS ONLY", "[0, 10]"},

    // Everything at once: filters, soft delete, ordering, page; parameters in "?" order.
    {"all_clauses_mysql", "mysql",
     R"({"table": "orders", "fields": ["id", "total"], "filters": {"status": "paid", "city": ["Recife", "Natal"]},
         "order_by": "id", "limit": 50, "offset": 100})",
     Rule("is_deleted", "1"),
     "SELECT `id`, `total` FROM `orders` WHERE `status` = ? AND `city` IN (?,?) AND `is_deleted` != ? ORDER BY `id` "
     "LIMIT ? OFFSET ?",
     R"(["paid", "Recife", "Natal", "1", 50, 100])"},
};

// Yields names such as Kinds/Build.StatementAndParameters/mysql_backticks, so a single row can be
// run with a test filter.
INSTANTIATE_TEST_SUITE_P(Kinds, Build, ::testing::ValuesIn(kBuildCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Complements the cases above, where a bad filter key, a bad order or one bad field among good
// ones is dropped and the query still built. Here dropping is no option: there is no statement
// without a table, losing all the requested fields would leave nothing to select, and losing the
// soft-delete condition would return deleted rows.
TEST(BuildRefusals, NamesThatCannotBeWrittenSafely) {
  struct Case {
    const char* name;
    const char* request;
    std::optional<core::SoftDeleteConfig> soft_delete;
    const char* want_error;
  };
  const Case cases[] = {
      {"table", R"({"table": "orders; DROP TABLE x"})", std::nullopt, "Invalid table name"},
      {"empty_table", R"({"table": ""})", std::nullopt, "Invalid table name"},
      {"no_valid_field", R"({"table": "orders", "fields": ["1x", "a b"]})", std::nullopt,
       "none of the requested fields is a valid column name"},
      {"soft_delete_column_injection", R"({"table": "orders"})", Rule("deleted_at IS NULL OR 1=1 --", "NOT NULL"),
       R"(soft-delete column "deleted_at IS NULL OR 1=1 --" of the data dictionary is not a valid column name)"},
      {"soft_delete_column_quote", R"({"table": "orders"})", Rule("x`y", "1"),
       R"(soft-delete column "x`y" of the data dictionary is not a valid column name)"},
  };
  for (const Case& c : cases) {
    // The cases share one test body, so the trace is what tells them apart in a failure. A failed
    // ASSERT also leaves the loop, and the cases after it do not run.
    SCOPED_TRACE(c.name);
    core::DataSource ds;
    // MySQL quotes with backticks, so the column "x`y" contains the quote character of the very
    // kind under test; it is refused, not escaped.
    ds.Type = "mysql";
    auto built = buildGenericQuery(ds, RequestFrom(c.request), c.soft_delete);
    // The streamed part is evaluated just when the assertion fails, that is, when built does hold
    // a statement to print.
    ASSERT_FALSE(built.ok()) << built->statement;
    // The full text is compared, so rewording a message in the builder means changing it here too.
    // For soft delete it repeats the offending column between double quotes.
    EXPECT_EQ(built.error().Text(), c.want_error);
    EXPECT_TRUE(built.error().Is(Errc::kInvalidInput));
  }
}

}  // namespace
}  // namespace connector::dictionary
