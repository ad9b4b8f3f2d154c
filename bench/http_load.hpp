#pragma once
// Load for the benchmarks of the local HTTP server: client threads that each own a share of the
// keep-alive connections and keep one request in flight per connection, with latency percentiles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  std::string in;
  Clock::time_point sent_at;
};

struct ThreadResult {
  std::vector<std::uint32_t> latencies_us;  // of requests finished inside the measured window
  long errors = 0;
};

// Length of the first complete response in `buf`, or 0 when incomplete. -1 when malformed.
inline long completeResponse(const std::string& buf) {
  std::size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t cl = buf.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return -1;
  long len = std::strtol(buf.c_str() + cl + 16, nullptr, 10);
  long total = static_cast<long>(end + 4) + len;
  return static_cast<long>(buf.size()) >= total ? total : 0;
}

// Drives `nconn` keep-alive connections to 127.0.0.1:`port`, each with exactly one `request` in
// flight (like wrk), until `stop_at` or until `budget` requests have been answered. Latencies of
// the answers that arrive from `measure_from` on go to `out`; anything but a 200 counts as an error.
inline void runLoadClient(int port, int nconn, const std::string& request, Clock::time_point measure_from,
                          Clock::time_point stop_at, std::atomic<long>& budget, ThreadResult& out) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<std::size_t>(nconn));
  for (int i = 0; i < nconn; ++i) {
    Conn& c = conns[static_cast<std::size_t>(i)];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ++out.errors;
      continue;
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    c.sent_at = Clock::now();
    if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) ++out.errors;
  }
  std::vector<epoll_event> events(static_cast<std::size_t>(nconn));
  char buf[16384];
  while (Clock::now() < stop_at && budget.load(std::memory_order_relaxed) > 0) {
    int n = epoll_wait(ep, events.data(), nconn, 100);
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[events[static_cast<std::size_t>(k)].data.u32];
      ssize_t got = recv(c.fd, buf, sizeof buf, 0);
      if (got <= 0) {
        ++out.errors;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(got));
      for (;;) {
        long len = completeResponse(c.in);
        if (len < 0) {
          ++out.errors;
          c.in.clear();
          break;
        }
        if (len == 0) break;
        auto now = Clock::now();
        if (c.in.compare(0, 12, "HTTP/1.1 200") != 0) ++out.errors;
        if (now >= measure_from) {
          out.latencies_us.push_back(static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent_at).count()));
        }
        c.in.erase(0, static_cast<std::size_t>(len));
        budget.fetch_sub(1, std::memory_order_relaxed);
        c.sent_at = now;
        if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) ++out.errors;
      }
    }
  }
  for (auto& c : conns) {
    if (c.fd >= 0) close(c.fd);
  }
  close(ep);
}

/// The p-th fraction (0..1) of sorted latencies, in milliseconds.
inline double percentileMs(const std::vector<std::uint32_t>& sorted_us, double p) {
  if (sorted_us.empty()) return 0;
  std::size_t i = std::min(sorted_us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted_us.size())));
  return sorted_us[i] / 1000.0;
}

/// What one load run measured.
struct LoadFigures {
  double seconds = 0;  // the measured span
  std::vector<std::uint32_t> latencies_us;  // sorted
  long errors = 0;
  double rps() const { return seconds > 0 ? static_cast<double>(latencies_us.size()) / seconds : 0; }
  double percentile(double p) const { return percentileMs(latencies_us, p); }
  double maxMs() const { return latencies_us.empty() ? 0.0 : latencies_us.back() / 1000.0; }
};

/// Sends `request` over `connections` keep-alive connections from `client_threads` threads for
/// `warmup` + `seconds` seconds (or `max_requests` answers), measuring the last `seconds`.
inline LoadFigures runLoad(int port, const std::string& request, int connections, int client_threads, double warmup,
                           double seconds, long max_requests = 50'000'000) {
  auto measure_from = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  auto stop_at = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<long> budget{max_requests};
  std::vector<ThreadResult> results(static_cast<std::size_t>(client_threads));
  std::vector<std::thread> threads;
  for (int t = 0; t < client_threads; ++t) {
    int share = connections / client_threads + (t < connections % client_threads ? 1 : 0);
    threads.emplace_back(runLoadClient, port, share, std::cref(request), measure_from, stop_at, std::ref(budget),
                         std::ref(results[static_cast<std::size_t>(t)]));
  }
  for (auto& t : threads) t.join();
  LoadFigures f;
  f.seconds = std::chrono::duration<double>(std::min(Clock::now(), stop_at) - measure_from).count();
  for (auto& r : results) {
    f.latencies_us.insert(f.latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
    f.errors += r.errors;
  }
  std::sort(f.latencies_us.begin(), f.latencies_us.end());
  return f;
}

}  // namespace bench
