// 1,000,000 rows of 5 columns (UInt64, Float64, String, DateTime, Nullable(String)) from the test
// ClickHouse server (scripts/test-services.sh start), read three ways in the same run:
//   - through the driver block by block (QueryBlocks), every value made a JSON row value: the
//     agent's path with memory bounded by a block;
//   - through the driver into one result (Query), for the largest row count the 64 MiB result cap
//     lets through (200,000 rows);
//   - clickhouse-client --format Null, the server's own client, which decodes and drops the rows.
// Each with LZ4 block compression on and off, runs interleaved, the median of five reported with
// rows per second (wall clock), the process's CPU time and its peak memory (VmHWM, reset before
// each run after freed heap is handed back; the child's maximum for clickhouse-client). Run it with
// a larger row count too: the block-by-block peak stays where it is.
//
//   build-rel/bench/clickhouse_benchmark [rows]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connector/datasources/clickhouse_driver.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/test_services.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using connector::datasources::ClickHouseDriver;

std::string QueryFor(long rows) {
  return fmt::format(
      "SELECT number AS id, number * 1.5 AS amount, concat('name-', toString(number)) AS name, "
      "toDateTime(1700000000 + number) AS created, if(number % 3 = 0, NULL, toString(number)) AS note "
      "FROM system.numbers LIMIT {}",
      rows);
}

// Resident memory of this process in KiB (VmRSS, VmHWM), and the reset of its peak (Linux: "5" >
// clear_refs).
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return 0;
}
// Freed heap is handed back first, so a run's peak does not start from what an earlier run left.
void ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Sample {
  double seconds = 0;
  double cpu = 0;
  long peak_kib = 0;
  long rows = 0;
};

struct Series {
  std::string name;
  std::vector<Sample> runs;
  Sample Median() const {
    std::vector<Sample> s = runs;
    std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
    return s[s.size() / 2];
  }
};

Sample Measure(const std::function<long()>& run) {
  ResetPeak();
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  Sample s;
  s.rows = run();
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  s.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  s.peak_kib = StatusKiB("VmHWM");
  return s;
}

// clickhouse-client in a child process; its CPU time and peak memory from its rusage.
Sample MeasureClient(const connector::testing::DbService& svc, const std::string& query, bool compress) {
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string port = std::to_string(svc.port);
    const std::string compression = compress ? "--compression=1" : "--compression=0";
    execlp("clickhouse-client", "clickhouse-client", "--host", svc.host.c_str(), "--port", port.c_str(), "--user",
           svc.user.c_str(), "--password", svc.password.c_str(), compression.c_str(), "--query",
           (query + " FORMAT Null").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  Sample s;
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  s.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  s.peak_kib = u.ru_maxrss;
  s.rows = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  constexpr long kWholeResultRows = 200'000;
  constexpr int kRuns = 5;
  connector::log::SetStderrEnabled(false);
  connector::Timings t;
  t.clickhouse_query_timeout = std::chrono::minutes(5);
  connector::SetTimings(t);

  auto svc = connector::testing::ClickHouseService();
  if (!svc) {
    std::fprintf(stderr, "ClickHouse test server not available (scripts/test-services.sh start)\n");
    return 1;
  }
  std::vector<std::shared_ptr<ClickHouseDriver>> drivers;
  for (bool compress : {true, false}) {
    connector::core::DataSource ds;
    ds.ID = compress ? "bench-lz4" : "bench-plain";
    ds.Name = ds.ID;
    ds.Type = "clickhouse";
    ds.Host = svc->host;
    ds.Port = svc->port;
    ds.Database = svc->dbname;
    ds.Username = svc->user;
    ds.Password = svc->password;
    if (!compress) ds.Extra["compress"] = "false";
    auto d = connector::datasources::NewClickHouseDriver(ds);
    if (!d.ok()) {
      std::fprintf(stderr, "%s\n", d.error().Text().c_str());
      return 1;
    }
    drivers.push_back(std::static_pointer_cast<ClickHouseDriver>(*d));
  }

  malloc_trim(0);
  const long baseline_kib = StatusKiB("VmRSS");
  const std::string query = QueryFor(rows);
  const std::string whole_query = QueryFor(kWholeResultRows);
  std::vector<Series> series;
  for (bool compress : {true, false}) {
    const std::string mode = compress ? "lz4" : "plain";
    series.push_back({"driver, block by block, " + mode, {}});
    series.push_back({fmt::format("driver, one result of {} rows, {}", kWholeResultRows, mode), {}});
    series.push_back({"clickhouse-client --format Null, " + mode, {}});
  }
  for (int run = 0; run < kRuns; ++run) {
    for (int m = 0; m < 2; ++m) {
      const bool compress = m == 0;
      auto& driver = drivers[m];
      series[m * 3 + 0].runs.push_back(Measure([&] {
        long n = 0;
        auto r = driver->QueryBlocks(query, {}, [&](connector::datasources::Rows&& block) {
          n += static_cast<long>(block.size());
          return true;
        });
        if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().Text().c_str());
        return r.ok() ? n : -1;
      }));
      series[m * 3 + 1].runs.push_back(Measure([&] {
        auto r = driver->Query(whole_query, {});
        if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().Text().c_str());
        return r.ok() ? static_cast<long>(r->size()) : -1;
      }));
      Sample c = MeasureClient(*svc, query, compress);
      c.rows = c.rows > 0 ? rows : -1;
      series[m * 3 + 2].runs.push_back(c);
    }
  }

  std::printf("%ld rows; resident memory before the runs %.1f MiB\n", rows, baseline_kib / 1024.0);
  std::printf("%-48s %12s %10s %10s %12s\n", "", "rows/s", "wall s", "CPU s", "peak MiB");
  for (const Series& s : series) {
    const Sample m = s.Median();
    if (m.rows <= 0) {
      std::printf("%-48s failed\n", s.name.c_str());
      continue;
    }
    std::printf("%-48s %12.0f %10.3f %10.3f %12.1f\n", s.name.c_str(), m.rows / m.seconds, m.seconds, m.cpu,
                m.peak_kib / 1024.0);
  }
  return 0;
}
