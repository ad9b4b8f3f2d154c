// The read-only guard: which statements a read-only data source refuses.
#include <gtest/gtest.h>

#include "connector/datasources/driver.hpp"

namespace connector::datasources {
namespace {

// Tests the read-only guard at two levels. hasWriteVerb judges the statement text alone, and each
// table row runs as its own parameterised test. guardReadOnly also weighs the data source, its
// dialect and whether the call is an exec, and its exact error texts are compared.
struct GuardCase {
  std::string name;
  std::string query;
  bool refused;
};

// The empty body is enough: the class just ties the suite name to its parameter type.
class HasWriteVerb : public ::testing::TestWithParam<GuardCase> {};

TEST_P(HasWriteVerb, FindsVerbsOutsideCommentsAndLiterals) {
  EXPECT_EQ(hasWriteVerb(GetParam().query), GetParam().refused) << GetParam().query;
}

// The check looks at words, not grammar, so a column called do is refused although the query only
// reads. Double quotes and brackets hide nothing. A doubled quote stays inside its literal:
// 'don''t delete' hides its verb, while UPSERT after 'it''s' is found. A block comment that never
// closes is kept as text, so the ALTER in it counts.
const GuardCase kGuardCases[] = {
    // Refused: a verb as a whole word anywhere outside comments and single-quoted literals.
    {"PlainInsert", "INSERT INTO t VALUES (1)", true},
    {"LowerCaseDelete", "delete from t", true},
    {"SelectForUpdate", "SELECT * FROM t FOR UPDATE", true},
    {"ReplaceFunction", "SELECT REPLACE(name, 'a', 'b') FROM t", true},
    {"ColumnNamedDo", "SELECT do FROM t", true},
    {"ColumnNamedCall", "SELECT call FROM t", true},
    {"ColumnNamedCopy", "SELECT copy FROM t", true},
    {"DoubleQuotedVerb", "SELECT \"drop\" FROM t", true},
    {"BracketedVerb", "SELECT [merge] FROM t", true},
    {"VerbAfterBlockComment", "/* harmless */ DROP TABLE t", true},
    {"VerbAfterLineComment", "SELECT 1 -- note\nTRUNCATE t", true},
    {"VerbBetweenLiterals", "SELECT 'a' || x, 'b' FROM t; GRANT ALL ON t TO u", true},
    {"VerbAfterDoubledQuoteLiteral", "SELECT 'it''s' ; UPSERT x", true},
    {"UnterminatedBlockCommentKeepsText", "SELECT 1 /* open ALTER t", true},
    {"WithCte", "WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", true},
    {"CreateAfterNewline", "select 1\ncreate table x(a int)", true},
    {"RevokeMixedCase", "ReVoKe all on t from u", true},
    // Allowed.
    {"PlainSelect", "SELECT id, name FROM customers WHERE id = 1", false},
    {"ColumnsContainingVerbs", "SELECT created_at, update_time, deleted, inserted_by FROM t", false},
    {"VerbInLineComment", "SELECT 1 -- delete everything later", false},
    {"VerbInBlockComment", "SELECT /* drop\n table */ 1", false},
    {"VerbInLiteral", "SELECT 'drop' AS word", false},
    {"VerbInLiteralWithDoubledQuote", "SELECT 'don''t delete' AS w", false},
    {"UnderscoreJoinsWords", "SELECT do_something FROM t", false},
    {"DigitsJoinWords", "SELECT update2 FROM t", false},
    {"Empty", "", false},
};

// Row names become test names, so each must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Guard, HasWriteVerb, ::testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return info.param.name; });

TEST(GuardReadOnly, RefusesEveryExecAndWritingQueriesOnReadOnlySources) {
  core::DataSource ro;
  ro.Name = "erp";
  ro.ReadOnly = true;
  // Copied once the name and flag are set, so rw differs from ro in the flag alone; the dialect
  // copies below likewise inherit both.
  core::DataSource rw = ro;
  rw.ReadOnly = false;
  core::DataSource ro_pg = ro, ro_my = ro;  // the refusals beyond writes depend on the dialect
  ro_pg.Type = "postgresql";
  ro_my.Type = "mysql";

  struct Case {
    std::string name;
    // A pointer, so that a row can pass no data source at all; such a call is allowed even for
    // DROP TABLE.
    const core::DataSource* ds;
    std::string query;
    bool is_exec;
    std::string want;  // empty: allowed
  };
  const Case cases[] = {
      {"ExecOfSelectOnReadOnly", &ro, "SELECT 1", true, "datasource 'erp' e somente-leitura: comando de escrita bloqueado"},
      {"WritingQueryOnReadOnly", &ro, "UPDATE t SET a = 1", false,
       "datasource 'erp' e somente-leitura: escrita detectada na query bloqueada"},
      {"ReadingQueryOnReadOnly", &ro, "SELECT 1", false, ""},
      {"WritingQueryOnReadWrite", &rw, "DROP TABLE t", false, ""},
      {"ExecOnReadWrite", &rw, "DELETE FROM t", true, ""},
      {"NoDataSource", nullptr, "DROP TABLE t", true, ""},
      {"SetConfigOnPostgres", &ro_pg, "SELECT set_config('search_path', 'x', false)", false,
       "datasource 'erp' e somente-leitura: uso da função set_config bloqueado"},
      {"GetLockOnMySql", &ro_my, "SELECT GET_LOCK('x', 1)", false,
       "datasource 'erp' e somente-leitura: uso da função GET_LOCK bloqueado"},
      {"ExecutableCommentOnMySql", &ro_my, "/*!DELETE*/ FROM t", false,
       "datasource 'erp' e somente-leitura: escrita detectada na query bloqueada"},
      {"PostgresFunctionOnMySql", &ro_my, "SELECT pg_read_file('x')", false, ""},  // no such function there
      {"PlainSelectOnPostgres", &ro_pg, "SELECT 1 AS one", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = guardReadOnly(c.ds, c.query, c.is_exec);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      // Must stop the test here, since the next line reads an error that exists only on a failed
      // result.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace connector::datasources
