// executeQuery against a plain libpq loop on the same PostgreSQL query, for 1 row and for 10,000
// rows of 10 columns. Needs the test PostgreSQL (scripts/test-services.sh start).
//
// The executeQuery side does what the agent does for a call: the driver from the cache (no round
// trip while the pool was used a moment ago), parameter binding, the query, conversion of every
// value into JSON rows (keys in sorted order), the result object {"data", "total", "timestamp"}
// and the session reset as the connection goes back to its pool; ...AndWrite also writes that
// object as JSON text (Go's form, sorted keys) the way the link encodes the response. The plain
// loop runs PQexecParams on one open connection and reads every value once.
//
// BM_PlainLibpqWithReset is the plain loop plus the agent's session reset done the agent's way:
// "DISCARD ALL" sent after each query, its answer read before the next one. Its difference from
// BM_PlainLibpq is what the reset costs a caller that sends its calls back to back.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <map>
#include <string>

#include <boost/json.hpp>

#include "bench/pg_bench_table.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/datasources/database.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"

namespace {

namespace bj = boost::json;
using connector::core::QueryFunction;

using connector::bench::kTableRows;
const char* kAllRows =
    "SELECT id, qty, amount, price, name, code, active, created, created_tz, note FROM bench_rows ORDER BY id";
const char* kOneRow =
    "SELECT id, qty, amount, price, name, code, active, created, created_tz, note FROM bench_rows WHERE id = $1";

const connector::bench::PgBenchTable& setup() {
  static const connector::bench::PgBenchTable s = [] {
    auto t = connector::bench::MakePgBenchTable();
    if (t.ok) (void)connector::core::addDataSource(t.ds);
    return t;
  }();
  return s;
}

void BM_PlainLibpq(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError(setup().error.c_str());
  const bool one = state.range(0) == 1;
  PGconn* c = PQconnectdb(setup().conninfo.c_str());
  const char* arg = "5000";
  std::size_t bytes = 0;
  for (auto _ : state) {
    PGresult* r = PQexecParams(c, one ? kOneRow : kAllRows, one ? 1 : 0, nullptr, one ? &arg : nullptr, nullptr,
                               nullptr, 0);
    const int rows = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) {
        if (!PQgetisnull(r, i, j)) bytes += static_cast<std::size_t>(PQgetlength(r, i, j)) + PQgetvalue(r, i, j)[0];
      }
    PQclear(r);
  }
  benchmark::DoNotOptimize(bytes);
  PQfinish(c);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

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
    const int rows = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) {
        if (!PQgetisnull(r, i, j)) bytes += static_cast<std::size_t>(PQgetlength(r, i, j)) + PQgetvalue(r, i, j)[0];
      }
    PQclear(r);
    pending = PQsendQuery(c, "DISCARD ALL") == 1;
  }
  if (pending)
    while (PGresult* d = PQgetResult(c)) PQclear(d);
  benchmark::DoNotOptimize(bytes);
  PQfinish(c);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// `write`: also writes the result as JSON text (sorted keys), moved into a value first as the link
// does before it encodes the response.
void RunExecuteQuery(benchmark::State& state, bool write) {
  if (!setup().ok) return state.SkipWithError(setup().error.c_str());
  const bool one = state.range(0) == 1;
  QueryFunction fn;
  fn.ID = "bench-fn";
  fn.Name = "bench";
  fn.DataSourceID = "bench";
  fn.Query = one ? "SELECT id, qty, amount, price, name, code, active, created, created_tz, note FROM bench_rows "
                   "WHERE id = :id"
                 : kAllRows;
  const bj::object args = one ? bj::object{{"id", 5000.0}} : bj::object{};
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

void BM_ExecuteQuery(benchmark::State& state) { RunExecuteQuery(state, false); }
void BM_ExecuteQueryAndWrite(benchmark::State& state) { RunExecuteQuery(state, true); }

BENCHMARK(BM_PlainLibpq)->Arg(1)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainLibpqWithReset)->Arg(1)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExecuteQuery)->Arg(1)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExecuteQueryAndWrite)->Arg(1)->Arg(kTableRows)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
    for (int rows : {1, kTableRows}) {
      const std::string suffix = "/" + std::to_string(rows) + "/real_time";
      auto plain = times_.find("BM_PlainLibpq" + suffix);
      if (plain == times_.end() || plain->second <= 0) continue;
      for (const char* name : {"BM_PlainLibpqWithReset", "BM_ExecuteQuery", "BM_ExecuteQueryAndWrite"}) {
        auto ours = times_.find(name + suffix);
        if (ours == times_.end()) continue;
        std::printf("rows=%d: plain libpq %.1f us, %s %.1f us, ratio %.2fx\n", rows, plain->second, name + 3,
                    ours->second, ours->second / plain->second);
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
