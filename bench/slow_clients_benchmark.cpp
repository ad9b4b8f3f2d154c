// The local server under hostile load: thousands of slow clients and a backend that never answers,
// while a well-behaved client asks GET /health. Shows the health report's latency and that the
// server's threads and descriptors stay under their caps.
//
// The program runs as two processes, so each side's threads and descriptors are its own:
//  - the server process starts the agent's local server (its real router, bound to 127.0.0.1, the
//    default limits) and a silent backend (accepts connections, never reads or answers), then
//    samples its own thread and descriptor counts until the load process ends;
//  - the load process (the same program with --load) keeps its slow clients at their worst:
//      header tricklers  send a request line and then one header byte per second, never ending;
//      body tricklers    send a POST announcing a 1 MB body, then one body byte per second;
//      pipeliners        keep writing pipelined GET /health requests and never read a reply;
//      activators        keep asking POST /api/activate-token, which waits on the silent backend;
//    a client the server closes reconnects a second later. Meanwhile a prober opens a fresh
//    connection every few milliseconds, asks GET /health and times the answer.
//
//   slow_clients_benchmark [--header-tricklers 2000] [--body-tricklers 1500] [--pipeliners 500]
//                          [--activators 1000] [--seconds 20] [--warmup 5] [--probe-interval-ms 20]
//
// Exit status 0 when /health p99 is under 50 ms, no probe failed, and the caps held.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connector/console/http_server.hpp"
#include "connector/console/web_server.hpp"
#include "connector/core/runtime.hpp"
#include "connector/support/log.hpp"
#include "tests/support/process_stats.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int header_tricklers = 2000;
  int body_tricklers = 1500;
  int pipeliners = 500;
  int activators = 1000;
  double seconds = 20;
  double warmup = 5;
  int probe_interval_ms = 20;
  int port = 0;  // --load only
};

Options parse(int argc, char** argv, bool& load) {
  Options o;
  load = false;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--load") {
      load = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* v = argv[++i];
    if (k == "--header-tricklers") o.header_tricklers = std::atoi(v);
    else if (k == "--body-tricklers") o.body_tricklers = std::atoi(v);
    else if (k == "--pipeliners") o.pipeliners = std::atoi(v);
    else if (k == "--activators") o.activators = std::atoi(v);
    else if (k == "--seconds") o.seconds = std::atof(v);
    else if (k == "--warmup") o.warmup = std::atof(v);
    else if (k == "--probe-interval-ms") o.probe_interval_ms = std::atoi(v);
    else if (k == "--port") o.port = std::atoi(v);
    else std::fprintf(stderr, "unknown option %s\n", k.c_str());
  }
  o.header_tricklers = std::clamp(o.header_tricklers, 0, 20000);
  o.body_tricklers = std::clamp(o.body_tricklers, 0, 20000);
  o.pipeliners = std::clamp(o.pipeliners, 0, 5000);
  o.activators = std::clamp(o.activators, 0, 20000);
  o.seconds = std::clamp(o.seconds, 1.0, 300.0);
  o.warmup = std::clamp(o.warmup, 0.0, 60.0);
  o.probe_interval_ms = std::clamp(o.probe_interval_ms, 1, 1000);
  return o;
}

// Raises the soft descriptor limit to the hard one; returns the new soft limit.
rlim_t raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// ---- The load process ---------------------------------------------------------------------------

enum class Kind { kHeader, kBody, kPipeline, kActivate };

struct SlowClient {
  Kind kind;
  int fd = -1;
  Clock::time_point due;
  std::string in;  // activators: replies read so far
};

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kActivateBody = R"({"connector_token":"bc_benchmark"})";
const std::string kActivate = "POST /api/activate-token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(kActivateBody.size()) + "\r\n\r\n" + kActivateBody;

std::string opening(Kind k) {
  switch (k) {
    case Kind::kHeader: return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    case Kind::kBody:
      return "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: 1000000\r\n\r\n";
    case Kind::kPipeline: return "";
    case Kind::kActivate: return kActivate;
  }
  return "";
}

struct LoadStats {
  std::atomic<long> reconnects{0};
  std::atomic<long> connect_failures{0};
  std::atomic<long> replies_503{0};
};

// False when the connection is gone (closed by the server or failed).
bool sendNonBlocking(int fd, const std::string& bytes, std::size_t& sent) {
  sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what is there; false when the server closed the connection.
bool drain(SlowClient& c, bool keep) {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (keep) c.in.append(buf, static_cast<std::size_t>(n));
  }
}

// One step of a slow client: connect, or do its slow thing once.
void step(SlowClient& c, int port, LoadStats& stats, const std::string& pipeline_batch) {
  if (c.fd < 0) {
    c.fd = connectTo(port);
    if (c.fd < 0) {
      ++stats.connect_failures;
      return;
    }
    ++stats.reconnects;
    c.in.clear();
    std::size_t sent;
    if (!sendNonBlocking(c.fd, opening(c.kind), sent)) goto gone;
    return;
  }
  switch (c.kind) {
    case Kind::kHeader:
    case Kind::kBody: {
      if (!drain(c, false)) goto gone;  // the server answered (a refusal) or closed
      std::size_t sent;
      if (!sendNonBlocking(c.fd, "a", sent)) goto gone;
      return;
    }
    case Kind::kPipeline: {
      // Keep the pipe full; never read.
      std::size_t sent;
      if (!sendNonBlocking(c.fd, pipeline_batch, sent)) goto gone;
      return;
    }
    case Kind::kActivate: {
      if (!drain(c, true)) goto gone;
      // Each full reply (a refusal while the backend is silent) is followed by the next request.
      std::size_t end;
      while ((end = c.in.find("\r\n\r\n")) != std::string::npos) {
        std::size_t cl = c.in.find("Content-Length: ");
        std::size_t len = cl != std::string::npos && cl < end ? std::strtoul(c.in.c_str() + cl + 16, nullptr, 10) : 0;
        if (c.in.size() < end + 4 + len) break;
        if (c.in.compare(0, 12, "HTTP/1.1 503") == 0) ++stats.replies_503;
        c.in.erase(0, end + 4 + len);
        std::size_t sent;
        if (!sendNonBlocking(c.fd, kActivate, sent)) goto gone;
      }
      return;
    }
  }
gone:
  close(c.fd);
  c.fd = -1;
}

struct ProbeResult {
  std::vector<std::uint32_t> latencies_us;
  std::map<int, long> statuses;
  long failures = 0;
};

// One GET /health on a fresh connection; the status, or 0 when it failed within 5 s.
int probeOnce(int port) {
  int fd = connectTo(port);
  if (fd < 0) return 0;
  std::size_t sent = 0;
  while (sent < kHealth.size()) {
    ssize_t n = send(fd, kHealth.data() + sent, kHealth.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  auto deadline = Clock::now() + 5s;
  for (;;) {
    std::size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t cl = in.find("Content-Length: ");
      std::size_t len = cl != std::string::npos && cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
      if (in.size() >= end + 4 + len) break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      close(fd);
      return 0;
    }
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
}

void probe(int port, const Options& o, Clock::time_point from, Clock::time_point until, ProbeResult& out) {
  auto next = Clock::now();
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    int status = probeOnce(port);
    auto t1 = Clock::now();
    if (t0 >= from) {
      if (status == 0) ++out.failures;
      ++out.statuses[status];
      out.latencies_us.push_back(
          static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
    }
    next += std::chrono::milliseconds(o.probe_interval_ms);
    std::this_thread::sleep_until(std::max(next, Clock::now()));
  }
}

int runLoad(const Options& o) {
  rlim_t fds = raiseDescriptorLimit();
  const int total = o.header_tricklers + o.body_tricklers + o.pipeliners + o.activators;
  if (static_cast<rlim_t>(total) + 64 > fds) {
    std::fprintf(stderr, "load: %d clients need more descriptors than the limit of %lu\n", total,
                 static_cast<unsigned long>(fds));
    return 1;
  }
  std::vector<SlowClient> clients;
  clients.reserve(static_cast<std::size_t>(total));
  auto add = [&](Kind k, int n) {
    for (int i = 0; i < n; ++i) clients.push_back(SlowClient{k});
  };
  add(Kind::kHeader, o.header_tricklers);
  add(Kind::kBody, o.body_tricklers);
  add(Kind::kPipeline, o.pipeliners);
  add(Kind::kActivate, o.activators);
  std::string pipeline_batch;
  for (int i = 0; i < 256; ++i) pipeline_batch += kHealth;

  LoadStats stats;
  const auto start = Clock::now();
  // Spread each client's once-a-second step over the second.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i].due = start + std::chrono::microseconds(1'000'000 * static_cast<long>(i) / std::max(total, 1));
  }
  const auto from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  const auto until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));

  ProbeResult result;
  std::thread prober(probe, o.port, std::cref(o), from, until, std::ref(result));
  long steps = 0;
  while (Clock::now() < until) {
    auto now = Clock::now();
    for (auto& c : clients) {
      if (c.due > now) continue;
      step(c, o.port, stats, pipeline_batch);
      c.due = now + 1s;
      ++steps;
    }
    std::this_thread::sleep_for(5ms);
  }
  prober.join();
  int connected = 0;
  for (auto& c : clients) {
    if (c.fd >= 0) {
      ++connected;
      close(c.fd);
    }
  }

  auto& all = result.latencies_us;
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> double {
    if (all.empty()) return 0;
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))] / 1000.0;
  };
  std::printf("slow clients: %d header tricklers, %d body tricklers, %d pipeliners, %d activators (silent backend)\n",
              o.header_tricklers, o.body_tricklers, o.pipeliners, o.activators);
  std::printf("  connected at the end: %d; connections made: %ld; connect failures: %ld; 503 to activators: %ld\n",
              connected, stats.reconnects.load(), stats.connect_failures.load(), stats.replies_503.load());
  std::printf("GET /health on a fresh connection every %d ms, %.0f s measured after %.0f s of warm-up:\n",
              o.probe_interval_ms, o.seconds, o.warmup);
  std::printf("  probes: %zu  failed: %ld  statuses:", all.size(), result.failures);
  for (const auto& [status, n] : result.statuses) std::printf(" %d×%ld", status, n);
  std::printf("\n  latency ms: p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", pct(0.50), pct(0.90), pct(0.99),
              pct(0.999), all.empty() ? 0.0 : all.back() / 1000.0);
  const bool ok = !all.empty() && result.failures == 0 && pct(0.99) < 50.0 && result.statuses.size() == 1 &&
                  result.statuses.begin()->first == 200;
  std::printf("  /health p99 under 50 ms, all answered 200: %s\n", ok ? "yes" : "NO");
  std::fflush(stdout);
  return ok ? 0 : 2;
}

// ---- The server process -------------------------------------------------------------------------

// A backend that accepts connections and never reads or answers.
class SilentBackend {
 public:
  SilentBackend() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 1024);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          held_.push_back(fd);
          ++count_;
        }
      }
    });
  }
  ~SilentBackend() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
    close(listen_fd_);
  }
  int port() const { return port_; }
  std::size_t held() const { return count_.load(); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // only its thread touches it until the destructor
  std::atomic<std::size_t> count_{0};
  std::thread thread_;
};

int runServer(int argc, char** argv, const Options& o) {
  rlim_t fd_limit = raiseDescriptorLimit();
  connector::log::SetStderrEnabled(false);
  SilentBackend backend;
  connector::core::setBackendURL("http://127.0.0.1:" + std::to_string(backend.port()));

  const std::size_t threads_before = connector::testing::ProcessThreads();
  const std::size_t fds_before = connector::testing::OpenDescriptors();
  connector::console::ServerOptions so;
  so.address = "127.0.0.1";
  so.port = 0;
  so.io_threads = 4;
  auto started = connector::console::WebServer::Start(connector::console::buildAgentRouter(), so);
  if (!started.ok()) {
    std::fprintf(stderr, "could not start the local server: %s\n", started.error().Text().c_str());
    return 1;
  }
  auto& server = **started;
  std::printf("local server on 127.0.0.1:%u, silent backend on port %d\n", server.Port(), backend.port());
  std::fflush(stdout);

  std::vector<std::string> args_store = {argv[0], "--load", "--port", std::to_string(server.Port())};
  for (int i = 1; i < argc; ++i) args_store.emplace_back(argv[i]);
  std::vector<char*> args;
  for (auto& a : args_store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "could not start the load process\n");
    return 1;
  }

  std::size_t max_threads = 0, max_fds = 0, max_conns = 0, max_running = 0, max_queued = 0;
  const auto bound = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o.seconds + o.warmup + 60));
  int status = 0;
  for (;;) {
    max_threads = std::max(max_threads, connector::testing::ProcessThreads());
    max_fds = std::max(max_fds, connector::testing::OpenDescriptors());
    max_conns = std::max(max_conns, server.Connections());
    max_running = std::max(max_running, server.HandlersRunning());
    max_queued = std::max(max_queued, server.HandlersQueued());
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (Clock::now() > bound) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }

  // The caps: connections by the server's own limit; threads by the I/O threads and the handler
  // workers (plus the silent backend's thread and this sampler); descriptors by the connection
  // cap plus what the agent keeps for itself.
  const std::size_t thread_cap = threads_before + static_cast<std::size_t>(so.io_threads) + so.max_handlers;
  const std::size_t fd_cap = fds_before + server.MaxConnections() + 256;
  std::printf("server process (descriptor limit %lu):\n", static_cast<unsigned long>(fd_limit));
  std::printf("  connections: max %zu  (cap %zu)\n", max_conns, server.MaxConnections());
  std::printf("  handler workers: max %zu running (cap %zu), %zu waiting (cap %zu)\n", max_running, so.max_handlers,
              max_queued, so.max_queued_handlers);
  std::printf("  threads: max %zu  (cap %zu: %zu before the server + %d I/O + %zu workers)\n", max_threads, thread_cap,
              threads_before, so.io_threads, so.max_handlers);
  std::printf("  descriptors: max %zu  (cap %zu: %zu before the server + %zu connections + 256 reserved)\n", max_fds,
              fd_cap, fds_before, server.MaxConnections());
  std::printf("  silent backend: %zu connections held\n", backend.held());
  server.Stop();
  const bool caps_held = max_conns <= server.MaxConnections() && max_threads <= thread_cap && max_fds <= fd_cap;
  std::printf("  caps held: %s\n", caps_held ? "yes" : "NO");
  const bool load_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return caps_held && load_ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool load = false;
  Options o = parse(argc, argv, load);
  if (load) return runLoad(o);
  return runServer(argc, argv, o);
}
