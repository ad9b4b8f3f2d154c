#include "connector/support/log.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace connector::log {
namespace {

struct State {
  std::mutex write_mu;  // one write(2) at a time keeps lines whole
  std::atomic<bool> to_stderr{true};
  std::atomic<bool> has_observers{false};
  std::shared_mutex obs_mu;
  std::map<int, Observer> observers;  // guarded by obs_mu
  int next_id = 1;                     // guarded by obs_mu
  // Cached prefix for the current second, guarded by write_mu.
  std::time_t cached_sec = -1;
  char prefix[32] = {};
  std::size_t prefix_len = 0;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

void Line(std::string_view text) {
  State& s = state();
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (s.has_observers.load(std::memory_order_acquire)) {
    std::shared_lock lock(s.obs_mu);
    for (auto& [id, o] : s.observers) o(text);
  }
  if (!s.to_stderr.load(std::memory_order_relaxed)) return;

  std::string line;
  line.reserve(text.size() + 21);
  {
    std::lock_guard lock(s.write_mu);
    std::time_t now = std::time(nullptr);
    if (now != s.cached_sec) {
      std::tm tm{};
      localtime_r(&now, &tm);
      s.prefix_len = std::strftime(s.prefix, sizeof s.prefix, "%Y/%m/%d %H:%M:%S ", &tm);
      s.cached_sec = now;
    }
    line.append(s.prefix, s.prefix_len);
    line.append(text);
    line.push_back('\n');
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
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
