// Script runs: latency (p50, p99) and throughput of a trivial run and of a run with five host
// calls (four library functions and one query on the loopback PostgreSQL test server), one at a
// time and eight in parallel, for JavaScript (in the agent) and for Go and Starlark (in the
// script worker processes, with a warm pool); the agent's resident memory after 10,000 JavaScript
// runs against after 100; and for the worker languages the peak resident memory of the agent and
// of all its workers together while eight run in parallel. A plain program (percentiles and
// memory are not Google Benchmark's figures). Beside the trivial JavaScript runs, a baseline hands
// plain CPU work of a run's median time to worker threads and back, to show the tail the machine
// itself adds (on a busy machine, scheduling alone).
//
//   script_benchmark [runs] [language]   runs per case (default 4000); javascript, go, python or
//                                        all (default)
// The query case needs the test services (scripts/test-services.sh); without them it is skipped.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/scripting/script_engine_go.hpp"
#include "connector/scripting/script_engine_javascript.hpp"
#include "connector/scripting/script_engine_python.hpp"
#include "connector/scripting/script_workers.hpp"
#include "connector/support/log.hpp"
#include "connector/support/process_memory.hpp"
#include "tests/support/test_services.hpp"

namespace {

using namespace connector;
using Clock = std::chrono::steady_clock;

double ResidentMiB() { return static_cast<double>(ResidentBytes()) / (1024.0 * 1024.0); }

// Resident memory of the script workers together, in MiB.
double WorkersMiB() {
  std::int64_t total = 0;
  for (pid_t pid : scripting::ScriptHostWorkerPids()) total += ResidentBytes(pid);
  return static_cast<double>(total) / (1024.0 * 1024.0);
}

// Peak resident memory of the agent and of its workers while it lives.
class MemorySampler {
 public:
  MemorySampler()
      : thread_([this] {
          while (!stop_) {
            const double workers = WorkersMiB();
            const double agent = ResidentMiB();
            peak_workers_ = std::max(peak_workers_.load(), workers);
            peak_total_ = std::max(peak_total_.load(), workers + agent);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~MemorySampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double peak_workers() const { return peak_workers_; }
  double peak_total() const { return peak_total_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_workers_{0}, peak_total_{0};
  std::thread thread_;
};

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
  double p50_ms = 0, p99_ms = 0, runs_per_s = 0, cpu_ms_per_run = 0;
  int failures = 0;
  double waited = -1;  // share of runs that found no worker ready, in percent (JavaScript only)
};

Figures Measure(scripting::ScriptEngine& engine, const std::string& code, int runs, int threads) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads));
  std::atomic<int> failures{0};
  // Only the JavaScript engine counts runs that found no worker ready.
  const bool javascript = engine.Language() == "javascript";
  const std::uint64_t waited0 = scripting::GetJavaScriptPoolStats().waited;
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto& mine = lat[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(runs / threads));
      for (int i = 0; i < runs / threads; ++i) {
        const auto t0 = Clock::now();
        auto r = engine.Execute(code, boost::json::object{{"i", i}}, 30);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r.ok()) {
          if (failures++ == 0) std::fprintf(stderr, "run failed: %s\n", r.error().Text().c_str());
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.runs_per_s = static_cast<double>(all.size()) / wall;
  f.cpu_ms_per_run = cpu * 1000 / static_cast<double>(all.size());
  f.failures = failures;
  if (javascript)
    f.waited = 100.0 * static_cast<double>(scripting::GetJavaScriptPoolStats().waited - waited0) /
               static_cast<double>(all.size());
  return f;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The machine's own share of the tail: the least a run on a worker thread costs. Each caller hands
// `cpu_ms` of plain CPU work to a small pool of threads and waits for it, as a script run does
// without the interpreter. On a busy machine its p99 shows what scheduling alone adds.
Figures Baseline(double cpu_ms, int runs, int threads) {
  std::mutex mu;
  std::condition_variable work_cv;
  std::deque<int> queue;  // callers whose work is waiting
  std::vector<char> done(static_cast<std::size_t>(threads), 0);
  std::vector<std::condition_variable> done_cv(static_cast<std::size_t>(threads));
  bool stop = false;
  std::vector<std::thread> workers;
  for (int w = 0; w < threads + 2; ++w) {
    workers.emplace_back([&] {
      std::unique_lock lock(mu);
      for (;;) {
        work_cv.wait(lock, [&] { return stop || !queue.empty(); });
        if (stop) return;
        const int caller = queue.front();
        queue.pop_front();
        lock.unlock();
        const double until = ThreadCpuSeconds() + cpu_ms / 1000;
        volatile std::uint64_t spin = 0;
        while (ThreadCpuSeconds() < until) spin = spin + 1;
        lock.lock();
        done[static_cast<std::size_t>(caller)] = 1;
        done_cv[static_cast<std::size_t>(caller)].notify_one();
      }
    });
  }
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads));
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      const auto me = static_cast<std::size_t>(t);
      for (int i = 0; i < runs / threads; ++i) {
        const auto t0 = Clock::now();
        std::unique_lock lock(mu);
        done[me] = 0;
        queue.push_back(t);
        work_cv.notify_one();
        done_cv[me].wait(lock, [&] { return done[me] != 0; });
        lock.unlock();
        lat[me].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& c : callers) c.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  work_cv.notify_all();
  for (auto& w : workers) w.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.runs_per_s = static_cast<double>(all.size()) / wall;
  f.cpu_ms_per_run = cpu_ms;
  return f;
}

void Print(const char* name, int threads, const Figures& f) {
  std::printf("%-28s %2d thread(s)  p50 %7.3f ms  p99 %7.3f ms  %8.0f runs/s  cpu %6.3f ms/run", name, threads,
              f.p50_ms, f.p99_ms, f.runs_per_s, f.cpu_ms_per_run);
  if (f.waited >= 0) std::printf("  waited for a worker %.2f%%", f.waited);
  std::printf("%s\n", f.failures ? "  (FAILURES)" : "");
}

// Go and Starlark: the same cases in the worker processes, with the memory of all workers.
void MeasureWorkerLanguage(scripting::ScriptEngine& engine, const char* label, const std::string& trivial,
                           const std::string& host_calls, int runs) {
  // A running agent has its warm worker ready.
  engine.WarmUp();
  const auto ready_by = Clock::now() + std::chrono::seconds(10);
  while (scripting::GetScriptHostStats().idle < 1 && Clock::now() < ready_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string name = std::string(label) + " trivial";
  (void)Measure(engine, trivial, 200, 1);
  Print(name.c_str(), 1, Measure(engine, trivial, runs, 1));
  (void)Measure(engine, trivial, 400, 8);  // the pool grows to the load first, as in a running agent
  {
    MemorySampler mem;
    Print(name.c_str(), 8, Measure(engine, trivial, runs, 8));
    mem.Stop();
    std::printf("  peak resident memory at 8 in parallel: workers %.1f MiB, agent plus workers %.1f MiB\n",
                mem.peak_workers(), mem.peak_total());
  }
  if (!host_calls.empty()) {
    const std::string hname = std::string(label) + " 5 host calls";
    (void)Measure(engine, host_calls, 200, 1);
    Print(hname.c_str(), 1, Measure(engine, host_calls, runs, 1));
    MemorySampler mem;
    Print(hname.c_str(), 8, Measure(engine, host_calls, runs, 8));
    mem.Stop();
    std::printf("  peak resident memory at 8 in parallel: workers %.1f MiB, agent plus workers %.1f MiB\n",
                mem.peak_workers(), mem.peak_total());
  }
  const auto stats = scripting::GetScriptHostStats();
  std::printf("  %zu workers (%zu idle), %llu started, %llu runs\n", stats.workers, stats.idle,
              static_cast<unsigned long long>(stats.started), static_cast<unsigned long long>(stats.runs));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 4000;
  const std::string language = argc > 2 ? argv[2] : "all";
  const bool all = language == "all";
  log::SetStderrEnabled(false);

  bool have_pg = false;
  if (auto pg = testing::PgService()) {
    core::DataSource ds;
    ds.ID = "bench";
    ds.Name = "bench";
    ds.Type = "postgres";
    ds.Host = pg->host;
    ds.Port = pg->port;
    ds.Database = pg->dbname;
    ds.Username = pg->user;
    ds.Password = pg->password;
    ds.Active = true;
    (void)core::addDataSource(ds);
    have_pg = true;
  } else {
    std::printf("(no PostgreSQL test server: the host-call cases are skipped)\n");
  }

  if (all || language == "javascript") {
    scripting::JavaScriptEngine engine;
    // The engine starts its warm workers; wait until they are ready, as a running agent would be.
    engine.WarmUp();
    const auto ready_by = Clock::now() + std::chrono::seconds(10);
    while (scripting::GetJavaScriptPoolStats().idle < 2 && Clock::now() < ready_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const std::string trivial = "({ok: GetParam('i')})";
    std::string host_calls;
    if (have_pg)
      host_calls =
          "const r = DBQueryOne('bench', 'SELECT ?::int AS n', GetParam('i'));"
          "({a: to_int('42'), b: upper('abc'), c: round(2.345, 2), d: ParseDate('2024-01-15'), n: r.n})";

    // Memory: after 100 runs, then after 10,000.
    const std::string memory_code = host_calls.empty() ? trivial : host_calls;
    (void)Measure(engine, memory_code, 100, 1);
    const double after_100 = ResidentMiB();
    (void)Measure(engine, memory_code, 9900, 1);
    const double after_10000 = ResidentMiB();
    std::printf("resident memory, one run at a time: %.1f MiB after 100 runs, %.1f MiB after 10,000 (%+.1f MiB)\n",
                after_100, after_10000, after_10000 - after_100);
    (void)Measure(engine, trivial, 200, 1);  // warm-up of the code paths
    const Figures one = Measure(engine, trivial, runs, 1);
    Print("trivial", 1, one);
    Print("baseline: handed-off work", 1, Baseline(one.p50_ms, runs, 1));
    // The pool grows to the load first, as in a running agent under a steady load: until a round
    // starts no worker.
    for (int round = 0; round < 30; ++round) {
      const std::size_t before = scripting::GetJavaScriptPoolStats().workers;
      (void)Measure(engine, trivial, 1000, 8);
      if (scripting::GetJavaScriptPoolStats().workers == before) break;
    }
    const Figures eight = Measure(engine, trivial, runs, 8);
    Print("trivial", 8, eight);
    Print("baseline: handed-off work", 8, Baseline(one.p50_ms, runs, 8));
    if (!host_calls.empty()) {
      (void)Measure(engine, host_calls, 200, 1);
      Print("5 host calls (1 query)", 1, Measure(engine, host_calls, runs, 1));
      Print("5 host calls (1 query)", 8, Measure(engine, host_calls, runs, 8));
    }
    const auto stats = scripting::GetJavaScriptPoolStats();
    std::printf("%zu workers at the end, %llu runs, %llu collections of finished runs' realms\n", stats.workers,
                static_cast<unsigned long long>(stats.runs), static_cast<unsigned long long>(stats.collections));
  }

  if (all || language == "go") {
    scripting::GoScriptEngine engine;
    MeasureWorkerLanguage(engine, "Go", R"(return map[string]interface{}{"ok": GetParam("i")}, nil)",
                          have_pg ? R"(r, err := DBQueryOne("bench", "SELECT ?::int AS n", GetParam("i"))
	if err != nil {
		return nil, err
	}
	return map[string]interface{}{"a": ToInt("42"), "b": Upper("abc"), "c": Round(2.345, 2),
		"d": ParseDate("2024-01-15"), "n": r["n"]}, nil)"
                                  : "",
                          runs);
  }
  if (all || language == "python") {
    scripting::PythonEngine engine;
    MeasureWorkerLanguage(engine, "Starlark", "result = {'ok': GetParam('i')}",
                          have_pg ? "r = DBQueryOne('bench', 'SELECT ?::int AS n', GetParam('i'))\n"
                                    "result = {'a': to_int('42'), 'b': upper('abc'), 'c': round(2.345, 2),"
                                    " 'd': ParseDate('2024-01-15'), 'n': r['n']}"
                                  : "",
                          runs);
  }
  return 0;
}
