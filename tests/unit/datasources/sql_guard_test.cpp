// The read-only refusals and the keyword guard, read the way each database reads SQL: tricks with
// comments, literals, dollar quotes, executable comments and quoted names must neither hide a
// refused statement nor make one up.
#include <gtest/gtest.h>

#include <string>

#include "connector/datasources/sql_guard.hpp"

namespace connector::datasources {
namespace {

constexpr SqlDialect kPg = SqlDialect::kPostgres;
constexpr SqlDialect kMy = SqlDialect::kMySql;
// In the Firebird rows `q'{it's}'` is one literal that closes at `}'`, and a delimiter that is no
// bracket closes itself, so `q'!'!'` holds a single quote. Ending the literal at the inner quote
// would put the rest of the text on the wrong side of the quotes and hide a later GEN_ID.
constexpr SqlDialect kFb = SqlDialect::kFirebird;

struct RefusalCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  std::string name;
  SqlDialect dialect;
  // Written with C++ escapes: `\\` here is one backslash in the SQL, which matters in the rows
  // about escaped quotes.
  std::string sql;
  // Compared in full. The function's casing is fixed for each dialect and does not follow the
  // query: `PG_READ_FILE('f')` is reported as pg_read_file, and a backquoted get_lock as GET_LOCK.
  std::string want;  // the refusal's text; empty: allowed
};

class ReadOnlyRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Runs once for each row. The row's `want` picks the branch: an empty one demands no refusal at
// all, any other demands exactly that text, so a query refused for the wrong reason fails too.
TEST_P(ReadOnlyRefusals, NameWhatIsRefused) {
  const RefusalCase& c = GetParam();
  auto r = FindReadOnlyRefusal(c.sql, c.dialect);
  if (c.want.empty()) {
    // GoogleTest evaluates the streamed part only when the expectation fails, so `r` is
    // dereferenced here only if it holds a refusal.
    EXPECT_FALSE(r.has_value()) << c.sql << " refused: " << r->Text();
  } else {
    // Has to be the fatal form: with an empty result the next line would dereference nothing.
    ASSERT_TRUE(r.has_value()) << c.sql;
    EXPECT_EQ(r->Text(), c.want) << c.sql;
  }
}

// Statement words count where a statement begins: `SELECT 1; SET ROLE admin` is refused,
// `CHARACTER SET` inside a CAST is not. Function names count as calls, even with a comment before
// the parenthesis, a schema in front or quotes around them; `U&"pg\005fread\005ffile"` is decoded
// first, 005f being the underscore. Where a backslash may or may not escape a quote, one reading
// that shows a refused name is enough: `'a\', pg_read_file('x'), '\'` shows the call when the
// backslash is plain text. A new allowed row needs an empty `want`.
const RefusalCase kRefusalCases[] = {
    // PostgreSQL statements and functions.
    {"PgCopyToProgram", kPg, "COPY (SELECT 1) TO PROGRAM 'id'", "uso do comando COPY bloqueado"},
    {"PgSetSearchPath", kPg, "set search_path = evil", "uso do comando SET bloqueado"},
    {"PgSetAfterSelect", kPg, "SELECT 1; SET ROLE admin", "uso do comando SET bloqueado"},
    {"PgListen", kPg, "LISTEN channel", "uso do comando LISTEN bloqueado"},
    {"PgNotify", kPg, "NOTIFY channel, 'x'", "uso do comando NOTIFY bloqueado"},
    {"PgPrepare", kPg, "PREPARE p AS SELECT 1", "uso do comando PREPARE bloqueado"},
    {"PgSetConfig", kPg, "SELECT set_config('search_path', 'evil', false)", "uso da função set_config bloqueado"},
    {"PgReadFile", kPg, "SELECT pg_read_file('/etc/passwd')", "uso da função pg_read_file bloqueado"},
    {"PgReadBinaryFileQualified", kPg, "SELECT pg_catalog.pg_read_binary_file('x')", "uso da função pg_read_binary_file bloqueado"},
    {"PgStatFile", kPg, "SELECT * FROM pg_stat_file('base')", "uso da função pg_stat_file bloqueado"},
    {"PgLsDir", kPg, "SELECT pg_ls_dir('.')", "uso da função pg_ls_dir bloqueado"},
    {"PgLsWalDir", kPg, "SELECT * FROM pg_ls_waldir()", "uso da função pg_ls_waldir bloqueado"},
    {"PgTerminate", kPg, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity", "uso da função pg_terminate_backend bloqueado"},
    {"PgCancel", kPg, "SELECT pg_cancel_backend(1)", "uso da função pg_cancel_backend bloqueado"},
    {"PgReloadConf", kPg, "SELECT pg_reload_conf()", "uso da função pg_reload_conf bloqueado"},
    {"PgRotateLog", kPg, "SELECT pg_rotate_logfile()", "uso da função pg_rotate_logfile bloqueado"},
    {"PgLoImport", kPg, "SELECT lo_import('/etc/passwd')", "uso da função lo_import bloqueado"},
    {"PgLoGet", kPg, "SELECT lo_get(16400)", "uso da função lo_get bloqueado"},
    {"PgDblink", kPg, "SELECT * FROM dblink('host=x', 'SELECT 1') AS t(a int)", "uso da função dblink bloqueado"},
    {"PgDblinkExec", kPg, "SELECT dblink_exec('DELETE FROM t')", "uso da função dblink_exec bloqueado"},
    {"PgNotifyFunction", kPg, "SELECT pg_notify('c', 'x')", "uso da função pg_notify bloqueado"},
    {"PgAdvisoryLock", kPg, "SELECT pg_advisory_lock(42)", "uso da função pg_advisory_lock bloqueado"},
    {"PgTryAdvisoryLock", kPg, "SELECT pg_try_advisory_lock_shared(1, 2)", "uso da função pg_try_advisory_lock_shared bloqueado"},
    // Superuser administration a read-only transaction does not stop.
    {"PgCreateSlot", kPg, "SELECT pg_create_physical_replication_slot('s')", "uso da função pg_create_physical_replication_slot bloqueado"},
    {"PgCreateRestorePoint", kPg, "SELECT pg_catalog.pg_create_restore_point('r')", "uso da função pg_create_restore_point bloqueado"},
    {"PgSlotChanges", kPg, "SELECT * FROM pg_logical_slot_get_changes('s', NULL, NULL)", "uso da função pg_logical_slot_get_changes bloqueado"},
    {"PgOrigin", kPg, "SELECT \"pg_replication_origin_create\"('o')", "uso da função pg_replication_origin_create bloqueado"},
    {"PgSwitchWal", kPg, "SELECT pg_switch_wal()", "uso da função pg_switch_wal bloqueado"},
    {"PgBackupStart", kPg, "SELECT pg_backup_start('b')", "uso da função pg_backup_start bloqueado"},
    {"PgStatReset", kPg, "SELECT pg_stat_reset_shared('bgwriter')", "uso da função pg_stat_reset_shared bloqueado"},
    {"PgCollations", kPg, "SELECT pg_import_system_collations('pg_catalog')", "uso da função pg_import_system_collations bloqueado"},
    {"PgStatActivityRead", kPg, "SELECT pid, state FROM pg_stat_activity", ""},
    {"PgAdvisoryXactLock", kPg, "SELECT pg_advisory_xact_lock(1)", "uso da função pg_advisory_xact_lock bloqueado"},
    {"PgQueryToXmlHidesSql", kPg, "SELECT query_to_xml('SELECT pg_advisory_lock(1)', true, true, '')", "uso da função query_to_xml bloqueado"},
    {"PgFunctionNameQuoted", kPg, "SELECT \"pg_read_file\"('/etc/passwd')", "uso da função pg_read_file bloqueado"},
    {"PgFunctionNameUnicodeEscape", kPg, "SELECT U&\"pg\\005fread\\005ffile\"('/etc/passwd')", "uso da função pg_read_file bloqueado"},
    {"PgFunctionNameOwnEscape", kPg, "SELECT U&\"set!005fconfig\" UESCAPE '!' ('a', 'b', false)", "uso da função set_config bloqueado"},
    {"PgCommentBeforeParen", kPg, "SELECT pg_sleep/**/(1), pg_read_file /* x */ ('f')", "uso da função pg_read_file bloqueado"},
    {"PgUpperCaseFunction", kPg, "SELECT PG_READ_FILE('f')", "uso da função pg_read_file bloqueado"},
    {"PgAfterLiteralWithCommentOpener", kPg, "SELECT '/*' AS a, pg_read_file('x') AS b, '*/' AS c", "uso da função pg_read_file bloqueado"},
    {"PgAfterDollarQuote", kPg, "SELECT $$ it's $$, pg_ls_dir('.')", "uso da função pg_ls_dir bloqueado"},
    {"PgAfterEscapedQuote", kPg, "SELECT E'\\'', pg_read_file('x') -- '", "uso da função pg_read_file bloqueado"},
    {"PgBackslashReadingToo", kPg, "SELECT 'a\\', pg_read_file('x'), '\\'", "uso da função pg_read_file bloqueado"},
    {"PgUnterminatedCommentHidesNothing", kPg, "SELECT 1 /* open\npg_read_file('x')", "uso da função pg_read_file bloqueado"},
    // Allowed on PostgreSQL: names only inside literals, comments, dollar quotes or as columns.
    {"PgNameInLiteral", kPg, "SELECT 'pg_read_file(x)' AS t", ""},
    {"PgNameInDollarQuote", kPg, "SELECT $fn$ SET x; pg_read_file('f') $fn$ AS t", ""},
    {"PgNameInNestedComment", kPg, "SELECT 1 /* outer /* inner */ pg_read_file('x') */", ""},
    {"PgNameInLineComment", kPg, "SELECT 1 -- set_config('a','b',false)", ""},
    {"PgColumnNamedLikeAFunction", kPg, "SELECT lo_limit, set_config_value FROM t", ""},
    {"PgSetInsideAStatement", kPg, "SELECT CAST(x AS varchar) FROM t WHERE a IN (SELECT 1)", ""},
    {"PgDollarParameter", kPg, "SELECT * FROM t WHERE id = $1 AND name = $2", ""},
    {"PgDollarInsideName", kPg, "SELECT a$b$c FROM t", ""},
    {"PgSleepIsNotRefusedHere", kPg, "SELECT pg_sleep(1)", ""},
    // MySQL/MariaDB.
    {"MyLoadData", kMy, "LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t", "uso do comando LOAD DATA bloqueado"},
    {"MyLoadXml", kMy, "load xml infile 'x' into table t", "uso do comando LOAD XML bloqueado"},
    {"MyLoadFile", kMy, "SELECT LOAD_FILE('/etc/passwd')", "uso da função LOAD_FILE bloqueado"},
    {"MyIntoOutfile", kMy, "SELECT * FROM t INTO OUTFILE '/tmp/x'", "uso de INTO OUTFILE bloqueado"},
    {"MyIntoOutfileTwoBlanks", kMy, "SELECT * FROM t INTO  OUTFILE '/tmp/x'", "uso de INTO OUTFILE bloqueado"},
    {"MyIntoOutfileComment", kMy, "SELECT 1 INTO/**/OUTFILE '/tmp/x'", "uso de INTO OUTFILE bloqueado"},
    {"MyIntoDumpfile", kMy, "SELECT x INTO DUMPFILE '/tmp/x' FROM t", "uso de INTO DUMPFILE bloqueado"},
    {"MyGetLock", kMy, "SELECT GET_LOCK('a', 10)", "uso da função GET_LOCK bloqueado"},
    {"MyGetLockBackquoted", kMy, "SELECT `get_lock`('a', 10)", "uso da função GET_LOCK bloqueado"},
    {"MyExecuteImmediate", kMy, "EXECUTE IMMEDIATE 'DELETE FROM t'", "uso do comando EXECUTE IMMEDIATE bloqueado"},
    {"MyPrepare", kMy, "PREPARE s FROM 'DELETE FROM t'", "uso do comando PREPARE bloqueado"},
    {"MyXa", kMy, "XA START 'x'", "uso do comando XA bloqueado"},
    {"MyHandler", kMy, "HANDLER t OPEN", "uso do comando HANDLER bloqueado"},
    {"MyLockTables", kMy, "LOCK TABLES t WRITE", "uso do comando LOCK TABLES bloqueado"},
    {"MySet", kMy, "SET @@session.sql_mode = ''", "uso do comando SET bloqueado"},
    {"MyExecutableComment", kMy, "SELECT 1 /*!; SET sql_mode = '' */", "uso do comando SET bloqueado"},
    {"MyVersionedComment", kMy, "SELECT /*!50001 LOAD_FILE('/etc/passwd') */", "uso da função LOAD_FILE bloqueado"},
    {"MyMariaDbComment", kMy, "SELECT /*M!100100 GET_LOCK('a', 1) */", "uso da função GET_LOCK bloqueado"},
    {"MyDashesWithoutBlankAreMinus", kMy, "SELECT 1--1, GET_LOCK('a', 1)", "uso da função GET_LOCK bloqueado"},
    {"MyBackslashEscape", kMy, "SELECT 'a\\', GET_LOCK('a', 1), '\\' AS x", "uso da função GET_LOCK bloqueado"},
    {"MyNoBackslashEscapes", kMy, "SELECT 'a\\', LOAD_FILE('/etc/passwd'), '\\' AS x", "uso da função LOAD_FILE bloqueado"},
    {"MyAnsiQuotes", kMy, "SELECT \"get_lock\"('a', 1)", "uso da função GET_LOCK bloqueado"},
    // Allowed on MySQL.
    {"MyHashComment", kMy, "SELECT 1 # GET_LOCK('a', 1)", ""},
    {"MyDashComment", kMy, "SELECT 1 -- LOAD_FILE('x')", ""},
    {"MyPlainComment", kMy, "SELECT 1 /* INTO OUTFILE '/tmp/x' */", ""},
    {"MyLiteral", kMy, "SELECT 'INTO OUTFILE' AS t, 'get_lock(1)' AS u", ""},
    {"MyCharacterSetInCast", kMy, "SELECT CAST(x AS CHAR CHARACTER SET utf8mb4) FROM t", ""},
    {"MyCountStar", kMy, "SELECT COUNT(*) FROM t", ""},
    {"MyColumnsNamedLikeStatements", kMy, "SELECT handler, xa, `lock` FROM t", ""},
    // Firebird: sequences, session variables and SQL given as text, anywhere in the text.
    {"FbNextValueFor", kFb, "SELECT NEXT VALUE FOR seq FROM RDB$DATABASE", "uso de NEXT VALUE FOR bloqueado"},
    {"FbNextValueForSpread", kFb, "select next /* x */ value\nfor seq from rdb$database", "uso de NEXT VALUE FOR bloqueado"},
    {"FbGenId", kFb, "SELECT GEN_ID(seq, 1) FROM RDB$DATABASE", "uso da função GEN_ID bloqueado"},
    {"FbSetContext", kFb, "SELECT rdb$set_context('USER_SESSION', 'a', 'b') FROM rdb$database",
     "uso da função RDB$SET_CONTEXT bloqueado"},
    {"FbExecuteStatementInBlock", kFb, "EXECUTE BLOCK RETURNS (n INT) AS BEGIN EXECUTE STATEMENT 'SELECT 1 FROM x' INTO n; SUSPEND; END",
     "uso do comando EXECUTE STATEMENT bloqueado"},
    {"FbAfterQLiteral", kFb, "SELECT q'{it's}' AS a, GEN_ID(seq, 1) FROM RDB$DATABASE", "uso da função GEN_ID bloqueado"},
    {"FbAfterQLiteralOwnDelimiter", kFb, "SELECT q'!'!' AS a, GEN_ID(seq, 1) FROM RDB$DATABASE", "uso da função GEN_ID bloqueado"},
    {"FbFunctionInQLiteral", kFb, "SELECT q'(GEN_ID(seq, 1))' AS a FROM RDB$DATABASE", ""},
    {"FbFunctionInLiteral", kFb, "SELECT 'NEXT VALUE FOR seq' AS a FROM RDB$DATABASE", ""},
    {"FbGetContextIsARead", kFb, "SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') FROM RDB$DATABASE", ""},
    {"FbExecuteProcedure", kFb, "EXECUTE PROCEDURE p", ""},
    // Kinds without a list refuse nothing here.
    {"SqlServerNothing", SqlDialect::kSqlServer, "SET NOCOUNT ON", ""},
    {"OtherNothing", SqlDialect::kOther, "SELECT pg_read_file('x')", ""},
};

// The generator turns the row's name into the test's name, for example
// Guard/ReadOnlyRefusals.NameWhatIsRefused/PgListen, so a single row can be run with a filter.
// Without it the rows would be known only by their index, which shifts when a row is inserted.
INSTANTIATE_TEST_SUITE_P(Guard, ReadOnlyRefusals, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return info.param.name; });

// The keyword guard on the same reading: bypasses that blanked too much, or too little.
struct VerbCase {
  // Used as a test name like the one in RefusalCase, with the same limits on its characters and
  // the same need to be unique in its table.
  std::string name;
  SqlDialect dialect;
  std::string sql;
  // Just yes or no: this guard is checked for whether it finds a verb, not for which one it finds.
  bool refused;
};

class WriteVerbs : public ::testing::TestWithParam<VerbCase> {};

// The SQL is streamed into the message because the compared values are only true and false and
// would not show which text was misread.
TEST_P(WriteVerbs, AreFoundWhereTheDatabaseSeesThem) {
  EXPECT_EQ(HasWriteVerb(GetParam().sql, GetParam().dialect), GetParam().refused) << GetParam().sql;
}

const VerbCase kVerbCases[] = {
    {"CommentOpenerInLiteral", kPg, "SELECT '/*' AS a; DELETE FROM t; SELECT '*/' AS b", true},
    {"CteWithCommentOpenerInLiteral", kPg, "WITH x AS (SELECT '/*' AS a) DELETE FROM t WHERE '*/' = '*/'", true},
    {"MySqlExecutableComment", kMy, "SELECT 1; /*!DELETE FROM t*/", true},
    {"MySqlExecutableCommentAnyDialect", SqlDialect::kOther, "/*!DELETE*/ FROM t", true},
    {"MySqlBackslashQuote", kMy, "SELECT 'it\\'s', 1 FROM t; DROP TABLE t; SELECT '", true},
    {"PgDollarQuoteHidesOnlyItsText", kPg, "SELECT $$ x $$; DROP TABLE t", true},
    {"PgVerbInsideDollarQuote", kPg, "SELECT $q$ DELETE FROM t $q$ AS text", false},
    {"PgEStringIsOneLiteral", kPg, "SELECT E'\\'; DROP TABLE t; --'", false},
    {"PgPlainLiteralBackslashIsNoEscape", kPg, "SELECT 'abc\\'; DROP TABLE t; --'", true},
    {"MySqlDashesNeedABlank", kMy, "SELECT 1--1\nDELETE FROM t", true},
    {"MySqlHashComment", kMy, "SELECT 1 # DELETE FROM t", false},
    {"PgHashIsNoComment", kPg, "SELECT 1 # 2, delete", true},
    {"QuotedNameWordByWord", kPg, "SELECT \"my delete col\" FROM t", true},
    {"ColumnsContainingVerbs", kMy, "SELECT created_at, update_time FROM t", false},
    {"UnterminatedLiteralHidesNothing", kPg, "SELECT 'open DELETE FROM t", true},
    {"FirebirdQLiteralIsOneLiteral", kFb, "SELECT q'{it's; DELETE FROM t}' FROM RDB$DATABASE", false},
    {"FirebirdQLiteralEndsAtItsDelimiter", kFb, "SELECT q'{x}' AS a, 'y' AS b FROM t; DELETE FROM t", true},
    {"FirebirdQLiteralInEveryDialect", SqlDialect::kOther, "SELECT q'{it's}' AS a; DELETE FROM t", true},
};

// The prefix Guard may be used again because the suite differs; these tests are listed as
// Guard/WriteVerbs, next to Guard/ReadOnlyRefusals.
INSTANTIATE_TEST_SUITE_P(Guard, WriteVerbs, ::testing::ValuesIn(kVerbCases),
                         [](const auto& info) { return info.param.name; });

// A semicolon alone does not make a second statement: something other than blanks, comments and
// further semicolons has to follow it, and the semicolon itself must lie outside literals,
// comments and quoted names.
TEST(SecondStatement, IsFoundWhereTheDatabaseWouldRunOne) {
  struct Case {
    // Only a label for the trace, not a GoogleTest name, since all rows run inside one test.
    const char* name;
    SqlDialect dialect;
    const char* sql;
    bool want;
  };
  const Case cases[] = {
      {"one", kPg, "SELECT 1", false},
      {"trailing_semicolons", kPg, "SELECT 1;; ", false},
      {"trailing_comment", kPg, "SELECT 1; -- done\n/* end */", false},
      {"stacked", kPg, "SELECT 1; SELECT pg_sleep(10)", true},
      {"stacked_no_blank", kMy, "SELECT 1;DO SLEEP(10)", true},
      {"in_literal", kPg, "SELECT 'a;b'", false},
      {"in_dollar_quote", kPg, "SELECT $$;DROP$$", false},
      {"in_pg_comment", kPg, "SELECT 1 /* ; SELECT 2 */", false},
      {"nested_pg_comment", kPg, "SELECT 1 /* /* */ ; SELECT 2 */", false},
      {"in_mysql_hash_comment", kMy, "SELECT 1 # ; SELECT 2", false},
      {"mysql_executable_comment", kMy, "SELECT 1 /*! ; SELECT 2 */", true},
      // A backslash may or may not escape the quote on MySQL: either reading that finds a second
      // statement counts.
      {"mysql_backslash_reading", kMy, "SELECT '\\'; SELECT 2 -- '", true},
      {"sqlserver_batch", SqlDialect::kSqlServer, "SELECT 1; SHUTDOWN", true},
      {"sqlserver_bracket_name", SqlDialect::kSqlServer, "SELECT [a;b] FROM t", false},
  };
  for (const Case& c : cases) {
    // Adds the row's label to a failure, and the loop goes on to the remaining rows because the
    // check below is not fatal.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HoldsSecondStatement(c.sql, c.dialect), c.want) << c.sql;
  }
}

}  // namespace
}  // namespace connector::datasources
