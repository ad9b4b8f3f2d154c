#pragma once
// What a read-only run refuses, found by reading SQL text the way the database reads it.
//
// A read-only transaction (or MySQL's read-only statement) stops writes to tables, but not
// statements and functions that act outside them: reading or writing the server's files, ending
// other sessions, taking locks that outlive the statement, changing the session, streaming data
// through the client. FindReadOnlyRefusal names the first such thing in a text; every read-only
// run (read-only data sources, the execute-SQL tool) refuses a text for which it finds one, with an
// error naming it (ReadOnlyRefusal::Text). HasWriteVerb is the keyword guard of read-only data
// sources on the same reading of the text.
//
// The text is scanned as the database's own lexer scans it, so a keyword cannot hide from the
// guard or be made up for it: single-quoted literals (with backslash escapes where the server may
// use them, PostgreSQL's E'...'), double-quoted names or strings, PostgreSQL dollar quoting
// ($$...$$, $tag$...$tag$), nested block comments (PostgreSQL), MySQL's "#" comments, its "--"
// that needs a blank after it, its executable comments (/*! ... */, /*M! ... */, read as code),
// backquoted and bracketed names, PostgreSQL's U&"..." names with escapes, Firebird's q'{...}'
// literals. Where a server setting
// changes how text is read (backslashes in literals, ANSI_QUOTES), every reading is tried and a
// refusal by any of them counts. A comment, literal or quoted name that never ends is not taken
// as hiding what follows it.
#include <optional>
#include <string>
#include <string_view>

namespace connector::datasources {

/// How a database kind reads SQL text.
enum class SqlDialect {
  kPostgres,   // "postgres", "postgresql"
  kMySql,      // "mysql" (MySQL and MariaDB)
  kSqlServer,  // "sqlserver", "mssql"
  kFirebird,   // "firebird"
  kOther,      // any other kind: every reading above at once
};

/// The dialect of a driver kind or data-source type text (exact text, as createDriver compares).
SqlDialect SqlDialectOf(std::string_view kind);

/// A statement, function or clause a read-only run refuses.
struct ReadOnlyRefusal {
  enum class Kind { kStatement, kFunction, kClause };
  Kind kind = Kind::kStatement;
  /// As the database documents it: "SET", "LOAD DATA", "pg_read_file", "GET_LOCK", "INTO OUTFILE".
  std::string name;

  /// "uso do comando SET bloqueado", "uso da função pg_read_file bloqueado",
  /// "uso de INTO OUTFILE bloqueado".
  std::string Text() const;
};

/// The first statement, function or clause in `sql` that a read-only run refuses on `dialect`,
/// besides writes to tables (the database's own read-only mode stops those):
///  - PostgreSQL: COPY, NOTIFY, LISTEN, PREPARE and SET statements; pg_terminate_backend,
///    pg_cancel_backend, pg_reload_conf, pg_rotate_logfile; the server-file functions
///    (pg_read_file, pg_read_binary_file, pg_stat_file, pg_ls_*, pg_file_*); large objects (lo_*);
///    dblink*; pg_notify; advisory locks (pg_advisory_*, pg_try_advisory_*); set_config; the
///    functions that run SQL given to them as text (query_to_xml and its kin, ts_stat,
///    ts_rewrite), which would hide all of these from the guard; and the server administration
///    that a read-only transaction lets a superuser run (pg_create_* such as replication slots
///    and restore points, pg_drop_replication_slot, pg_copy_*, pg_logical_slot_*,
///    pg_logical_emit_message, pg_replication_origin_*, pg_switch_wal, pg_backup_*,
///    pg_start_backup, pg_stop_backup, pg_promote, pg_wal_replay_*, pg_stat_reset*,
///    pg_stat_statements_reset, pg_import_system_collations, pg_log_backend_memory_contexts,
///    binary_upgrade_*).
///  - MySQL/MariaDB: LOAD DATA (any LOAD), EXECUTE IMMEDIATE (any EXECUTE), PREPARE, XA,
///    HANDLER, LOCK TABLES and SET statements; LOAD_FILE and GET_LOCK; INTO OUTFILE and
///    INTO DUMPFILE.
///  - Firebird: sequences moved on (NEXT VALUE FOR, GEN_ID), session variables (RDB$SET_CONTEXT)
///    and EXECUTE STATEMENT, which runs SQL given as text (and reaches other databases with ON
///    EXTERNAL), anywhere in the text: a read-only transaction stops none of them.
///  - Other kinds: nothing beyond writes.
/// Statements are recognised by their first word, at the start of the text or after a ";".
std::optional<ReadOnlyRefusal> FindReadOnlyRefusal(std::string_view sql, SqlDialect dialect);

/// True when one of the write verbs (insert, update, delete, truncate, merge, replace, upsert,
/// create, drop, alter, grant, revoke, call, do, copy) stands as a whole word outside comments and
/// string literals, in any letter case. Quoted names count, word by word ("drop" and "my delete"
/// both hold a verb), so a verb written as a name is refused too.
bool HasWriteVerb(std::string_view sql, SqlDialect dialect);

/// True when the text holds a second statement after a ";" (comments, blanks and further ";"
/// after the last statement do not count), in any reading of `dialect`. Runs that must execute
/// one statement only refuse such a text whatever the database would do with it.
bool HoldsSecondStatement(std::string_view sql, SqlDialect dialect);

}  // namespace connector::datasources
