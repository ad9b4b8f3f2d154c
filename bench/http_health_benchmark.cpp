// Throughput and latency of the local HTTP server over loopback: GET /health by default, or any
// path, such as a console page (with --session) or a static file.
//
// Starts the agent's local server in this process (its real router, port chosen by the system,
// bound to 127.0.0.1), then drives it from client threads that each own a share of the
// keep-alive connections and keep exactly one request in flight per connection (like wrk).
// Prints requests per second and latency percentiles; the run is bounded in time and count.
//
//   http_health_benchmark [--connections 64] [--client-threads 4] [--seconds 5] [--warmup 1]
//                         [--server-threads 4] [--path /health] [--session 1]
//                         [--header "Accept-Encoding: gzip"] [--agent-allocator 1]
//
// --session 1 signs a console session in (in this process) and sends its cookie, so the console's
// pages can be measured: --path /config --session 1. A static file: --path /static/lib/codemirror/codemirror.min.js
// --agent-allocator 0 leaves the C library's allocator at its defaults (the agent tunes it at start).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connector/agent/feature_wiring.hpp"
#include "connector/console/http_server.hpp"
#include "connector/console/sessions.hpp"
#include "connector/core/config.hpp"
#include "connector/core/startup_hooks.hpp"
#include "connector/support/allocator.hpp"
#include "connector/support/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int connections = 64;
  int client_threads = 4;
  double seconds = 5;
  double warmup = 1;
  int server_threads = 4;
  std::string path = "/health";
  bool session = false;
  bool agent_allocator = true;  // the allocator settings the agent takes at start
  std::string extra_headers;  // "Name: value\r\n" lines
  long max_requests = 50'000'000;  // hard bound on the whole run
};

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
long completeResponse(const std::string& buf) {
  std::size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t cl = buf.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return -1;
  long len = std::strtol(buf.c_str() + cl + 16, nullptr, 10);
  long total = static_cast<long>(end + 4) + len;
  return static_cast<long>(buf.size()) >= total ? total : 0;
}

void runClient(int port, int nconn, const Options& o, Clock::time_point measure_from, Clock::time_point stop_at,
               std::atomic<long>& budget, ThreadResult& out) {
  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + o.extra_headers + "\r\n";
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

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--connections") o.connections = std::atoi(v);
    else if (k == "--client-threads") o.client_threads = std::atoi(v);
    else if (k == "--seconds") o.seconds = std::atof(v);
    else if (k == "--warmup") o.warmup = std::atof(v);
    else if (k == "--server-threads") o.server_threads = std::atoi(v);
    else if (k == "--path") o.path = v;
    else if (k == "--session") o.session = std::atoi(v) != 0;
    else if (k == "--agent-allocator") o.agent_allocator = std::atoi(v) != 0;
    else if (k == "--header") o.extra_headers += std::string(v) + "\r\n";
    else std::fprintf(stderr, "unknown option %s\n", k.c_str());
  }
  o.connections = std::clamp(o.connections, 1, 1024);
  o.client_threads = std::clamp(o.client_threads, 1, o.connections);
  o.seconds = std::clamp(o.seconds, 0.5, 60.0);
  o.warmup = std::clamp(o.warmup, 0.0, 10.0);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.agent_allocator) connector::TuneAllocatorForServing();
  connector::log::SetStderrEnabled(false);
  connector::wireFeatureHooks();
  connector::core::startupHooks().initWebUI();
  if (o.session) {
    connector::core::ConnectorConfig id;
    id.AuthToken = "benchmark-session";
    id.GroupID = "benchmark";
    connector::core::resetIdentityForTests(id);
    o.extra_headers += "Cookie: " + std::string(connector::console::kSessionCookieName) + "=" +
                       connector::console::consoleSessions().Issue() + "\r\n";
  }
  connector::console::HttpServerOptions server_opts;
  server_opts.address = "127.0.0.1";
  server_opts.port = 0;
  server_opts.io_threads = o.server_threads;
  if (!connector::console::startHTTPServer(server_opts)) {
    std::fprintf(stderr, "could not start the local server\n");
    return 1;
  }
  int port = connector::console::httpServerPort();

  auto start = Clock::now();
  auto measure_from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  auto stop_at = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::atomic<long> budget{o.max_requests};
  std::vector<ThreadResult> results(static_cast<std::size_t>(o.client_threads));
  std::vector<std::thread> threads;
  for (int t = 0; t < o.client_threads; ++t) {
    int share = o.connections / o.client_threads + (t < o.connections % o.client_threads ? 1 : 0);
    threads.emplace_back(runClient, port, share, std::cref(o), measure_from, stop_at, std::ref(budget),
                         std::ref(results[static_cast<std::size_t>(t)]));
  }
  for (auto& t : threads) t.join();
  auto measured = std::chrono::duration<double>(std::min(Clock::now(), stop_at) - measure_from).count();

  std::vector<std::uint32_t> all;
  long errors = 0;
  for (auto& r : results) {
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    errors += r.errors;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> double {
    if (all.empty()) return 0;
    std::size_t i = std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())));
    return all[i] / 1000.0;
  };
  std::printf("GET %s over loopback: %d connections, %d client threads, %d server I/O threads, %.1f s measured\n",
              o.path.c_str(), o.connections, o.client_threads, o.server_threads, measured);
  std::printf("requests: %zu  errors: %ld\n", all.size(), errors);
  std::printf("requests/s: %.0f\n", static_cast<double>(all.size()) / measured);
  std::printf("latency ms: p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", pct(0.50), pct(0.90), pct(0.99),
              pct(0.999), all.empty() ? 0.0 : all.back() / 1000.0);
  connector::console::stopHTTPServer();
  return errors == 0 ? 0 : 2;
}
