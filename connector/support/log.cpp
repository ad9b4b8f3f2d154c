#include "connector/support/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace connector::log {
namespace {

// Lines are appended to a buffer under a short lock and written by one writer thread, so a
// logging thread never waits for write(2) and many lines leave in one system call. Only the line
// that finds the buffer empty wakes the writer; the writer then gathers what follows for a few
// milliseconds (less once a good amount is waiting) and writes it all at once, so a busy process
// pays one wake-up and one write per few milliseconds rather than per line, and every line is out
// within kGather of being logged. Flush() writes what is left (the agent calls it before it exits).
// When standard error does not take lines as fast as they come, loggers wait for room rather than
// dropping lines.
constexpr std::size_t kBufferCap = 8u << 20;
constexpr std::size_t kWriteNow = 64u << 10;  // this much waiting ends the gathering at once
constexpr auto kGather = std::chrono::milliseconds(3);

struct State {
  std::atomic<bool> to_stderr{true};
  std::atomic<bool> has_observers{false};
  std::shared_mutex obs_mu;
  std::map<int, Observer> observers;  // guarded by obs_mu
  int next_id = 1;                     // guarded by obs_mu

  std::mutex mu;
  std::condition_variable wake;     // the writer: lines are waiting
  std::condition_variable drained;  // loggers and Flush: the writer took the buffer or wrote it
  std::string pending;              // guarded by mu
  bool writing = false;             // guarded by mu: the writer holds a taken buffer
  bool writer_started = false;      // guarded by mu
  int flushers = 0;                 // guarded by mu: Flush calls under way; the writer waits
  // Cached prefix for the current second, guarded by mu.
  std::time_t cached_sec = -1;
  char prefix[32] = {};
  std::size_t prefix_len = 0;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

void WriteAll(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void WriterLoop() {
  State& s = state();
  std::string batch;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.wake.wait(lock, [&] { return !s.pending.empty() && s.flushers == 0; });
    s.wake.wait_until(lock, std::chrono::steady_clock::now() + kGather,
                      [&] { return s.pending.size() >= kWriteNow || s.flushers > 0; });
    if (s.pending.empty() || s.flushers > 0) continue;  // a Flush wrote them or is about to
    batch.swap(s.pending);
    s.writing = true;
    s.drained.notify_all();
    lock.unlock();
    WriteAll(batch);
    batch.clear();
    if (batch.capacity() > kBufferCap) batch.shrink_to_fit();
    lock.lock();
    s.writing = false;
    s.drained.notify_all();
  }
}

void FlushAtExit() { Flush(); }

}  // namespace

bool Enabled() {
  State& s = state();
  return s.to_stderr.load(std::memory_order_relaxed) || s.has_observers.load(std::memory_order_acquire);
}

void Line(std::string_view text) {
  State& s = state();
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (s.has_observers.load(std::memory_order_acquire)) {
    std::shared_lock lock(s.obs_mu);
    for (auto& [id, o] : s.observers) o(text);
  }
  if (!s.to_stderr.load(std::memory_order_relaxed)) return;

  std::unique_lock lock(s.mu);
  if (!s.writer_started) {
    s.writer_started = true;
    std::thread(WriterLoop).detach();
    std::atexit(FlushAtExit);
  }
  if (s.pending.size() >= kBufferCap) {
    s.drained.wait(lock, [&] { return s.pending.size() < kBufferCap; });
  }
  std::time_t now = std::time(nullptr);
  if (now != s.cached_sec) {
    std::tm tm{};
    localtime_r(&now, &tm);
    s.prefix_len = std::strftime(s.prefix, sizeof s.prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    s.cached_sec = now;
  }
  const std::size_t before = s.pending.size();
  s.pending.append(s.prefix, s.prefix_len);
  s.pending.append(text);
  s.pending.push_back('\n');
  if (before == 0 || (before < kWriteNow && s.pending.size() >= kWriteNow)) s.wake.notify_one();
}

void Flush() {
  State& s = state();
  std::unique_lock lock(s.mu);
  // The writer finishes the batch it holds and takes no other; what is pending then is written
  // here, under the lock, so no line overtakes an earlier one.
  ++s.flushers;
  s.drained.wait(lock, [&] { return !s.writing; });
  if (!s.pending.empty()) {
    WriteAll(s.pending);
    s.pending.clear();
    s.drained.notify_all();
  }
  --s.flushers;
}

int AddObserver(Observer o) {
  State& s = state();
  std::unique_lock lock(s.obs_mu);
  int id = s.next_id++;
  s.observers.emplace(id, std::move(o));
  s.has_observers.store(true, std::memory_order_release);
  return id;
}

void RemoveObserver(int id) {
  State& s = state();
  std::unique_lock lock(s.obs_mu);
  s.observers.erase(id);
  s.has_observers.store(!s.observers.empty(), std::memory_order_release);
}

void SetStderrEnabled(bool on) { state().to_stderr.store(on); }

}  // namespace connector::log
