// The execute-SQL tool over its HTTP route, end to end: the agent's executable runs as its own
// process (configuration from the fake backend of the tests, in this process: one PostgreSQL data
// source with a dictionary), and this program drives POST /execute-sql/{id} of its local server
// over loopback keep-alive connections with the backend's bearer token. In the same run, in
// alternating blocks, a plain libpq loop runs the same statements on one reused connection: the
// floor the tool is measured against.
//
// Table: bench_sql, 10,000 rows of 6 columns, on the PostgreSQL test server. Cases: point query
// p50/p99 with one client; 1,000 rows p50 with one client; calls/s with 16 clients (16 keep-alive
// connections; the plain loop on 16 connections from 16 threads); the agent's resident memory idle
// and after the run, its CPU time, and the load average of the machine (it is shared). With 16
// clients, the CPU time and context switches of the agent per call, and the CPU time per call of
// the PostgreSQL server processes that serve the agent's connections. The floor
// case times the local server without the database, one client: GET /health (answered on the I/O
// thread) and POST /execute-sql/ of an unknown data source (a 404 from a handler on the lane).
//
// The agent logs as in production, to --log=PATH (default /tmp/execute_sql_benchmark.log).
// --seconds=N sets each case's measured time (default 5); --cases=floor,point,rows,clients picks
// cases.
//
//   scripts/test-services.sh start build-rel/svc.env; set -a; . build-rel/svc.env; set +a
//   ninja -C build-rel brevandor-connector execute_sql_benchmark && build-rel/bench/execute_sql_benchmark
#include <fcntl.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench/http_load.hpp"
#include "connector/support/log.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"

extern char** environ;

namespace {

using namespace connector;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;

constexpr const char* kPointSql = "SELECT * FROM bench_sql WHERE id = 5000";
constexpr const char* kThousandSql = "SELECT * FROM bench_sql WHERE id <= 1000 ORDER BY id";

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A field of /proc/<pid>/status ("VmRSS:") in kB, or -1.
long statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// User + system CPU seconds of a process.
double cpuSeconds(pid_t pid) {
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::size_t i = close + 2;
  while (i < stat.size()) {
    std::size_t j = stat.find(' ', i);
    if (j == std::string::npos) j = stat.size();
    f.push_back(stat.substr(i, j - i));
    i = j + 1;
  }
  if (f.size() < 13) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
}

std::string loadAverage() {
  std::string s = readAll("/proc/loadavg");
  std::size_t third = 0;
  for (int k = 0; k < 3 && third != std::string::npos; ++k) third = s.find(' ', third + 1);
  return s.substr(0, third);
}

bool makeTable(const std::string& conninfo, std::string& error) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    error = PQerrorMessage(c);
    PQfinish(c);
    return false;
  }
  PGresult* r = PQexec(c,
                       "DROP TABLE IF EXISTS bench_sql;"
                       "CREATE TABLE bench_sql (id int PRIMARY KEY, name text, amount numeric(12,2), qty int,"
                       " active boolean, created timestamp);"
                       "INSERT INTO bench_sql SELECT g, 'Cliente ' || g, g * 1.25, g % 97, g % 2 = 0,"
                       " TIMESTAMP '2024-01-01' + g * INTERVAL '1 minute' FROM generate_series(1, 10000) g;"
                       "ANALYZE bench_sql;");
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) error = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  return ok;
}

// Sessions the server has started in the test database so far (each new connection is one).
long serverSessions(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  long n = -1;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, "SELECT sessions FROM pg_stat_database WHERE datname = current_database()");
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) n = std::atol(PQgetvalue(r, 0, 0));
    PQclear(r);
  }
  PQfinish(c);
  return n;
}

// The server processes (backends) of the test database's other sessions: the agent's pooled
// connections while no plain loop runs.
std::vector<pid_t> serverBackends(const std::string& conninfo) {
  std::vector<pid_t> pids;
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c,
                         "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                         "pg_backend_pid() AND backend_type = 'client backend'");
    if (PQresultStatus(r) == PGRES_TUPLES_OK)
      for (int i = 0; i < PQntuples(r); ++i) pids.push_back(static_cast<pid_t>(std::atol(PQgetvalue(r, i, 0))));
    PQclear(r);
  }
  PQfinish(c);
  return pids;
}

// Context switches of every thread of a process now (voluntary and not; threads that ended are
// not counted).
long contextSwitches(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stol(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) n += std::stol(line.substr(27));
    }
  }
  return n;
}

std::string request(const std::string& sql) {
  std::string body = "{\"sql\":\"" + sql + "\"}";
  return "POST /execute-sql/bench HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bc_bench\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The plain loop: `sql` on one connection, each value read once, for `seconds`.
struct RawFigures {
  std::vector<std::uint32_t> latencies_us;
  long errors = 0;
};

// The statement as the tool sends it, by hand: BEGIN READ ONLY, SET LOCAL statement_timeout, the
// statement and COMMIT in one pipeline, then DISCARD ALL without waiting for its answer before the
// next call's pipeline. Tells the database's share of the tool's cost from the agent's.
PGresult* toolProtocol(PGconn* c, const std::string& sql, bool& reset_pending) {
  auto drainOne = [c] {
    while (PGresult* r = PQgetResult(c)) PQclear(r);
  };
  if (reset_pending) {
    drainOne();
    reset_pending = false;
  }
  PQenterPipelineMode(c);
  PQsendQueryParams(c, "BEGIN READ ONLY", 0, nullptr, nullptr, nullptr, nullptr, 0);
  PQsendQueryParams(c, "SET LOCAL statement_timeout = 30000", 0, nullptr, nullptr, nullptr, nullptr, 0);
  PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  PQsendQueryParams(c, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0);
  PQpipelineSync(c);
  drainOne();
  drainOne();
  PGresult* rows = nullptr;
  while (PGresult* r = PQgetResult(c)) {
    if (rows) PQclear(rows);
    rows = r;
  }
  drainOne();
  if (PGresult* sync = PQgetResult(c)) PQclear(sync);
  PQexitPipelineMode(c);
  reset_pending = PQsendQuery(c, "DISCARD ALL") != 0;
  return rows;
}

void rawLoop(const std::string& conninfo, const std::string& sql, double seconds, RawFigures& out,
             std::atomic<bool>* start = nullptr, bool tool_protocol = false) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    ++out.errors;
    PQfinish(c);
    return;
  }
  while (start && !start->load()) std::this_thread::yield();
  const auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::size_t sink = 0;
  bool reset_pending = false;
  while (Clock::now() < stop) {
    const auto t0 = Clock::now();
    PGresult* r = tool_protocol ? toolProtocol(c, sql, reset_pending)
                                : PQexecParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) ++out.errors;
    const int rows = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) sink += static_cast<std::size_t>(PQgetlength(r, i, j));
    PQclear(r);
    out.latencies_us.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
  }
  if (sink == 0) ++out.errors;
  PQfinish(c);
}

double pct(std::vector<std::uint32_t> v, double p) {
  std::sort(v.begin(), v.end());
  return bench::percentileMs(v, p);
}

struct OneClient {
  std::vector<std::uint32_t> agent_us, raw_us, tool_us;  // agent, plain libpq, libpq with the tool's protocol
  long errors = 0;
};

// Alternating blocks of the agent and the plain loop, one request in flight.
OneClient oneClient(int port, const std::string& conninfo, const std::string& sql, int blocks, double block_seconds) {
  OneClient o;
  const std::string req = request(sql);
  for (int b = 0; b < blocks; ++b) {
    bench::LoadFigures f = bench::runLoad(port, req, 1, 1, 0.2, block_seconds);
    o.agent_us.insert(o.agent_us.end(), f.latencies_us.begin(), f.latencies_us.end());
    o.errors += f.errors;
    RawFigures r;
    rawLoop(conninfo, sql, block_seconds, r);
    o.raw_us.insert(o.raw_us.end(), r.latencies_us.begin(), r.latencies_us.end());
    o.errors += r.errors;
    RawFigures t;
    rawLoop(conninfo, sql, block_seconds, t, nullptr, true);
    o.tool_us.insert(o.tool_us.end(), t.latencies_us.begin(), t.latencies_us.end());
    o.errors += t.errors;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string log_path = "/tmp/execute_sql_benchmark.log";
  double seconds = 5;
  std::string cases = "floor,point,rows,clients";  // which cases run
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--log=", 0) == 0) log_path = a.substr(6);
    if (a.rfind("--seconds=", 0) == 0) seconds = std::max(1.0, std::atof(a.c_str() + 10));
    if (a.rfind("--cases=", 0) == 0) cases = a.substr(8);
  }
  log::SetStderrEnabled(false);
  auto svc = testing::PgService();
  if (!svc) {
    std::fprintf(stderr, "PostgreSQL test server not available (scripts/test-services.sh start)\n");
    return 1;
  }
  const std::string conninfo = "host=" + svc->host + " port=" + std::to_string(svc->port) + " user=" + svc->user +
                               " password=" + svc->password + " dbname=" + svc->dbname;
  std::string error;
  if (!makeTable(conninfo, error)) {
    std::fprintf(stderr, "table: %s\n", error.c_str());
    return 1;
  }

  // The backend's configuration: the data source and its dictionary.
  testing::FakeBackend backend;
  bj::object ds{{"id", "bench"},         {"name", "bench"},       {"type", "postgres"}, {"host", svc->host},
                {"port", svc->port},     {"database", svc->dbname}, {"username", svc->user},
                {"password", svc->password}, {"ssl", false},       {"active", true}};
  bj::object dict{{"id", "dict-bench"}, {"datasource_id", "bench"}, {"datasource_name", "bench"},
                  {"dictionary_data", bj::object{{"tables", bj::array{}}}}};
  backend.Reply("GET", "/api/connector/full-config",
                {200, bj::serialize(bj::object{{"datasources", bj::array{ds}}, {"dictionaries", bj::array{dict}}})});
  testing::TempDir dir;
  std::filesystem::create_directories(dir.File("data"));
  testing::WriteFile(dir.File("data/connector_config.json"),
                     R"({"connector_id":"connector-g1","connector_token":"bc_bench","group_id":"g1"})");
  const int port = testing::UnusedLoopbackPort();

  // The agent, its log to a file.
  const std::string exe = testing::AgentProcess::BuiltExecutable();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("BACKEND_URL=", 0) == 0 || kv.rfind("LOCAL_PORT=", 0) == 0) continue;
    env_text.push_back(kv);
  }
  env_text.push_back("BACKEND_URL=" + backend.BaseUrl());
  env_text.push_back("LOCAL_PORT=" + std::to_string(port));
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
  std::vector<char*> args{const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", exe.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);
  auto stopAgent = [&] {
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
  };
  const auto ready_by = Clock::now() + std::chrono::seconds(30);
  while (readAll(log_path).find("Execute SQL registrado: execute_sql_bench") == std::string::npos) {
    if (Clock::now() > ready_by) {
      std::fprintf(stderr, "the agent did not register the tool; see %s\n", log_path.c_str());
      stopAgent();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Check the route once, and let the agent settle.
  auto check = testing::HttpRequestOnce(static_cast<std::uint16_t>(port), "POST", "/execute-sql/bench",
                                        {{"Authorization", "Bearer bc_bench"}}, std::string("{\"sql\":\"") + kPointSql + "\"}");
  if (!check || check->status != 200) {
    std::fprintf(stderr, "route check failed: %s\n", check ? check->body.c_str() : "no answer");
    stopAgent();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_idle = statusKb(pid, "VmRSS:");
  const double cpu_start = cpuSeconds(pid);
  const std::string load_before = loadAverage();

  std::printf("execute-SQL tool over HTTP (agent process) vs plain libpq, PostgreSQL on loopback, %u cores\n",
              std::thread::hardware_concurrency());
  std::printf("  load average before: %s\n", load_before.c_str());

  if (cases.find("floor") != std::string::npos) {
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string unknown = request(kPointSql);
    unknown.replace(unknown.find("/bench"), 6, "/none");
    const double part = std::max(1.0, seconds / 3);
    bench::LoadFigures h = bench::runLoad(port, health, 1, 1, 0.2, part);
    bench::LoadFigures u = bench::runLoad(port, unknown, 1, 1, 0.2, part);
    std::printf("  server floor, 1 client: GET /health p50 %.3f ms p99 %.3f ms | POST /execute-sql/none (404 from "
                "a handler) p50 %.3f ms p99 %.3f ms\n",
                h.percentile(0.5), h.percentile(0.99), u.percentile(0.5), u.percentile(0.99));
  }
  const bool run_point = cases.find("point") != std::string::npos;
  const bool run_rows = cases.find("rows") != std::string::npos;
  const bool run_clients = cases.find("clients") != std::string::npos;
  OneClient point = run_point ? oneClient(port, conninfo, kPointSql, 3, seconds / 3) : OneClient{};
  std::printf("  point query, 1 client: agent p50 %.3f ms p99 %.3f ms (%zu calls) | libpq p50 %.3f ms p99 %.3f ms "
              "(%zu) | p50 ratio %.2f\n",
              pct(point.agent_us, 0.5), pct(point.agent_us, 0.99), point.agent_us.size(), pct(point.raw_us, 0.5),
              pct(point.raw_us, 0.99), point.raw_us.size(), pct(point.agent_us, 0.5) / pct(point.raw_us, 0.5));

  OneClient thousand = run_rows ? oneClient(port, conninfo, kThousandSql, 3, seconds / 3) : OneClient{};
  if (run_point)
    std::printf("    (libpq with the tool's read-only transaction, pipelined: p50 %.3f ms p99 %.3f ms)\n",
                pct(point.tool_us, 0.5), pct(point.tool_us, 0.99));
  std::printf("  1,000 rows, 1 client: agent p50 %.3f ms p99 %.3f ms (%zu calls) | libpq p50 %.3f ms (%zu) | p50 "
              "ratio %.2f\n",
              pct(thousand.agent_us, 0.5), pct(thousand.agent_us, 0.99), thousand.agent_us.size(),
              pct(thousand.raw_us, 0.5), thousand.raw_us.size(), pct(thousand.agent_us, 0.5) / pct(thousand.raw_us, 0.5));

  const long sessions_before_burst = serverSessions(conninfo);
  // The server's share: CPU of the backends of the agent's connections (those opened during the
  // run count whole).
  std::vector<pid_t> backends = serverBackends(conninfo);
  std::vector<double> backend_cpu_before;
  for (pid_t b : backends) backend_cpu_before.push_back(cpuSeconds(b));
  const double cpu_before_burst = cpuSeconds(pid);
  const long switches_before_burst = contextSwitches(pid);
  bench::LoadFigures many = run_clients ? bench::runLoad(port, request(kPointSql), 16, 4, 1.0, seconds) : bench::LoadFigures{};
  const double cpu_burst = cpuSeconds(pid) - cpu_before_burst;
  const long switches_burst = contextSwitches(pid) - switches_before_burst;
  double server_cpu_burst = 0;
  for (pid_t b : serverBackends(conninfo)) {
    const auto known = std::find(backends.begin(), backends.end(), b);
    server_cpu_burst += cpuSeconds(b) - (known == backends.end() ? 0.0 : backend_cpu_before[known - backends.begin()]);
  }
  const long sessions_burst = serverSessions(conninfo) - sessions_before_burst - 1;  // the count's own
  std::vector<RawFigures> raw16(16);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < (run_clients ? 16 : 0); ++t) threads.emplace_back(rawLoop, conninfo, std::string(kPointSql), seconds, std::ref(raw16[t]), &go, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  go = true;
  for (auto& t : threads) t.join();
  std::size_t raw_calls = 0;
  long raw_errors = 0;
  for (auto& r : raw16) {
    raw_calls += r.latencies_us.size();
    raw_errors += r.errors;
  }
  std::printf("  point query, 16 clients: agent %.0f calls/s (p50 %.3f ms, p99 %.3f ms, errors %ld, agent CPU %.1f "
              "s for %.1f s, %ld database sessions opened) | libpq %.0f calls/s (errors %ld)\n",
              many.rps(), many.percentile(0.5), many.percentile(0.99), many.errors, cpu_burst, many.seconds,
              sessions_burst,
              static_cast<double>(raw_calls) / seconds, raw_errors);
  const double burst_calls = std::max(1.0, many.rps() * many.seconds);
  std::printf("    per call: agent CPU %.0f us, %.2f context switches | PostgreSQL server CPU %.0f us\n",
              cpu_burst / burst_calls * 1e6, static_cast<double>(switches_burst) / burst_calls,
              server_cpu_burst / burst_calls * 1e6);

  if (run_rows)
    std::printf("    (libpq with the tool's read-only transaction, pipelined: p50 %.3f ms)\n", pct(thousand.tool_us, 0.5));
  const long rss_after = statusKb(pid, "VmRSS:");
  std::printf("  agent VmRSS idle %.1f MiB, after the run %.1f MiB; agent CPU %.1f s in all\n", rss_idle / 1024.0,
              rss_after / 1024.0, cpuSeconds(pid) - cpu_start);
  std::printf("  load average after: %s; errors: point %ld, 1,000 rows %ld\n", loadAverage().c_str(), point.errors,
              thousand.errors);
  stopAgent();
  return 0;
}
