// A query function called over the backend link, end to end: the fake backend of the tests (in
// this process) sends the call over loopback WebSocket, the agent runs it on the PostgreSQL test
// server and answers with the rows as JSON. In the same run, in alternating blocks, a plain libpq
// loop runs the same query on one open connection and writes the same rows as JSON with a minimal
// writer: that is the floor the agent is measured against.
//
// The agent logs as it does in production (six lines a call), to a file (--log=PATH, default
// /tmp/call_path_benchmark.log). --heap-defaults leaves glibc's heap settings as they are (the
// agent tunes them at start-up; compare both). --in-flight-only runs the echo floor and the
// 64-in-flight rounds alone (quick A/B runs of the link's concurrency). --profile=echo or
// --profile=1 runs 20,000 calls of that case, one in flight, and nothing else (for perf and strace:
// the calls/s, CPU and context switches per call are printed); --profile=1000 runs 2,000 calls of
// 1,000 rows, --profile=plain1000 the plain loop's 2,000 calls of the same rows.
//
// Cases: 1 row (p50/p99, one call in flight), 1,000 and 10,000 rows of 10 columns (p50), 1-row
// calls/s with 64 in flight against the plain loop run on 10 connections from 10 threads (the
// pool's size), CPU per call, and resident memory after 100,000 and 200,000 calls. The CPU the
// PostgreSQL server spends per call (read from /proc: the test server runs on this machine) is
// shown beside this process's, so the agent's share and the server's can be told apart.
//
// The floor of the link itself comes first: a registered function that touches no database and
// answers with its arguments ("echo"), one call in flight (p50/p99) and 64 in flight (calls/s).
// What the query cases take beyond it is the database's share and the driver's.
//
//   scripts/test-services.sh start build-rel/svc.env; set -a; . build-rel/svc.env; set +a
//   ninja -C build-rel call_path_benchmark && build-rel/bench/call_path_benchmark
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/link_bench_setup.hpp"
#include "bench/pg_bench_table.hpp"
#include "connector/core/backend_link.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/runtime.hpp"
#include "connector/datasources/database.hpp"
#include "connector/datasources/query_functions.hpp"
#include "connector/support/allocator.hpp"
#include "connector/support/log.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/process_stats.hpp"

namespace {

using namespace connector;
using Clock = std::chrono::steady_clock;
using bench::Completions;
using bench::ContextSwitches;
using bench::CpuSeconds;

struct Case {
  const char* function;
  bool with_id;  // WHERE id = 5000, else the first `rows` rows
  int rows;
};

const std::string kSelect = std::string("SELECT ") + bench::kColumns + " FROM bench_rows";
const Case kOne{"rows_1", true, 1};
const Case kThousand{"rows_1000", false, 1'000};
const Case kTenThousand{"rows_10000", false, 10'000};
const Case kEcho{"echo", true, 1};  // no database: the link's own floor

std::string AgentQuery(const Case& c) {
  if (c.with_id) return kSelect + " WHERE id = :id";
  return kSelect + " ORDER BY id LIMIT " + std::to_string(c.rows);
}
std::string PlainQuery(const Case& c) {
  if (c.with_id) return kSelect + " WHERE id = $1";
  return kSelect + " ORDER BY id LIMIT " + std::to_string(c.rows);
}

std::string Request(std::uint64_t id, const Case& c) {
  return R"({"id":")" + std::to_string(id) + R"(","function":")" + c.function + R"(","arguments":{)" +
         (c.with_id ? R"("id":5000)" : "") + R"(},"timestamp":1})";
}

// ---- the plain loop ---------------------------------------------------------------------------

// Rows as a JSON array of objects with sorted keys: numbers and booleans bare, the rest quoted
// with the escapes JSON needs. No UTF-8 checks, no HTML escapes: the least a writer can do.
void AppendQuoted(std::string& out, const char* s, int len) {
  out.push_back('"');
  for (int i = 0; i < len; ++i) {
    const char ch = s[i];
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", ch);
      out.append(esc);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

std::size_t PlainCall(PGconn* c, const std::string& sql, bool with_id, std::string& out) {
  const char* arg = "5000";
  PGresult* r = PQexecParams(c, sql.c_str(), with_id ? 1 : 0, nullptr, with_id ? &arg : nullptr, nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "plain query failed: %s\n", PQresultErrorMessage(r));
    PQclear(r);
    return 0;
  }
  const int rows = PQntuples(r), cols = PQnfields(r);
  std::vector<int> order(static_cast<std::size_t>(cols));
  for (int j = 0; j < cols; ++j) order[static_cast<std::size_t>(j)] = j;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return std::strcmp(PQfname(r, a), PQfname(r, b)) < 0; });
  std::vector<std::string> keys;
  std::vector<int> bare;  // 1: number, 2: boolean, 0: text
  for (int j : order) {
    std::string k;
    AppendQuoted(k, PQfname(r, j), static_cast<int>(std::strlen(PQfname(r, j))));
    keys.push_back(k + ":");
    const Oid t = PQftype(r, j);
    bare.push_back(t == 16 ? 2 : (t == 20 || t == 21 || t == 23 || t == 700 || t == 701 || t == 1700) ? 1 : 0);
  }
  out.clear();
  out.push_back('[');
  for (int i = 0; i < rows; ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('{');
    for (int n = 0; n < cols; ++n) {
      const int j = order[static_cast<std::size_t>(n)];
      if (n != 0) out.push_back(',');
      out.append(keys[static_cast<std::size_t>(n)]);
      if (PQgetisnull(r, i, j)) {
        out.append("null");
      } else if (bare[static_cast<std::size_t>(n)] == 1) {
        out.append(PQgetvalue(r, i, j), static_cast<std::size_t>(PQgetlength(r, i, j)));
      } else if (bare[static_cast<std::size_t>(n)] == 2) {
        out.append(PQgetvalue(r, i, j)[0] == 't' ? "true" : "false");
      } else {
        AppendQuoted(out, PQgetvalue(r, i, j), PQgetlength(r, i, j));
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  PQclear(r);
  return static_cast<std::size_t>(rows);
}

// ---- the server's CPU --------------------------------------------------------------------------

// User and system CPU seconds of process `pid`, with those of its children
// that have ended and been waited for when `ended_children`; 0 when it cannot be read.
// The fields of /proc/PID/stat after the process's name (from its state on); empty when unreadable.
std::istringstream StatFields(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto name_end = line.rfind(')');
  return std::istringstream(name_end == std::string::npos ? std::string() : line.substr(name_end + 1));
}

double ProcCpuSeconds(int pid, bool ended_children) {
  std::istringstream fields = StatFields(pid);
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  const double ticks = utime + stime + (ended_children ? cutime + cstime : 0);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds the PostgreSQL server has used so far: its postmaster, the backends that have ended
// and those running. `postmaster` is 0 when the server is not on this machine (then 0).
double ServerCpuSeconds(int postmaster) {
  if (postmaster <= 0) return 0;
  double total = ProcCpuSeconds(postmaster, true);
  std::ifstream children("/proc/" + std::to_string(postmaster) + "/task/" + std::to_string(postmaster) + "/children");
  for (int pid = 0; children >> pid;) total += ProcCpuSeconds(pid, false);
  return total;
}

// The postmaster of the backend serving `c`, or 0 when that backend is not a process here.
int PostmasterOf(PGconn* c) {
  std::istringstream fields = StatFields(PQbackendPID(c));
  std::string state;
  int parent = 0;
  fields >> state >> parent;
  return parent;
}

// ---- the agent's side --------------------------------------------------------------------------

struct Side {
  std::vector<double> micros;
  double cpu = 0;  // seconds
  double server = 0;  // seconds of the PostgreSQL server's CPU
  std::uint64_t switches = 0;  // context switches of the process
  std::size_t calls = 0;
  double P(double p) {
    std::sort(micros.begin(), micros.end());
    return micros.empty() ? 0 : micros[static_cast<std::size_t>(p * static_cast<double>(micros.size() - 1))];
  }
  double CpuMicrosPerCall() const { return calls == 0 ? 0 : cpu * 1e6 / static_cast<double>(calls); }
  double ServerMicrosPerCall() const { return calls == 0 ? 0 : server * 1e6 / static_cast<double>(calls); }
  double SwitchesPerCall() const { return calls == 0 ? 0 : static_cast<double>(switches) / static_cast<double>(calls); }
};

}  // namespace

int main(int argc, char** argv) {
  bool heap_defaults = false, in_flight_only = false;
  std::string profile;
  std::string log_path = "/tmp/call_path_benchmark.log";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--heap-defaults") heap_defaults = true;
    else if (a == "--in-flight-only") in_flight_only = true;
    else if (a.rfind("--log=", 0) == 0) log_path = a.substr(6);
    else if (a == "--profile=echo" || a == "--profile=1" || a == "--profile=1000" || a == "--profile=plain1000")
      profile = a.substr(10);
    else {
      std::fprintf(stderr, "usage: %s [--heap-defaults] [--in-flight-only] [--profile=echo|1|1000|plain1000] [--log=PATH]\n", argv[0]);
      return 2;
    }
  }
  if (!heap_defaults) TuneAllocatorForServing();

  const auto table = bench::MakePgBenchTable();
  if (!table.ok) {
    std::fprintf(stderr, "%s\n", table.error.c_str());
    return 1;
  }
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (log_fd < 0 || ::dup2(log_fd, STDERR_FILENO) < 0) {
    std::fprintf(stdout, "cannot open %s\n", log_path.c_str());
    return 1;
  }
  ::close(log_fd);
  log::SetStderrEnabled(true);

  (void)core::addDataSource(table.ds);
  for (const Case* c : {&kOne, &kThousand, &kTenThousand}) {
    core::QueryFunction fn;
    fn.ID = std::string("fn-") + c->function;
    fn.Name = c->function;
    fn.DataSourceID = "bench";
    fn.Query = AgentQuery(*c);
    fn.Active = true;
    datasources::registerDynamicFunctionLocal(fn);
  }

  core::registrarFuncao(kEcho.function, [](const boost::json::object& args) -> Result<boost::json::object> {
    return args;
  });

  testing::FakeBackend backend({.record_ws_messages = false, .io_threads = 1});
  Completions completions;
  std::atomic<std::uint64_t> next_id{0}, to_send{0};
  std::atomic<bool> refill{false};
  std::atomic<const Case*> refill_case{&kOne};
  std::atomic<std::uint64_t> failures{0};
  backend.WsOnMessage([&](const std::string& msg) {
    if (msg.find("\"success\":true") == std::string::npos && failures.fetch_add(1) < 3)
      std::fprintf(stdout, "unexpected: %.300s\n", msg.c_str());
    completions.Add();
    if (refill.load() && to_send.load() > 0 && to_send.fetch_sub(1) > 0)
      backend.WsSend(Request(next_id++, *refill_case.load()));
  });
  if (!bench::ConnectAgentTo(backend)) return 1;

  PGconn* plain = PQconnectdb(table.conninfo.c_str());
  if (PQstatus(plain) != CONNECTION_OK) {
    std::fprintf(stdout, "plain connection: %s\n", PQerrorMessage(plain));
    return 1;
  }
  const int postmaster = PostmasterOf(plain);
  std::string plain_out;
  std::uint64_t sent = 0;
  auto agent_call = [&](const Case& c) {
    backend.WsSend(Request(next_id++, c));
    return completions.WaitFor(++sent);
  };

  // Warm-up of both sides.
  for (int i = 0; i < 500; ++i) {
    if (!agent_call(kOne)) return 1;
    PlainCall(plain, PlainQuery(kOne), true, plain_out);
  }
  for (int i = 0; i < 5; ++i) {
    if (!agent_call(kTenThousand)) return 1;
    PlainCall(plain, PlainQuery(kTenThousand), false, plain_out);
  }

  if (!profile.empty()) {
    const bool plain_side = profile == "plain1000";
    const Case& c = profile == "echo" ? kEcho : (profile == "1" ? kOne : kThousand);
    const int calls = c.rows == 1 ? 20'000 : 2'000;
    const std::string plain_sql = PlainQuery(c);
    auto one_call = [&] {
      if (!plain_side) return agent_call(c);
      PlainCall(plain, plain_sql, c.with_id, plain_out);
      return true;
    };
    for (int i = 0; i < calls / 40; ++i)
      if (!one_call()) return 1;
    const double cpu0 = CpuSeconds(), server0 = ServerCpuSeconds(postmaster);
    const std::uint64_t cs0 = ContextSwitches();
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
      if (!one_call()) return 1;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%s%s, one in flight: %.1f us per call, CPU per call %.1f us (PostgreSQL server %.1f us), %.2f "
                "context switches per call\n",
                plain_side ? "plain " : "", c.function, secs * 1e6 / calls, (CpuSeconds() - cpu0) * 1e6 / calls,
                (ServerCpuSeconds(postmaster) - server0) * 1e6 / calls, static_cast<double>(ContextSwitches() - cs0) / calls);
    PQfinish(plain);
    log::Flush();
    core::resetLinkForTests();
    datasources::DropAllCachedDrivers();
    return 0;
  }

  std::printf("call path: query function over the link vs plain libpq + minimal JSON writer "
              "(PostgreSQL on loopback, logging to %s, heap %s)\n",
              log_path.c_str(), heap_defaults ? "glibc defaults" : "tuned at start-up");

  // Calls with `in_flight` outstanding (each answer sends the next) until `calls` have come back:
  // calls/s and CPU per call (microseconds).
  auto run_in_flight = [&](const Case& c, std::uint64_t calls, int in_flight, double& rate, double& cpu,
                           double& switches) {
    refill_case.store(&c);
    const std::uint64_t cs0 = ContextSwitches();
    to_send.store(calls - static_cast<std::uint64_t>(in_flight));
    refill.store(true);
    const auto t0 = Clock::now();
    const double cpu0 = CpuSeconds();
    for (int i = 0; i < in_flight; ++i) backend.WsSend(Request(next_id++, c));
    sent += calls;
    const bool ok = completions.WaitFor(sent, std::chrono::seconds(300));
    refill.store(false);
    rate = static_cast<double>(calls) / std::chrono::duration<double>(Clock::now() - t0).count();
    cpu = (CpuSeconds() - cpu0) * 1e6 / static_cast<double>(calls);
    switches = static_cast<double>(ContextSwitches() - cs0) / static_cast<double>(calls);
    return ok;
  };

  // The floor: the link and the fake backend with a function that does nothing.
  {
    for (int i = 0; i < 500; ++i)
      if (!agent_call(kEcho)) return 1;
    Side echo;
    const double cpu0 = CpuSeconds();
    const std::uint64_t cs0 = ContextSwitches();
    for (int i = 0; i < 5'000; ++i) {
      const auto t0 = Clock::now();
      if (!agent_call(kEcho)) {
        std::fprintf(stdout, "an echo call got no answer\n");
        return 1;
      }
      echo.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    echo.cpu = CpuSeconds() - cpu0;
    echo.calls = 5'000;
    const double echo_switches = static_cast<double>(ContextSwitches() - cs0) / 5'000.0;
    double rate = 0, cpu = 0, switches = 0;
    if (!run_in_flight(kEcho, 50'000, 64, rate, cpu, switches)) {
      std::fprintf(stdout, "the echo round did not finish\n");
      return 1;
    }
    std::printf("   echo (no database): p50 %8.1f us p99 %8.1f us, CPU per call %.1f us, %.1f context switches per "
                "call | 64 in flight %.0f calls/s, CPU per call %.1f us, %.1f context switches per call\n",
                echo.P(0.5), echo.P(0.99), echo.CpuMicrosPerCall(), echo_switches, rate, cpu, switches);
  }

  // Latency, one call in flight, alternating blocks of agent and plain calls.
  if (!in_flight_only) {
    for (const auto& [c, block, rounds] : {std::tuple{&kOne, 500, 10}, std::tuple{&kThousand, 20, 10},
                                           std::tuple{&kTenThousand, 4, 10}}) {
      Side agent, plain_side;
      const std::string sql = PlainQuery(*c);
      for (int round = 0; round < rounds; ++round) {
        double cpu0 = CpuSeconds(), server0 = ServerCpuSeconds(postmaster);
        std::uint64_t cs0 = ContextSwitches();
        for (int i = 0; i < block; ++i) {
          const auto t0 = Clock::now();
          if (!agent_call(*c)) {
            std::fprintf(stdout, "a call got no answer\n");
            return 1;
          }
          agent.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        agent.cpu += CpuSeconds() - cpu0;
        agent.server += ServerCpuSeconds(postmaster) - server0;
        agent.switches += ContextSwitches() - cs0;
        agent.calls += static_cast<std::size_t>(block);
        cpu0 = CpuSeconds();
        server0 = ServerCpuSeconds(postmaster);
        cs0 = ContextSwitches();
        for (int i = 0; i < block; ++i) {
          const auto t0 = Clock::now();
          PlainCall(plain, sql, c->with_id, plain_out);
          plain_side.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        plain_side.cpu += CpuSeconds() - cpu0;
        plain_side.server += ServerCpuSeconds(postmaster) - server0;
        plain_side.switches += ContextSwitches() - cs0;
        plain_side.calls += static_cast<std::size_t>(block);
      }
      const double a50 = agent.P(0.5), p50 = plain_side.P(0.5);
      std::printf("  %5d rows: agent p50 %8.1f us p99 %8.1f us | plain p50 %8.1f us p99 %8.1f us | p50 ratio %.2fx\n",
                  c->rows, a50, agent.P(0.99), p50, plain_side.P(0.99), a50 / p50);
      std::printf("             CPU per call: agent (with the fake backend) %.1f us, plain %.1f us, ratio %.2fx; "
                  "context switches per call: agent %.1f, plain %.1f\n",
                  agent.CpuMicrosPerCall(), plain_side.CpuMicrosPerCall(),
                  agent.CpuMicrosPerCall() / plain_side.CpuMicrosPerCall(), agent.SwitchesPerCall(),
                  plain_side.SwitchesPerCall());
      std::printf("             PostgreSQL server CPU per call: agent's calls %.1f us, plain %.1f us\n",
                  agent.ServerMicrosPerCall(), plain_side.ServerMicrosPerCall());
    }
  }
  PQfinish(plain);
  datasources::DropAllCachedDrivers();  // the throughput rounds start from an empty pool too

  // Throughput: the plain loop on 10 connections from 10 threads, then the agent with 64 calls in
  // flight, 100,000 calls each (the agent twice, to see whether memory keeps growing).
  constexpr std::uint64_t kCalls = 100'000;
  constexpr int kThreads = 10, kInFlight = 64;
  double plain_rate = 0, plain_cpu = 0, plain_server = 0;
  {
    std::atomic<std::int64_t> left{static_cast<std::int64_t>(kCalls)};
    const auto t0 = Clock::now();
    const double cpu0 = CpuSeconds(), server0 = ServerCpuSeconds(postmaster);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        PGconn* c = PQconnectdb(table.conninfo.c_str());
        std::string out;
        const std::string sql = PlainQuery(kOne);
        while (left.fetch_sub(1) > 0) PlainCall(c, sql, true, out);
        PQfinish(c);
      });
    for (auto& th : threads) th.join();
    plain_rate = static_cast<double>(kCalls) / std::chrono::duration<double>(Clock::now() - t0).count();
    plain_cpu = (CpuSeconds() - cpu0) * 1e6 / static_cast<double>(kCalls);
    plain_server = (ServerCpuSeconds(postmaster) - server0) * 1e6 / static_cast<double>(kCalls);
  }
  const long rss_before = testing::ResidentKb();
  double rate[2] = {0, 0}, cpu[2] = {0, 0}, switches[2] = {0, 0}, server[2] = {0, 0};
  long rss[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    const double server0 = ServerCpuSeconds(postmaster);
    if (!run_in_flight(kOne, kCalls, kInFlight, rate[round], cpu[round], switches[round])) {
      std::fprintf(stdout, "throughput round %d did not finish\n", round);
      return 1;
    }
    server[round] = (ServerCpuSeconds(postmaster) - server0) * 1e6 / static_cast<double>(kCalls);
    rss[round] = testing::ResidentKb();
  }
  std::printf("  1-row calls/s: agent with %d in flight %.0f (second round %.0f) | plain, %d threads %.0f | "
              "ratio %.2fx\n",
              kInFlight, rate[0], rate[1], kThreads, plain_rate, rate[0] / plain_rate);
  std::printf("             CPU per call: agent (with the fake backend) %.1f us, %.1f us; plain %.1f us; context "
              "switches per call: agent %.1f, %.1f\n",
              cpu[0], cpu[1], plain_cpu, switches[0], switches[1]);
  std::printf("             PostgreSQL server CPU per call: agent's calls %.1f us, %.1f us; plain %.1f us\n", server[0],
              server[1], plain_server);
  std::printf("  VmRSS before the rounds %ld kB, after 100,000 calls %ld kB, after 200,000 calls %ld kB\n", rss_before,
              rss[0], rss[1]);
  if (failures.load() != 0) std::printf("  %llu calls failed\n", static_cast<unsigned long long>(failures.load()));
  log::Flush();
  core::resetLinkForTests();
  datasources::DropAllCachedDrivers();
  return failures.load() == 0 ? 0 : 1;
}
