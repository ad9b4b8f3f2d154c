// executeQuery against a plain libpq loop on the same PostgreSQL query, for 1 row and for 10,000
// rows of 10 columns, and against a plain libfbclient loop on the same Firebird query for 10,000
// rows of 10 columns. Needs the test PostgreSQL and Firebird (scripts/test-services.sh start); a
// side whose server is missing is skipped.
//
// The executeQuery side does what the agent does for a call: the driver from the cache (no round
// trip while the pool was used a moment ago), parameter binding, the query, conversion of every
// value into JSON rows (keys in sorted order), the result object {"data", "total", "timestamp"}
// and the session reset as the connection goes back to its pool; ...AndWrite also writes that
// object as JSON text (Go's form, sorted keys) the way the link encoded the response before it
// wrote rows as they are read; ...Json is what the link does now (executeQueryJson: the rows
// written as JSON text while they are read, no value made for them). The plain
// loop runs PQexecParams on one open connection and reads every value once.
//
// BM_PlainFbclient attaches once (WIN1252, as the driver does by default) and, per call, starts a
// transaction, prepares the query, fetches every row into its message buffer and reads each value
// once, then commits: what a Firebird client does at the least for one query.
//
// The 1,000-row cases (Arg 1000, the first 1,000 rows by id) measure a call the size the call path
// benchmark's middle case reads. BM_PlainLibpqSingleRow is the plain loop reading in libpq's
// single-row mode (a result per row), as the driver does to keep the row and size caps: its
// difference from BM_PlainLibpq is what reading row by row costs with this libpq.
//
// BM_PlainLibpqWithReset is the plain loop plus the agent's session reset done the agent's way:
// "DISCARD ALL" sent after each query, its answer read before the next one. Its difference from
// BM_PlainLibpq is what the reset costs a caller that sends its calls back to back.
// BM_PlainLibpqPipelinedReset sends the reset behind the query in the same write, as the driver
// does for a lease's last statement (query, sync, DISCARD ALL, sync), and reads both answers. The
// plain loops report the PostgreSQL server's CPU per call (server_us, from /proc of the backend
// serving the loop's connection): the share of the reset in the server's work.
#include <benchmark/benchmark.h>
#include <firebird/Interface.h>
#include <ibase.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "bench/pg_bench_table.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/datasources/database.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"

namespace {

namespace bj = boost::json;
using connector::core::DataSource;
using connector::core::QueryFunction;

using connector::bench::kTableRows;
const char* kAllRows =
    "SELECT id, qty, amount, price, name, code, active, created, created_tz, note FROM bench_rows ORDER BY id";
const char* kOneRow =
    "SELECT id, qty, amount, price, name, code, active, created, created_tz, note FROM bench_rows WHERE id = $1";
const char* kThousandRows =
    "SELECT id, qty, amount, price, name, code, active, created, created_tz, note FROM bench_rows ORDER BY id "
    "LIMIT 1000";
constexpr int kThousand = 1'000;

// The plain loop's query for a case's row count (1: by id, with an argument).
const char* PlainQuery(std::int64_t rows) {
  return rows == 1 ? kOneRow : (rows == kThousand ? kThousandRows : kAllRows);
}

const connector::bench::PgBenchTable& setup() {
  static const connector::bench::PgBenchTable s = [] {
    auto t = connector::bench::MakePgBenchTable();
    if (t.ok) (void)connector::core::addDataSource(t.ds);
    return t;
  }();
  return s;
}

// Reads each value of a result once, as the least a caller does with its rows.
std::size_t ReadEveryValue(const PGresult* r) {
  std::size_t bytes = 0;
  const int rows = PQntuples(r), cols = PQnfields(r);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      if (!PQgetisnull(r, i, j)) bytes += static_cast<std::size_t>(PQgetlength(r, i, j)) + PQgetvalue(r, i, j)[0];
    }
  return bytes;
}

// CPU seconds the server's backend process of `c` has used (it runs on this machine).
double ServerCpuSeconds(PGconn* c) {
  std::ifstream in("/proc/" + std::to_string(PQbackendPID(c)) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));  // from the state field (the third) on
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime and stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

enum class Plain { kWhole, kSingleRow, kPipelinedReset };

// kWhole: PQexecParams; kSingleRow: the rows read in single-row mode, a result per row;
// kPipelinedReset: the query and "DISCARD ALL" in one pipeline, each synced, both answers read.
void RunPlainLibpq(benchmark::State& state, Plain how) {
  if (!setup().ok) return state.SkipWithError(setup().error.c_str());
  const bool one = state.range(0) == 1;
  const bool single_row = how == Plain::kSingleRow;
  PGconn* c = PQconnectdb(setup().conninfo.c_str());
  const char* arg = "5000";
  std::size_t bytes = 0;
  const double server0 = ServerCpuSeconds(c);
  for (auto _ : state) {
    if (how == Plain::kPipelinedReset) {
      if (!PQenterPipelineMode(c) ||
          !PQsendQueryParams(c, PlainQuery(state.range(0)), one ? 1 : 0, nullptr, one ? &arg : nullptr, nullptr,
                             nullptr, 0) ||
          !PQpipelineSync(c) || !PQsendQueryParams(c, "DISCARD ALL", 0, nullptr, nullptr, nullptr, nullptr, 0) ||
          !PQpipelineSync(c))
        return state.SkipWithError(PQerrorMessage(c));
      for (int syncs = 0, ends = 0; syncs < 2;) {
        PGresult* r = PQgetResult(c);
        if (!r) {  // the end of a command; more in a row means the connection is lost
          if (++ends > 3) return state.SkipWithError(PQerrorMessage(c));
          continue;
        }
        ends = 0;
        if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) ++syncs;
        if (PQresultStatus(r) == PGRES_FATAL_ERROR) {
          PQclear(r);
          return state.SkipWithError(PQerrorMessage(c));
        }
        bytes += ReadEveryValue(r);
        PQclear(r);
      }
      if (!PQexitPipelineMode(c)) return state.SkipWithError(PQerrorMessage(c));
      continue;
    }
    if (!single_row) {
      PGresult* r = PQexecParams(c, PlainQuery(state.range(0)), one ? 1 : 0, nullptr, one ? &arg : nullptr, nullptr,
                                 nullptr, 0);
      bytes += ReadEveryValue(r);
      PQclear(r);
      continue;
    }
    if (!PQsendQueryParams(c, PlainQuery(state.range(0)), one ? 1 : 0, nullptr, one ? &arg : nullptr, nullptr,
                           nullptr, 0) ||
        !PQsetSingleRowMode(c))
      return state.SkipWithError(PQerrorMessage(c));
    while (PGresult* r = PQgetResult(c)) {
      bytes += ReadEveryValue(r);
      PQclear(r);
    }
  }
  state.counters["server_us"] =
      (ServerCpuSeconds(c) - server0) * 1e6 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  benchmark::DoNotOptimize(bytes);
  PQfinish(c);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlainLibpq(benchmark::State& state) { RunPlainLibpq(state, Plain::kWhole); }
void BM_PlainLibpqSingleRow(benchmark::State& state) { RunPlainLibpq(state, Plain::kSingleRow); }
void BM_PlainLibpqPipelinedReset(benchmark::State& state) { RunPlainLibpq(state, Plain::kPipelinedReset); }

void BM_PlainLibpqWithReset(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError(setup().error.c_str());
  const bool one = state.range(0) == 1;
  PGconn* c = PQconnectdb(setup().conninfo.c_str());
  const char* arg = "5000";
  std::size_t bytes = 0;
  bool pending = false;
  for (auto _ : state) {
    if (pending) {
      while (PGresult* d = PQgetResult(c)) PQclear(d);
      pending = false;
    }
    PGresult* r = PQexecParams(c, one ? kOneRow : kAllRows, one ? 1 : 0, nullptr, one ? &arg : nullptr, nullptr,
                               nullptr, 0);
    bytes += ReadEveryValue(r);
    PQclear(r);
    pending = PQsendQuery(c, "DISCARD ALL") == 1;
  }
  if (pending)
    while (PGresult* d = PQgetResult(c)) PQclear(d);
  benchmark::DoNotOptimize(bytes);
  PQfinish(c);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Calls the function once per iteration. `write`: also writes the result as JSON text (sorted
// keys), moved into a value first as the link does before it encodes the response.
void RunFunction(benchmark::State& state, const QueryFunction& fn, const bj::object& args, bool write) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    bj::object call = args;
    auto result = connector::datasources::executeQuery(fn, call);
    if (!result.ok()) return state.SkipWithError(result.error().Text().c_str());
    if (write) {
      const bj::value data(std::move(result.value()));
      auto text = connector::json::Write(data);
      if (!text.ok()) return state.SkipWithError(text.error().Text().c_str());
      bytes += text->size();
    } else {
      bytes += result->at("data").as_array().size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The function of a case (1 row by its id, the first 1,000 rows, or every row) and its arguments.
QueryFunction BenchFunction(std::int64_t rows) {
  QueryFunction fn;
  fn.ID = "bench-fn";
  fn.Name = "bench";
  fn.DataSourceID = "bench";
  fn.Query = rows == 1 ? "SELECT id, qty, amount, price, name, code, active, created, created_tz, note FROM bench_rows "
                         "WHERE id = :id"
                       : PlainQuery(rows);
  return fn;
}
bj::object BenchArgs(bool one) { return one ? bj::object{{"id", 5000.0}} : bj::object{}; }

void RunExecuteQuery(benchmark::State& state, bool write) {
  if (!setup().ok) return state.SkipWithError(setup().error.c_str());
  const bool one = state.range(0) == 1;
  RunFunction(state, BenchFunction(state.range(0)), BenchArgs(one), write);
}

void BM_ExecuteQuery(benchmark::State& state) { RunExecuteQuery(state, false); }
void BM_ExecuteQueryAndWrite(benchmark::State& state) { RunExecuteQuery(state, true); }

// The link's path: the result written as text while the rows are read.
void BM_ExecuteQueryJson(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError(setup().error.c_str());
  const bool one = state.range(0) == 1;
  const QueryFunction fn = BenchFunction(state.range(0));
  const bj::object args = BenchArgs(one);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bj::object call = args;
    std::string text;
    auto written = connector::datasources::executeQueryJson(fn, call, text);
    if (!written.ok()) return state.SkipWithError(written.error().Text().c_str());
    bytes += text.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PlainLibpq)->Arg(1)->Arg(kThousand)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainLibpqSingleRow)->Arg(kThousand)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainLibpqWithReset)->Arg(1)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainLibpqPipelinedReset)->Arg(1)->Arg(kThousand)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExecuteQuery)->Arg(1)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExecuteQueryAndWrite)->Arg(1)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExecuteQueryJson)->Arg(1)->Arg(kThousand)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Firebird

const char* kFbAllRows =
    "SELECT id, qty, amount, price, name, code, active, created, created2, note FROM bench_rows ORDER BY id";

struct FbSetup {
  bool ok = false;
  std::string error;
  std::string address;  // host/port:database
  std::string user, password;
};

FbSetup& fbSetup() {
  static FbSetup s = [] {
    FbSetup s;
    auto svc = connector::testing::FirebirdService();
    if (!svc) {
      s.error = "Firebird test server not available (scripts/test-services.sh start)";
      return s;
    }
    s.address = svc->host + "/" + std::to_string(svc->port) + ":" + svc->dbname;
    s.user = svc->user;
    s.password = svc->password;
    DataSource ds;
    ds.ID = "bench-fb";
    ds.Name = "bench-fb";
    ds.Type = "firebird";
    ds.Host = svc->host;
    ds.Port = svc->port;
    ds.Database = svc->dbname;
    ds.Username = svc->user;
    ds.Password = svc->password;
    auto driver = connector::datasources::GetDriver(ds);
    if (!driver.ok()) {
      s.error = driver.error().Text();
      return s;
    }
    const std::string statements[] = {
        "RECREATE TABLE bench_rows (id INTEGER PRIMARY KEY, qty INTEGER, amount NUMERIC(12,2), "
        "price DOUBLE PRECISION, name VARCHAR(40), code VARCHAR(20), active BOOLEAN, created TIMESTAMP, "
        "created2 TIMESTAMP, note VARCHAR(40))",
        "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + std::to_string(kTableRows) +
            ") DO BEGIN INSERT INTO bench_rows VALUES (:i, MOD(:i, 97), :i * 1.25, :i / 7.0, 'Cliente ' || :i, "
            "'C-' || MOD(:i, 1000), MOD(:i, 2) = 0, DATEADD(:i MINUTE TO TIMESTAMP '2024-01-01 00:00:00'), "
            "DATEADD(:i HOUR TO TIMESTAMP '2024-01-01 00:00:00'), LPAD('', MOD(:i, 40), 'x')); i = i + 1; END END"};
    for (const std::string& sql : statements) {
      if (auto r = (*driver)->Exec(sql, {}); !r.ok()) {
        s.error = r.error().Text();
        return s;
      }
    }
    (void)connector::core::addDataSource(ds);
    s.ok = true;
    return s;
  }();
  return s;
}

void BM_PlainFbclient(benchmark::State& state) {
  if (!fbSetup().ok) return state.SkipWithError(fbSetup().error.c_str());
  namespace fb = Firebird;
  fb::IMaster* master = fb::fb_get_master_interface();
  fb::ThrowStatusWrapper st(master->getStatus());
  std::size_t bytes = 0;
  try {
    fb::IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&st, fb::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st, isc_dpb_user_name, fbSetup().user.c_str());
    dpb->insertString(&st, isc_dpb_password, fbSetup().password.c_str());
    dpb->insertString(&st, isc_dpb_lc_ctype, "WIN1252");
    fb::IProvider* provider = master->getDispatcher();
    fb::IAttachment* att =
        provider->attachDatabase(&st, fbSetup().address.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
    provider->release();
    dpb->dispose();
    static const unsigned char kTpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                         isc_tpb_wait};
    for (auto _ : state) {
      fb::ITransaction* tra = att->startTransaction(&st, sizeof kTpb, kTpb);
      fb::IStatement* stmt = att->prepare(&st, tra, 0, kFbAllRows, SQL_DIALECT_V6, fb::IStatement::PREPARE_PREFETCH_METADATA);
      fb::IMessageMetadata* meta = stmt->getOutputMetadata(&st);
      const unsigned cols = meta->getCount(&st);
      std::vector<unsigned> offsets(cols), nulls(cols), lengths(cols);
      for (unsigned j = 0; j < cols; ++j) {
        offsets[j] = meta->getOffset(&st, j);
        nulls[j] = meta->getNullOffset(&st, j);
        lengths[j] = meta->getLength(&st, j);
      }
      std::vector<unsigned char> buf(meta->getMessageLength(&st));
      fb::IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, meta, 0);
      while (rs->fetchNext(&st, buf.data()) == fb::IStatus::RESULT_OK) {
        for (unsigned j = 0; j < cols; ++j) {
          if (*reinterpret_cast<const short*>(&buf[nulls[j]]) == 0) bytes += buf[offsets[j]] + lengths[j];
        }
      }
      rs->close(&st);
      meta->release();
      stmt->free(&st);
      tra->commit(&st);
    }
    att->detach(&st);
  } catch (const fb::FbException& e) {
    char text[512];
    master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    st.dispose();
    return state.SkipWithError(text);
  }
  st.dispose();
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void RunExecuteQueryFirebird(benchmark::State& state, bool write) {
  if (!fbSetup().ok) return state.SkipWithError(fbSetup().error.c_str());
  QueryFunction fn;
  fn.ID = "bench-fb-fn";
  fn.Name = "bench-fb";
  fn.DataSourceID = "bench-fb";
  fn.Query = kFbAllRows;
  RunFunction(state, fn, bj::object{}, write);
}

void BM_ExecuteQueryFirebird(benchmark::State& state) { RunExecuteQueryFirebird(state, false); }
void BM_ExecuteQueryFirebirdAndWrite(benchmark::State& state) { RunExecuteQueryFirebird(state, true); }

BENCHMARK(BM_PlainFbclient)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExecuteQueryFirebird)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExecuteQueryFirebirdAndWrite)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Prints, after the usual table, executeQuery's time as a multiple of the plain loop's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // With --benchmark_repetitions the median is used, else the single run.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string key = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[key] = r.GetAdjustedRealTime();
        medians_[key] = true;
      } else if (r.run_type == Run::RT_Iteration && !medians_[key]) {
        times_[key] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Pair {
      const char* plain;
      std::vector<const char*> ours;
    };
    const Pair pairs[] = {
        {"BM_PlainLibpq",
         {"BM_PlainLibpqSingleRow", "BM_PlainLibpqWithReset", "BM_PlainLibpqPipelinedReset", "BM_ExecuteQuery", "BM_ExecuteQueryAndWrite",
          "BM_ExecuteQueryJson"}},
        {"BM_PlainFbclient", {"BM_ExecuteQueryFirebird", "BM_ExecuteQueryFirebirdAndWrite"}},
    };
    for (const Pair& pair : pairs) {
      for (int rows : {1, kThousand, kTableRows}) {
        const std::string suffix = "/" + std::to_string(rows) + "/real_time";
        auto plain = times_.find(pair.plain + suffix);
        if (plain == times_.end() || plain->second <= 0) continue;
        for (const char* name : pair.ours) {
          auto ours = times_.find(name + suffix);
          if (ours == times_.end()) continue;
          std::printf("rows=%d: %s %.1f us, %s %.1f us, ratio %.2fx\n", rows, pair.plain + 3, plain->second, name + 3,
                      ours->second, ours->second / plain->second);
        }
      }
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  connector::log::SetStderrEnabled(false);  // the agent's log lines are formatted but not printed
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  connector::datasources::DropAllCachedDrivers();
  return 0;
}
