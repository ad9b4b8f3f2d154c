// The MySQL/MariaDB and PostgreSQL schema readers against real servers (scripts/test-services.sh):
// tables, columns, indexes, row counts and sample rows of a fixture with a composite index, a
// primary and a foreign key, a view, and names holding a backquote, a double quote, a quote and a
// blank; failures confined to their table; the statement time limit; the errors of the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "connector/datasources/detail/sql_schema_reader.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"

namespace connector::datasources {
namespace {

namespace bj = boost::json;

// The test parameter. It picks the server, the quoting style, the data source type and the
// expected results in the tests below.
enum class Server { kPostgres, kMySql };

// The short name ends up in two places: as the suffix of the test name and as the prefix of every
// data source ID built by SourceOn, so the two servers' sources never share an ID.
const char* NameOf(Server s) { return s == Server::kPostgres ? "Pg" : "My"; }

// The fixture's odd names: a backquote, a double quote, a quote and a blank.
const std::string kOddTable = "we`ird \"q' tbl";

// Inside a double-quoted identifier an embedded double quote has to be written twice, while a
// backquote or a quote stays as it is: kOddTable becomes "we`ird ""q' tbl".
std::string PgIdent(std::string_view name) { return detail::QuoteDoubling(name, '"', '"'); }
// MySQL's counterpart, where the backquote is the delimiter and is the character to double:
// kOddTable becomes `we``ird "q' tbl`.
std::string MyIdent(std::string_view name) { return detail::QuoteDoubling(name, '`', '`'); }

// Each test runs once per server. SetUp finds the server and builds the admin source, the tests
// create a space of their own with FreshSpace and fill it through RunAll, and TearDown empties the
// driver cache.
class SchemaReaders : public ::testing::TestWithParam<Server> {
 protected:
  // The order matters: the skip has to come before SourceOn, which dereferences svc_. A test that
  // is skipped here never reaches its body, so test bodies may rely on admin_ being filled in.
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    svc_ = Pg() ? testing::PgService() : testing::MySqlService();
    SKIP_WITHOUT_SERVICE(svc_, std::string(NameOf(GetParam())) + " test server");
    admin_ = SourceOn(svc_->dbname, "admin");
  }
  // Cached drivers outlive a test body, so they are dropped here to keep the next test from
  // starting with connections opened under this test's timings.
  void TearDown() override { DropAllCachedDrivers(); }

  bool Pg() const { return GetParam() == Server::kPostgres; }

  // A name of this test's own, so tests running side by side never share a schema.
  std::string Own(const std::string& base) const {
    // For a parameterised test the name has the form Test/Pg, so the slash at least must be
    // replaced. The base is left untouched, which lets its quotes survive. Lengths count too: the
    // longest MySQL name here, from "connector_rdr'q", comes to 60 characters against the server's
    // limit of 64, and PostgreSQL truncates names beyond 63 bytes.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The cast is needed because std::isalnum has undefined behaviour for a negative char.
    for (char& c : test)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return base + "_" + test;
  }

  // Requires svc_ to hold a value. The type strings are the lower-case spellings the drivers
  // accept; FrameErrors shows what happens with another spelling.
  DataSource SourceOn(const std::string& database, const std::string& id) const {
    DataSource ds;
    ds.ID = std::string(NameOf(GetParam())) + "-" + id;
    ds.Name = ds.ID;
    ds.Type = Pg() ? "postgres" : "mysql";
    ds.Host = svc_->host;
    ds.Port = svc_->port;
    ds.Database = database;
    ds.Username = svc_->user;
    ds.Password = svc_->password;
    ds.Active = true;
    return ds;
  }

  // The assertions return from this function alone, not from the test that called it. A caller has
  // to check HasFatalFailure before it builds on the statement's effect.
  void Run(const DataSource& ds, const std::string& sql) {
    auto d = GetDriver(ds);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    auto r = (*d)->Exec(sql, {});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }
  // Later statements depend on earlier ones, such as an INSERT on its CREATE TABLE, so the list
  // stops at the first failure instead of burying it under errors that follow from it.
  void RunAll(const DataSource& ds, const std::vector<std::string>& sql) {
    for (const std::string& s : sql) {
      Run(ds, s);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // A fresh, empty schema (PostgreSQL) or database (MySQL) of this test; returns the data source
  // that reads it and, through `q`, the qualified-name prefix for the fixture's statements.
  DataSource FreshSpace(const std::string& name, std::string& q) {
    // Dropping first makes the start clean even if an earlier run left its objects behind. On
    // PostgreSQL the CASCADE is needed because a schema that still holds tables cannot be dropped
    // without it.
    if (Pg()) {
      RunAll(admin_, {"DROP SCHEMA IF EXISTS " + PgIdent(name) + " CASCADE", "CREATE SCHEMA " + PgIdent(name)});
      q = PgIdent(name) + ".";
      DataSource ds = admin_;
      ds.ID += "-" + name;
      // PostgreSQL stays in the same database, so the reader has to be told the schema through
      // this setting, and the fixture's statements need the prefix in `q`.
      ds.Extra["schema"] = name;
      return ds;
    }
    RunAll(admin_, {"DROP DATABASE IF EXISTS " + MyIdent(name), "CREATE DATABASE " + MyIdent(name)});
    // No prefix is needed on MySQL: the returned source connects straight to the new database,
    // where unqualified names resolve.
    q.clear();
    return SourceOn(name, name);
  }

  // Empty when the server is not available, in which case SetUp skips the test.
  std::optional<testing::DbService> svc_;
  // Connects to the service's own database. It creates and drops the spaces and also serves as the
  // template for variants, which are copies with a changed ID.
  DataSource admin_;
};

// The generator turns the parameter into a readable suffix, giving names such as
// Db/SchemaReaders.FrameErrors/Pg instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Db, SchemaReaders, ::testing::Values(Server::kPostgres, Server::kMySql),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

// Expected rows are compared as parsed values, so neither blanks nor the order of the keys in an
// object matters. Malformed text throws.
bj::value Json(const char* text) { return bj::parse(text); }

// Works on a copy, so the reader's result keeps its order. Both sides of the index comparison pass
// through here, which leaves the order of the indexes out of the test.
std::vector<RawIndexInfo> SortedByName(std::vector<RawIndexInfo> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return v;
}

// One expected table, compared field by field with the reader's RawTableInfo.
struct WantTable {
  std::string name;
  // Name, type, size and nullability. The size is the length of a character column or the
  // precision of a number: varchar(80) gives 80 and numeric(12,2) gives 12. An integer gives 32 on
  // PostgreSQL, which counts bits, and 10 on MySQL, which counts decimal digits. Columns with
  // neither, such as a boolean on PostgreSQL or a timestamp, give 0.
  std::vector<RawColumnInfo> columns;
  std::vector<RawIndexInfo> indexes;
  // The figure from the server's statistics, not a count of the rows, which is why the fixtures
  // run ANALYZE after their inserts.
  std::int64_t row_count;
  const char* samples;  // JSON of the sample rows, or "null"
};

// Builds a fixture on the server, reads it with limits wide enough to cut nothing, compares each
// table, then checks the number of statements, the state of the connection left behind and the
// effect of tighter limits.
TEST_P(SchemaReaders, ReadsTablesColumnsIndexesCountsAndSamples) {
  std::string q;
  // The schema's own name holds a quote and a double quote too (PostgreSQL); MySQL database
  // names must start with "connector_" for the test user.
  const std::string space = Pg() ? Own("rdr\"o'q") : Own("connector_rdr'q");
  DataSource ds = FreshSpace(space, q);
  // A failure inside FreshSpace ends only the helper, so the test has to stop here by itself.
  ASSERT_FALSE(HasFatalFailure());
  const std::string odd = (Pg() ? PgIdent(kOddTable) : MyIdent(kOddTable));
  std::vector<WantTable> want;
  if (Pg()) {
    const std::string other = PgIdent(Own("rdr_outra"));
    // Order counts in this list. clientes must exist before the foreign key of pedidos and before
    // the view, and ANALYZE must follow the inserts to see their rows. The bytea literal \x6162
    // holds the two bytes of "ab", which is what the sample row shows.
    RunAll(ds, {
        "CREATE TABLE " + q + "clientes (id serial PRIMARY KEY, nome varchar(80) NOT NULL, email varchar(120), "
        "criado timestamp(3), saldo numeric(12,2), foto bytea, ativo boolean)",
        "CREATE INDEX idx_nome_email ON " + q + "clientes (nome, email)",
        "CREATE TABLE " + q + "pedidos (id serial PRIMARY KEY, cliente_id integer REFERENCES " + q +
            "clientes(id), total numeric(10,2))",
        "CREATE VIEW " + q + "v_clientes AS SELECT id, nome FROM " + q + "clientes",
        "CREATE TABLE " + q + odd + " (\"co`l\" integer, \"c\"\"q\" varchar(5), \"it's\" varchar(10), \"a b\" integer)",
        "CREATE TABLE " + q + "nunca_analisada (n integer)",
        "INSERT INTO " + q + "clientes (nome, email, criado, saldo, foto, ativo) VALUES "
        "('Ana', NULL, '2024-01-02 03:04:05.125', 1234.50, '\\x6162', true), ('Bia', 'b@x.org', NULL, 0, NULL, false)",
        "INSERT INTO " + q + "pedidos (cliente_id, total) VALUES (1, 99.90)",
        "INSERT INTO " + q + odd + " VALUES (1, 'x', 'y', 4)",
        "INSERT INTO " + q + "nunca_analisada VALUES (1), (2), (3)",
        "ANALYZE " + q + "clientes", "ANALYZE " + q + "pedidos", "ANALYZE " + q + odd,
        // A table of the same name in another schema must not double the row of clientes.
        "DROP SCHEMA IF EXISTS " + other + " CASCADE", "CREATE SCHEMA " + other,
        "CREATE TABLE " + other + ".clientes (x integer)",
        "INSERT INTO " + other + ".clientes VALUES (1), (2), (3), (4), (5), (6), (7)", "ANALYZE " + other + ".clientes",
    });
    // The list is in the order the reader is expected to return, by table name. The view
    // v_clientes is missing on purpose, and the index lists are empty although the tables have
    // primary keys and idx_nome_email: on PostgreSQL the reader is expected to report no indexes.
    // clientes expects 2 rows, not the 2 + 7 = 9 that a match by name alone would add up. Decimals
    // stay text with their scale, so a stored 0 reads as "0.00".
    want = {
        {"clientes",
         {{"id", "integer", 32, false},
          {"nome", "character varying", 80, false},
          {"email", "character varying", 120, true},
          {"criado", "timestamp without time zone", 0, true},
          {"saldo", "numeric", 12, true},
          {"foto", "bytea", 0, true},
          {"ativo", "boolean", 0, true}},
         {},
         2,
         R"([{"ativo":true,"criado":"2024-01-02T03:04:05.125Z","email":null,"foto":"ab","id":1,"nome":"Ana","saldo":"1234.50"},
             {"ativo":false,"criado":null,"email":"b@x.org","foto":null,"id":2,"nome":"Bia","saldo":"0.00"}])"},
        // Never analysed: the catalogue keeps no figure (reltuples -1), which reads as 0.
        {"nunca_analisada", {{"n", "integer", 32, true}}, {}, 0, R"([{"n":1},{"n":2},{"n":3}])"},
        {"pedidos",
         {{"id", "integer", 32, false}, {"cliente_id", "integer", 32, true}, {"total", "numeric", 10, true}},
         {},
         1,
         R"([{"cliente_id":1,"id":1,"total":"99.90"}])"},
        {kOddTable,
         {{"co`l", "integer", 32, true},
          {"c\"q", "character varying", 5, true},
          {"it's", "character varying", 10, true},
          {"a b", "integer", 32, true}},
         {},
         1,
         R"([{"a b":4,"c\"q":"x","co`l":1,"it's":"y"}])"},
    };
  } else {
    // The names carry no prefix because ds is connected to the test's own database. The foreign
    // key is named explicitly since InnoDB gives the index it creates for it the same name, and
    // the expected list below relies on that. vazia stays without rows to cover the empty table.
    RunAll(ds, {
        "CREATE TABLE clientes (id INT AUTO_INCREMENT PRIMARY KEY, nome VARCHAR(80) NOT NULL, email VARCHAR(120), "
        "criado DATETIME(3), saldo DECIMAL(12,2), foto VARBINARY(16), ativo BOOLEAN, "
        "INDEX idx_nome_email (nome, email), UNIQUE KEY uq_email (email))",
        "CREATE TABLE pedidos (id INT AUTO_INCREMENT PRIMARY KEY, cliente_id INT, total DECIMAL(10,2), "
        "CONSTRAINT fk_pedidos_cliente FOREIGN KEY (cliente_id) REFERENCES clientes (id))",
        "CREATE VIEW v_clientes AS SELECT id, nome FROM clientes",
        "CREATE TABLE " + odd + " (`co``l` INT, `c\"q` VARCHAR(5), `it's` VARCHAR(10), `a b` INT)",
        "CREATE TABLE vazia (id INT)",
        "INSERT INTO clientes (nome, email, criado, saldo, foto, ativo) VALUES "
        "('Ana', NULL, '2024-01-02 03:04:05.125', 1234.50, 'ab', TRUE), ('Bia', 'b@x.org', NULL, 0, NULL, FALSE)",
        "INSERT INTO pedidos (cliente_id, total) VALUES (1, 99.90)",
        "INSERT INTO " + odd + " VALUES (1, 'x', 'y', 4)",
        "ANALYZE TABLE clientes, pedidos, " + odd + ", vazia",
    });
    // Index entries hold the name, the columns in index order, then whether it is unique, whether
    // it is the primary key, and its type. BOOLEAN is an alias of TINYINT in MySQL, so ativo reads
    // as tinyint with 1 and 0 in the rows. The empty table vazia expects null samples, not an
    // empty array.
    want = {
        {"clientes",
         {{"id", "int", 10, false},
          {"nome", "varchar", 80, false},
          {"email", "varchar", 120, true},
          {"criado", "datetime", 0, true},
          {"saldo", "decimal", 12, true},
          {"foto", "varbinary", 16, true},
          {"ativo", "tinyint", 3, true}},
         {{"PRIMARY", {"id"}, true, true, "BTREE"},
          {"idx_nome_email", {"nome", "email"}, false, false, "BTREE"},
          {"uq_email", {"email"}, true, false, "BTREE"}},
         2,
         R"([{"ativo":1,"criado":"2024-01-02T03:04:05.125Z","email":null,"foto":"ab","id":1,"nome":"Ana","saldo":"1234.50"},
             {"ativo":0,"criado":null,"email":"b@x.org","foto":null,"id":2,"nome":"Bia","saldo":"0.00"}])"},
        {"pedidos",
         {{"id", "int", 10, false}, {"cliente_id", "int", 10, true}, {"total", "decimal", 10, true}},
         {{"PRIMARY", {"id"}, true, true, "BTREE"}, {"fk_pedidos_cliente", {"cliente_id"}, false, false, "BTREE"}},
         1,
         R"([{"cliente_id":1,"id":1,"total":"99.90"}])"},
        {"vazia", {{"id", "int", 10, true}}, {}, 0, "null"},
        {kOddTable,
         {{"co`l", "int", 10, true}, {"c\"q", "varchar", 5, true}, {"it's", "varchar", 10, true}, {"a b", "int", 10, true}},
         {},
         1,
         R"([{"a b":4,"c\"q":"x","co`l":1,"it's":"y"}])"},
    };
  }
  ASSERT_FALSE(HasFatalFailure());

  auto reader = GetSchemaReader(ds.Type);
  ASSERT_TRUE(reader);
  // Has to exist before the reading starts, since the checks below look for lines written during
  // it.
  testing::LogCapture logs;
  // The counter keeps running across readings, so the cost of this one is the difference between
  // two values.
  const std::uint64_t before = detail::SchemaStatementsSent();
  auto got = reader->ReadSchema(ds, 100, 5);
  // With the four tables of either fixture this must come to 2 + 4 = 6 on PostgreSQL and 3 + 4 = 7
  // on MySQL, where the index query is added. A query per column would push it well above that.
  const std::uint64_t sent = detail::SchemaStatementsSent() - before;
  ASSERT_TRUE(got.ok()) << got.error().Text();
  std::vector<RawTableInfo> tables = *got;
  if (!Pg()) {  // MySQL asks for no order
    std::sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.TableName < b.TableName; });
  }
  // Must be fatal, because the loop indexes `tables` by the size of `want`. It also catches a view
  // that slipped into the list.
  ASSERT_EQ(tables.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(tables[i].TableName, want[i].name);
    EXPECT_EQ(tables[i].Columns, want[i].columns);
    EXPECT_EQ(SortedByName(tables[i].Indexes), SortedByName(want[i].indexes));
    EXPECT_EQ(tables[i].RowCount, want[i].row_count);
    // Going through ToJson lets a table without samples compare equal to the text "null", so one
    // check covers both cases.
    EXPECT_EQ(ToJson(tables[i]).at("sample_rows"), Json(want[i].samples));
    EXPECT_TRUE(logs.Contains(fmt::format("✅ Tabela {} lida ({} colunas, ~{} registros)", want[i].name,
                                          want[i].columns.size(), want[i].row_count)));
  }
  // One statement for the table list, one for the columns (and one for the indexes) of all
  // tables, one sample query per table: nothing per column.
  EXPECT_EQ(sent, (Pg() ? 2u : 3u) + want.size());
  if (Pg()) EXPECT_TRUE(logs.Contains("🔍 PostgreSQL schema discovery using schema: " + space));
  EXPECT_TRUE(logs.Matching("rowsToMaps").empty());

  // The connection the reading used goes back to the pool without the reading's limits.
  {
    // Asks for a driver with the same data source, after the reading has finished, to look at the
    // session settings it finds there.
    auto d = GetDriver(ds);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    // PostgreSQL returns settings as text, hence "off" and "0" in the expected row. On the other
    // server t is the result of a comparison: 1 means that max_statement_time is 0, so no limit is
    // in force.
    auto session = (*d)->Query(Pg() ? "SELECT current_setting('statement_timeout') AS t, "
                                      "current_setting('default_transaction_read_only') AS r"
                                    : "SELECT @@tx_read_only AS r, @@max_statement_time = 0 AS t",
                               {});
    ASSERT_TRUE(session.ok()) << session.error().Text();
    EXPECT_EQ(bj::value(*session), Json(Pg() ? R"([{"r":"off","t":"0"}])" : R"([{"r":0,"t":1}])"));
  }

  // Limits: fewer tables, fewer sample rows, none at all.
  struct Limits {
    int max_tables, sample_rows;
    std::size_t tables;
    std::size_t first_table_samples;  // 0: null
  };
  // The first case cuts the list to two tables and the samples to one of the two rows in clientes.
  // The second leaves all the tables in but asks for no samples.
  for (const Limits& l : {Limits{2, 1, 2, 1}, Limits{100, 0, want.size(), 0}}) {
    SCOPED_TRACE(fmt::format("max_tables {} sample_rows {}", l.max_tables, l.sample_rows));
    auto limited = reader->ReadSchema(ds, l.max_tables, l.sample_rows);
    ASSERT_TRUE(limited.ok()) << limited.error().Text();
    ASSERT_EQ(limited->size(), l.tables);
    for (const RawTableInfo& t : *limited) {
      // On MySQL the two tables that survive the limit may be any of the four, so clientes can be
      // missing from the result, and then no sample count is checked.
      if (t.TableName != "clientes") continue;
      // Asking for no sample rows has to leave the field unset, which is distinct from an empty
      // list.
      if (l.first_table_samples == 0)
        EXPECT_FALSE(t.SampleRows.has_value());
      else
        EXPECT_EQ(t.SampleRows ? t.SampleRows->size() : 0u, l.first_table_samples);
    }
  }
}

// An empty space is a successful reading with an empty list, not an error.
TEST_P(SchemaReaders, ADatabaseWithoutTablesGivesAnEmptyList) {
  std::string q;
  DataSource ds = FreshSpace(Pg() ? Own("rdr_vazio") : Own("connector_vazio"), q);
  ASSERT_FALSE(HasFatalFailure());
  // Leaves the schema with a view and no table, so the result stays empty only if views are not
  // listed.
  if (Pg()) Run(ds, "CREATE VIEW " + q + "so_visao AS SELECT 1 AS um");
  auto got = GetSchemaReader(ds.Type)->ReadSchema(ds, 50, 5);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->empty());
}

// Failures that come before any table is known fail the whole reading, unlike those in
// FailuresStayWithTheirTable. The comparison is by prefix because the rest of the text may come
// from the driver or the server.
TEST_P(SchemaReaders, FrameErrors) {
  DataSource unreachable = admin_;
  unreachable.ID += "-closed";
  // No database is expected to listen on port 1, so connecting fails while host and credentials
  // stay valid.
  unreachable.Port = 1;
  DataSource wrong_case = admin_;
  wrong_case.ID += "-case";
  // Differs from the accepted spelling in case alone, so the reader is found and the refusal comes
  // from the driver lookup.
  wrong_case.Type = Pg() ? "Postgres" : "MySQL";
  struct Case {
    std::string name;
    SchemaReaderPtr reader;
    DataSource ds;
    int max_tables;
    std::string want_prefix;
  };
  // The first two cases pair a reader with a source of another kind. The last uses a limit of -1,
  // which gets past the connection and makes the server refuse the table list itself.
  const std::vector<Case> cases = {
      {"WrongKind", Pg() ? SchemaReaderPtr(std::make_shared<MySQLSchemaReader>())
                         : SchemaReaderPtr(std::make_shared<PostgresSchemaReader>()),
       admin_, 10, Pg() ? "driver inválido para MySQL" : "driver inválido para PostgreSQL"},
      {"SqlServerReaderOnThisKind", std::make_shared<SQLServerSchemaReader>(), admin_, 10,
       "driver inválido para SQL Server"},
      {"Unreachable", GetSchemaReader(admin_.Type), unreachable, 10, "erro ao conectar: "},
      // Readers take the type in any case, drivers only in its exact spelling.
      {"TypeInAnotherCase", GetSchemaReader(wrong_case.Type), wrong_case, 10,
       "erro ao conectar: tipo de datasource não suportado: " + wrong_case.Type},
      {"TableQueryRefused", GetSchemaReader(admin_.Type), admin_, -1, "erro ao buscar tabelas: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.reader);
    auto got = c.reader->ReadSchema(c.ds, c.max_tables, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Text().starts_with(c.want_prefix)) << got.error().Text();
  }
}

// A catalogue whose column, index and sample queries fail for chosen tables: each failure must
// stay with its table.
class BreakingCatalogue final : public detail::SqlCatalogue {
 public:
  BreakingCatalogue(bool pg, std::string schema) : pg_(pg), schema_(std::move(schema)) {}
  std::string_view DriverType() const override { return pg_ ? "postgres" : "mysql"; }
  std::string_view Label() const override { return "Test"; }
  std::string Schema(const DataSource&) const override { return schema_; }
  // Literal rows, so no real table is needed. Of the five rows one has a NULL name and cannot be
  // read as a table; the other names say which query is going to fail for them. The limit is
  // ignored.
  std::string TablesQuery(const std::string&, int) const override {
    return "SELECT 'boa' AS table_name, 1 AS row_count UNION ALL SELECT 'sem_colunas', 2 UNION ALL "
           "SELECT 'sem_indices', 3 UNION ALL SELECT NULL, 5 UNION ALL SELECT 'sem_amostra', 4";
  }
  std::string_view TableNameKey() const override { return "table_name"; }
  std::string_view RowCountKey() const override { return "row_count"; }
  // A single statement covers all the tables passed in, so sem_colunas makes the server reject the
  // whole batch. boa can get its columns only if the reader asks again without the broken table.
  detail::CatalogueQuery ColumnsQuery(const std::string&, std::span<const std::string> tables) const override {
    auto q = Details(tables, "sem_colunas",
                     "SELECT '{}' AS table_name, 'c' AS column_name, 'int' AS data_type, 0 AS size, 'NO' AS is_nullable");
    // The extra row is added only while boa is in the batch, so a query for other tables never
    // returns a row for a table it did not ask about.
    if (std::find(tables.begin(), tables.end(), "boa") != tables.end())
      q.text += " UNION ALL SELECT 'boa', NULL, 'int', 0, 'NO'";  // a column row that cannot be read
    return q;
  }
  // True for both servers, so the index path is exercised on PostgreSQL as well, where the real
  // reader is expected to list none.
  bool ListsIndexes() const override { return true; }
  detail::CatalogueQuery IndexesQuery(const std::string&, std::span<const std::string> tables) const override {
    return Details(tables, "sem_indices",
                   "SELECT '{}' AS table_name, 'i' AS index_name, 'c' AS column_name, 0 AS non_unique, "
                   "'BTREE' AS index_type");
  }
  std::string QuoteIdent(std::string_view name) const override { return std::string(name); }
  // Fails for one table and returns a single row for the others, so the presence of samples tells
  // the two apart.
  std::string SampleQuery(const std::string&, const std::string& table, const std::string&, int) const override {
    if (table == "sem_amostra") return "SELECT * FROM tabela_que_nao_existe";
    return "SELECT 1 AS c";
  }

 private:
  // One row per table; a batch holding `broken` asks for a table that does not exist.
  static detail::CatalogueQuery Details(std::span<const std::string> tables, const std::string& broken,
                                        const char* row) {
    std::string text;
    for (const std::string& t : tables) {
      if (!text.empty()) text += " UNION ALL ";
      // For the tables boa and sem_indices with the latter broken, the text is the row for 'boa',
      // then UNION ALL, then a SELECT from a missing table. fmt::runtime is needed because the
      // pattern arrives as an argument and cannot be checked at compile time.
      text += t == broken ? "SELECT * FROM tabela_que_nao_existe" : fmt::format(fmt::runtime(row), t);
    }
    return {text, {}};
  }
  bool pg_;
  std::string schema_;
};

TEST_P(SchemaReaders, FailuresStayWithTheirTable) {
  BreakingCatalogue cat(Pg(), "public");
  testing::LogCapture logs;
  // Calls the shared reading routine directly, which is what allows the failing catalogue to take
  // the place of a real one while the connection stays real.
  auto got = detail::readSqlSchema(cat, admin_, 10, 5);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  std::vector<std::string> names;
  for (const RawTableInfo& t : *got) names.push_back(t.TableName);
  // Losing its columns costs a table its place in the list, while losing indexes or samples does
  // not. The survivors keep the order of the table query.
  EXPECT_EQ(names, (std::vector<std::string>{"boa", "sem_indices", "sem_amostra"}));
  for (const RawTableInfo& t : *got) {
    SCOPED_TRACE(t.TableName);
    // For boa this also shows that the row with the NULL column name was left out while the good
    // one was kept.
    EXPECT_EQ(t.Columns, (std::vector<RawColumnInfo>{{"c", "int", 0, false}}));
    EXPECT_EQ(t.Indexes.empty(), t.TableName == "sem_indices");
    EXPECT_EQ(t.SampleRows.has_value(), t.TableName != "sem_amostra");
  }
  EXPECT_TRUE(logs.Contains("⚠️  Error reading table: "));
  EXPECT_TRUE(logs.Contains("⚠️  Error reading column: "));
  EXPECT_TRUE(logs.Contains("⚠️  Error fetching columns of sem_colunas: "));
  EXPECT_TRUE(logs.Contains("⚠️  Error fetching indexes of sem_indices: "));
  EXPECT_TRUE(logs.Contains("⚠️  Error fetching sample data from sem_amostra: "));
  // boa shared a batch with the broken table, yet no warning may blame it.
  EXPECT_FALSE(logs.Contains("Error fetching columns of boa"));
}

// PostgreSQL only: its schema setting, and a slow table built with a row-level security policy.
class PgSchemaReader : public SchemaReaders {};
// A suite of its own, instantiated for PostgreSQL alone, so these tests do not show up as skipped
// or pointless runs for MySQL.
INSTANTIATE_TEST_SUITE_P(Db, PgSchemaReader, ::testing::Values(Server::kPostgres),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

// A sample query that would run for seconds is stopped by the per-statement time limit, and the
// reading goes on with the table left without samples.
TEST_P(PgSchemaReader, ASlowSampleQueryIsCutOff) {
  Timings t = Timings::ForTests();
  // Replaces the timings set by SetUp, and does so before the reading starts. The next test's
  // SetUp puts the usual ones back.
  t.schema_query_timeout = std::chrono::milliseconds(300);
  SetTimings(t);
  std::string q;
  DataSource ds = FreshSpace(Own("rdr_lento"), q);
  ASSERT_FALSE(HasFatalFailure());
  // The row goes in before the policy exists, because a USING clause without WITH CHECK applies to
  // inserts too and would make this INSERT sleep. FORCE is needed since a table's owner is
  // otherwise exempt from its policies. The sleep of 30 seconds happens when a row is examined, so
  // lenta must not be empty.
  RunAll(ds, {
      "CREATE TABLE " + q + "lenta (n integer)",
      "INSERT INTO " + q + "lenta VALUES (1)",
      "ALTER TABLE " + q + "lenta ENABLE ROW LEVEL SECURITY",
      "ALTER TABLE " + q + "lenta FORCE ROW LEVEL SECURITY",
      "CREATE POLICY devagar ON " + q + "lenta USING (pg_sleep(30) IS NOT NULL)",
      "CREATE TABLE " + q + "rapida (n integer)",
      "INSERT INTO " + q + "rapida VALUES (1)",
  });
  ASSERT_FALSE(HasFatalFailure());
  testing::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  auto got = GetSchemaReader("postgres")->ReadSchema(ds, 10, 5);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Fatal, because the next checks index both entries.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].TableName, "lenta");
  EXPECT_FALSE((*got)[0].SampleRows.has_value());
  // rapida comes after the table that was cut off, so its samples show that the reading could
  // still run queries after the timeout.
  EXPECT_TRUE((*got)[1].SampleRows.has_value());
  EXPECT_TRUE(logs.Contains("⚠️  Error fetching sample data from lenta: ")) << ::testing::PrintToString(logs.Lines());
  // Well above the 300 ms limit to leave room for a slow machine, and below the 30 seconds the
  // sample query would take if nothing stopped it.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_P(PgSchemaReader, SchemaSettingAbsentOrEmptyReadsPublic) {
  const std::string probe = Own("probe");
  // The schema public is shared with other tests, so the probe table carries this test's name and
  // is dropped first in case an earlier run left it.
  RunAll(admin_, {"DROP TABLE IF EXISTS public." + PgIdent(probe), "CREATE TABLE public." + PgIdent(probe) + " (n int)"});
  ASSERT_FALSE(HasFatalFailure());
  for (bool empty_setting : {false, true}) {
    SCOPED_TRACE(empty_setting ? "empty setting" : "no setting");
    DataSource ds = admin_;
    // Covers a key that is present with an empty value, as opposed to one that is absent.
    if (empty_setting) ds.Extra["schema"] = "";
    testing::LogCapture logs;
    // The high limit keeps other tables in public from crowding the probe out of the list, and
    // zero sample rows spares a query for each of them. The reader is looked up by a spelling that
    // differs from the type in ds.
    auto got = GetSchemaReader("PostgreSQL")->ReadSchema(ds, 100000, 0);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(std::any_of(got->begin(), got->end(), [&](const RawTableInfo& t) { return t.TableName == probe; }));
    EXPECT_TRUE(logs.Contains("🔍 PostgreSQL schema discovery using schema: public"));
  }
}

}  // namespace
}  // namespace connector::datasources
