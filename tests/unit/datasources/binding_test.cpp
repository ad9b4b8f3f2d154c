// Named parameters (":name") and placeholder rebinding ("?") for each database kind.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "connector/datasources/database.hpp"

namespace connector::datasources {
namespace {

namespace json = boost::json;

// One row of the named-parameter table. A row expects either a rewritten query with its values or
// an error text; when want_error is set, the other two expectations are not looked at.
struct ReplaceCase {
  std::string name;
  std::string query;
  std::string args;  // JSON object
  std::string kind;
  std::string want_query;
  std::string want_values;  // JSON array
  std::string want_error;   // when set, the call fails with this text
};

class ReplaceQueryParameters : public ::testing::TestWithParam<ReplaceCase> {};

// The values have to line up with the placeholders by position, so the comparison is on an ordered
// array and not on a set of names.
TEST_P(ReplaceQueryParameters, BindsEachOccurrenceInOrder) {
  const ReplaceCase& c = GetParam();
  // The arguments of a row must be a JSON object, because as_object throws on any other kind of
  // value.
  auto r = replaceQueryParameters(c.query, json::parse(c.args).as_object(), c.kind);
  if (!c.want_error.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want_error);
    // A failed result holds no query or values, so the checks below must not be reached.
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->query, c.want_query);
  json::array values(r->values.begin(), r->values.end());
  EXPECT_EQ(json::value(values), json::parse(c.want_values));
}

// Names are found by scanning the text, with no regard for SQL syntax. In ":a::text" the scan
// takes ":a" as $1, copies the next colon because no name follows it, then takes ":text" as $2,
// giving "$1:$2". For the same reason names inside literals and comments are bound too. A name
// runs as far as it can, so ":ab, :a, :abc" takes the values 2, 1, 3 and ":a" never eats the start
// of ":ab". A null argument counts as supplied; only an absent key is an error.
const ReplaceCase kReplaceCases[] = {
    {"NoParameters", "SELECT 1", R"({"x":1})", "postgres", "SELECT 1", "[]", ""},
    {"PostgresNumbers", "SELECT * FROM t WHERE a = :a AND b = :b", R"({"a":1,"b":"x"})", "postgres",
     "SELECT * FROM t WHERE a = $1 AND b = $2", R"([1,"x"])", ""},
    {"RepeatedNameGetsTwoPlaceholders", "SELECT * FROM t WHERE a = :id OR b = :id", R"({"id":7})", "postgresql",
     "SELECT * FROM t WHERE a = $1 OR b = $2", "[7,7]", ""},
    {"QuestionMarkKind", "SELECT * FROM t WHERE a = :a AND b = :a", R"({"a":"v"})", "mysql",
     "SELECT * FROM t WHERE a = ? AND b = ?", R"(["v","v"])", ""},
    {"SqlServerKind", "SELECT :x, :y", R"({"x":1,"y":2})", "mssql", "SELECT @p1, @p2", "[1,2]", ""},
    {"OracleKind", "SELECT :x FROM dual", R"({"x":1})", "oracle", "SELECT :1 FROM dual", "[1]", ""},
    {"UnknownKindUsesQuestionMarks", "SELECT :x", R"({"x":1})", "firebird", "SELECT ?", "[1]", ""},
    {"CastBecomesParameterNamedText", "SELECT :a::text", R"({"a":1,"text":"t"})", "postgres", "SELECT $1:$2",
     R"([1,"t"])", ""},
    {"CastWithoutTextArgumentFails", "SELECT :a::text", R"({"a":1})", "postgres", "", "",
     "parâmetro obrigatório não fornecido: text"},
    {"NameInsideLiteralIsBound", "SELECT ':a'", R"({"a":"v"})", "postgres", "SELECT '$1'", R"(["v"])", ""},
    {"NameInsideCommentIsBound", "SELECT 1 -- :a", R"({"a":"v"})", "postgres", "SELECT 1 -- $1", R"(["v"])", ""},
    {"PrefixNamesKeepTheirOwnPlaces", "SELECT :ab, :a, :abc", R"({"a":1,"ab":2,"abc":3})", "postgres",
     "SELECT $1, $2, $3", "[2,1,3]", ""},
    {"ShorterNameFirst", "SELECT :a, :ab", R"({"a":1,"ab":2})", "postgres", "SELECT $1, $2", "[1,2]", ""},
    {"NullValueIsBound", "SELECT :a", R"({"a":null})", "postgres", "SELECT $1", "[null]", ""},
    {"DigitAfterColonIsNotAName", "SELECT '10:30', :a", R"({"a":1})", "postgres", "SELECT '10:30', $1", "[1]", ""},
    {"UnderscoreName", "SELECT :_x1", R"({"_x1":1})", "postgres", "SELECT $1", "[1]", ""},
    {"FirstMissingNameIsReported", "SELECT :a, :b, :c", R"({"a":1})", "postgres", "", "",
     "parâmetro obrigatório não fornecido: b"},
    {"NamesAreCaseSensitive", "SELECT :Id", R"({"id":1})", "postgres", "", "", "parâmetro obrigatório não fornecido: Id"},
};

// The row's name becomes part of the test name, so it must be unique within the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Binding, ReplaceQueryParameters, ::testing::ValuesIn(kReplaceCases),
                         [](const auto& info) { return info.param.name; });

// One row of the rebinding table. There is no error field, since unterminated literals and
// comments are also expected to come back as text.
struct RebindCase {
  std::string name;
  std::string kind;
  std::string query;
  std::string want;
};

class RebindQuery : public ::testing::TestWithParam<RebindCase> {};

// Unlike the named parameters above, this scan does follow quotes and comments, and a question
// mark within them is neither replaced nor counted.
TEST_P(RebindQuery, NumbersQuestionMarksOutsideLiteralsAndComments) {
  EXPECT_EQ(rebindQuery(GetParam().kind, GetParam().query), GetParam().want);
}

const RebindCase kRebindCases[] = {
    {"Postgres", "postgres", "SELECT ? , ?", "SELECT $1 , $2"},
    {"SqlServer", "sqlserver", "SELECT ?, ?", "SELECT @p1, @p2"},
    {"MysqlUnchanged", "mysql", "SELECT ?, '?'", "SELECT ?, '?'"},
    {"ClickHouseUnchanged", "clickhouse", "SELECT ?", "SELECT ?"},
    {"InsideSingleQuotes", "postgres", "SELECT '?', ?", "SELECT '?', $1"},
    {"DoubledQuoteStaysInLiteral", "postgres", "SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
    {"InsideDoubleQuotes", "postgres", "SELECT \"a?\" , ?", "SELECT \"a?\" , $1"},
    {"InsideBrackets", "sqlserver", "SELECT [a?] , ?", "SELECT [a?] , @p1"},
    {"InsideLineComment", "postgres", "SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2"},
    {"InsideBlockComment", "postgres", "SELECT /* ? */ ?", "SELECT /* ? */ $1"},
    {"BlockCommentStartingWithSlash", "postgres", "SELECT /*/ ? */ ?", "SELECT /*/ ? */ $1"},
    {"UnterminatedLiteral", "postgres", "SELECT ?, 'open ?", "SELECT $1, 'open ?"},
    {"UnterminatedBlockComment", "postgres", "SELECT ? /* open ?", "SELECT $1 /* open ?"},
    {"UnterminatedLineCommentAtEnd", "postgres", "SELECT ? -- ?", "SELECT $1 -- ?"},
    {"JsonbOperatorIsRebound", "postgres", "SELECT data ? 'k' FROM t WHERE id = ?", "SELECT data $1 'k' FROM t WHERE id = $2"},
    {"SingleDashIsCopied", "postgres", "SELECT 3 - ?", "SELECT 3 - $1"},
    {"SlashIsCopied", "postgres", "SELECT 6 / ?", "SELECT 6 / $1"},
    {"NoPlaceholders", "postgres", "SELECT 1", "SELECT 1"},
};

INSTANTIATE_TEST_SUITE_P(Binding, RebindQuery, ::testing::ValuesIn(kRebindCases),
                         [](const auto& info) { return info.param.name; });

// Positions start at 1 and are written in full, as in $12. For kinds that use a bare question mark
// the position has no effect on the text.
TEST(GetPlaceholder, FormsByKind) {
  EXPECT_EQ(getPlaceholder("postgres", 3), "$3");
  EXPECT_EQ(getPlaceholder("postgresql", 12), "$12");
  EXPECT_EQ(getPlaceholder("sqlserver", 2), "@p2");
  EXPECT_EQ(getPlaceholder("mssql", 1), "@p1");
  EXPECT_EQ(getPlaceholder("oracle", 4), ":4");
  EXPECT_EQ(getPlaceholder("mysql", 9), "?");
  EXPECT_EQ(getPlaceholder("Postgres", 1), "?");  // exact text only
}

}  // namespace
}  // namespace connector::datasources
