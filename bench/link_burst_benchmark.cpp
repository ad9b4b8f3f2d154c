// Bursts of requests over the backend link on loopback, against the fake backend in the same
// process: the backend writes N requests at once and reads the answers as they come. For each
// burst it reports how many were answered and how many answers were dropped, how long the burst
// took, and the peak of the process's threads, of the link's request workers and of open
// descriptors while it ran. Cases: a function that answers at once, and one that holds its worker
// for 2 ms (a database round trip), each with bursts of 1,000, 3,000 and 20,000 requests; and a
// 20,000-request burst while the backend stops reading for a second at its start.
// Logging to standard error is turned off (observers still run).
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONNECTOR_BENCH=ON
//   ninja -C build-rel link_burst_benchmark && build-rel/bench/link_burst_benchmark
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "bench/link_bench_setup.hpp"
#include "connector/core/backend_link.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/support/log.hpp"
#include "connector/support/tasks.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/process_stats.hpp"

namespace {

using namespace connector;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;

// Answers as the fake receives them: successes, failures, and a wake-up at the target.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t ok = 0, failed = 0, target = 0;
  void Add(bool success) {
    bool wake;
    {
      std::lock_guard lock(mu);
      ++(success ? ok : failed);
      wake = target != 0 && ok + failed >= target;
    }
    if (wake) cv.notify_all();
  }
  // True when `n` answers in all arrived before `limit` ran out.
  bool WaitFor(std::uint64_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    target = n;
    const bool done = cv.wait_for(lock, limit, [&] { return ok + failed >= n; });
    target = 0;
    return done;
  }
};

// Samples the peaks of threads, request workers and descriptors until stopped.
class PeakSampler {
 public:
  PeakSampler()
      : thread_([this] {
          while (!stop_.load()) {
            threads_ = std::max(threads_.load(), testing::ProcessThreads());
            workers_ = std::max(workers_.load(), core::linkRequestThreads());
            fds_ = std::max(fds_.load(), testing::OpenDescriptors());
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~PeakSampler() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::size_t threads() const { return threads_; }
  std::size_t workers() const { return workers_; }
  std::size_t fds() const { return fds_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> threads_{0}, workers_{0}, fds_{0};
  std::thread thread_;
};

struct Burst {
  const char* function;
  int requests;
  std::chrono::milliseconds pause_reading{0};  // the backend stops reading this long at the start
};

}  // namespace

int main() {
  log::SetStderrEnabled(false);
  std::atomic<std::uint64_t> drops{0};
  log::AddObserver([&](std::string_view line) {
    if (line.find("Timeout sending response") != std::string_view::npos) ++drops;
  });

  testing::FakeBackend backend({.record_ws_messages = false, .io_threads = 1});
  core::registrarFuncao("instant", [](const bj::object&) -> Result<bj::object> { return bj::object{{"ok", true}}; });
  core::registrarFuncao("round_trip_2ms", [](const bj::object&) -> Result<bj::object> {
    std::this_thread::sleep_for(2ms);  // stands for a database's answer
    return bj::object{{"ok", true}};
  });

  Answers answers;
  backend.WsOnMessage([&](const std::string& msg) { answers.Add(msg.find("\"success\":true") != std::string::npos); });

  if (!bench::ConnectAgentTo(backend)) return 1;
  const std::size_t threads_idle = testing::ProcessThreads();
  const std::size_t fds_idle = testing::OpenDescriptors();
  const long rss_idle = testing::ResidentKb();

  const Burst bursts[] = {
      {"instant", 1'000},        {"instant", 3'000},        {"instant", 20'000},
      {"round_trip_2ms", 1'000}, {"round_trip_2ms", 3'000}, {"round_trip_2ms", 20'000},
      {"instant", 20'000, 1'000ms},
  };

  std::printf("backend link bursts (loopback, in-process fake backend, stderr logging off)\n");
  std::printf("idle: %zu threads, %zu descriptors, VmRSS %ld kB\n", threads_idle, fds_idle, rss_idle);
  std::printf("%-15s %7s %6s %9s %7s %6s %8s %12s %8s %8s %10s\n", "function", "burst", "pause", "answered",
              "failed", "drops", "wall ms", "answers/s", "threads", "workers", "descriptors");
  std::uint64_t expected = 0;
  std::uint64_t next_id = 0;
  bool all_answered = true;
  for (const Burst& b : bursts) {
    const std::uint64_t drops_before = drops.load();
    std::uint64_t ok_before, failed_before;
    {
      std::lock_guard lock(answers.mu);
      ok_before = answers.ok;
      failed_before = answers.failed;
    }
    PeakSampler peaks;
    if (b.pause_reading.count() > 0) backend.WsPauseReading(true);
    const auto start = Clock::now();
    for (int i = 0; i < b.requests; ++i) {
      backend.WsSend(R"({"id":"r)" + std::to_string(next_id++) + R"(","function":")" + b.function +
                     R"(","arguments":{},"timestamp":1})");
    }
    if (b.pause_reading.count() > 0) {
      std::this_thread::sleep_until(start + b.pause_reading);
      backend.WsPauseReading(false);
    }
    expected += static_cast<std::uint64_t>(b.requests);
    const bool done = answers.WaitFor(expected, 120s);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    peaks.Stop();
    std::uint64_t ok, failed;
    {
      std::lock_guard lock(answers.mu);
      ok = answers.ok - ok_before;
      failed = answers.failed - failed_before;
    }
    const std::uint64_t dropped = drops.load() - drops_before;
    if (!done || ok != static_cast<std::uint64_t>(b.requests)) all_answered = false;
    std::printf("%-15s %7d %5lldms %9llu %7llu %6llu %8.0f %12.0f %8zu %8zu %10zu\n", b.function, b.requests,
                static_cast<long long>(b.pause_reading.count()), static_cast<unsigned long long>(ok),
                static_cast<unsigned long long>(failed), static_cast<unsigned long long>(dropped), secs * 1e3,
                static_cast<double>(ok + failed) / secs, peaks.threads(), peaks.workers(), peaks.fds());
    if (!done) {
      // Answers that never came are lost for good; later bursts would count them.
      std::printf("  (burst not fully answered within 120 s)\n");
      expected = ok_before + failed_before + ok + failed;
    }
  }
  std::printf("VmRSS after the bursts: %ld kB; link request workers now %zu, task threads %zu\n", testing::ResidentKb(),
              core::linkRequestThreads(), TaskThreadCount());
  std::printf("%s\n", all_answered ? "every request answered with success" : "SOME REQUESTS WERE NOT ANSWERED");
  core::resetLinkForTests();
  return all_answered ? 0 : 1;
}
