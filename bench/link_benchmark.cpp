// Round trips of a demonstration function over the backend link on loopback, against the fake
// backend in the same process: latency with one call in flight, calls per second with 64 in
// flight, and the process's resident memory before and after 100,000 calls.
// Logging to standard error is turned off (every call logs four lines; observers still run).
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONNECTOR_BENCH=ON
//   ninja -C build-rel link_benchmark && build-rel/bench/link_benchmark
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench/link_bench_setup.hpp"
#include "connector/core/backend_link.hpp"
#include "connector/support/log.hpp"
#include "connector/support/tasks.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/process_stats.hpp"

namespace {

using namespace connector;
using Clock = std::chrono::steady_clock;
using bench::Completions;
using bench::CpuSeconds;

std::string Request(std::uint64_t i) {
  return R"({"id":")" + std::to_string(i) + R"(","function":"get_daily_sales","arguments":{},"timestamp":1})";
}

}  // namespace

int main() {
  log::SetStderrEnabled(false);
  testing::FakeBackend backend({.record_ws_messages = false, .io_threads = 1});

  Completions completions;
  std::atomic<std::uint64_t> next_id{0}, to_send{0};
  std::atomic<bool> refill{false};
  backend.WsOnMessage([&](const std::string& msg) {
    if (msg.find("\"success\":true") == std::string::npos) std::fprintf(stderr, "unexpected: %s\n", msg.c_str());
    completions.Add();
    // With several calls in flight, each answer sends the next call from the fake's io thread.
    if (refill.load() && to_send.load() > 0 && to_send.fetch_sub(1) > 0) backend.WsSend(Request(next_id++));
  });

  if (!bench::ConnectAgentTo(backend)) return 1;

  // Warm-up: threads of the task pool, allocator, connection.
  std::uint64_t sent = 0;
  for (int i = 0; i < 2'000; ++i) {
    backend.WsSend(Request(next_id++));
    completions.WaitFor(++sent);
  }
  const long rss_idle = testing::ResidentKb();

  // Latency, one call in flight.
  constexpr int kSequential = 20'000;
  std::vector<double> micros;
  micros.reserve(kSequential);
  for (int i = 0; i < kSequential; ++i) {
    const auto start = Clock::now();
    backend.WsSend(Request(next_id++));
    if (!completions.WaitFor(++sent)) {
      std::fprintf(stderr, "a call got no answer\n");
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[static_cast<std::size_t>(p * (micros.size() - 1))]; };

  // Throughput, 64 in flight, 100,000 calls (twice, to see whether memory keeps growing).
  constexpr std::uint64_t kCalls = 100'000;
  constexpr int kInFlight = 64;
  double calls_per_s[2] = {0, 0};
  double cpu_us_per_call[2] = {0, 0};
  long rss_after[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    to_send.store(kCalls - kInFlight);
    refill.store(true);
    const auto start = Clock::now();
    const double cpu_start = CpuSeconds();
    for (int i = 0; i < kInFlight; ++i) backend.WsSend(Request(next_id++));
    sent += kCalls;
    if (!completions.WaitFor(sent, std::chrono::seconds(120))) {
      std::fprintf(stderr, "throughput round %d did not finish\n", round);
      return 1;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    refill.store(false);
    calls_per_s[round] = static_cast<double>(kCalls) / secs;
    cpu_us_per_call[round] = (CpuSeconds() - cpu_start) * 1e6 / static_cast<double>(kCalls);
    rss_after[round] = testing::ResidentKb();
  }

  std::printf("backend link round trips (get_daily_sales, loopback, stderr logging off)\n");
  std::printf("  1 in flight, %d calls: p50 %.1f us, p99 %.1f us, max %.1f us\n", kSequential, pct(0.50),
              pct(0.99), micros.back());
  std::printf("  %d in flight, %llu calls: %.0f calls/s (second round %.0f calls/s)\n", kInFlight,
              static_cast<unsigned long long>(kCalls), calls_per_s[0], calls_per_s[1]);
  std::printf("  process CPU time per call (agent and fake together): %.1f us, %.1f us\n", cpu_us_per_call[0],
              cpu_us_per_call[1]);
  std::printf("  VmRSS idle %ld kB, after 100,000 calls %ld kB, after 200,000 calls %ld kB\n", rss_idle, rss_after[0],
              rss_after[1]);
  std::printf("  threads now: %zu link request workers, %zu task threads\n", core::linkRequestThreads(),
              TaskThreadCount());
  core::resetLinkForTests();
  return 0;
}
