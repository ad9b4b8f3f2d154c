// Open progress streams against the rest of the local server: many browsers watching one
// analysis's progress while GET /health is driven hard.
//
// Starts the agent's local server in this process (its real router, port chosen by the system,
// bound to 127.0.0.1) with a signed-in console session and a stored dictionary in "analyzing".
//   1. /health alone: requests per second and latency percentiles (the unloaded figures).
//   2. --streams clients open GET /api/data-dictionary/{id}/progress and read their first event;
//      the growth of the process's resident memory divided by the number of streams is the memory
//      per open stream (the clients' own bookkeeping, a few dozen bytes each, is included).
//   3. /health again, while a publisher records --events progress steps spread over the run and
//      then the "completed" step; every stream must receive the first event, every step and the
//      end, and then be closed by the server.
//
//   sse_benchmark [--streams 500] [--connections 64] [--client-threads 4] [--seconds 5]
//                 [--warmup 1] [--server-threads 4] [--events 100]
//
// Exit status 0 when every stream received every event and no request failed, 2 otherwise.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_load.hpp"
#include "connector/agent/feature_wiring.hpp"
#include "connector/console/http_server.hpp"
#include "connector/console/progress_stream.hpp"
#include "connector/console/sessions.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/core/startup_hooks.hpp"
#include "connector/dictionary/progress_tracker.hpp"
#include "connector/support/allocator.hpp"
#include "connector/support/log.hpp"

namespace {

using bench::Clock;
using namespace std::chrono_literals;

constexpr const char* kDictionaryID = "bench-dictionary";

struct Options {
  int streams = 500;
  int connections = 64;
  int client_threads = 4;
  double seconds = 5;
  double warmup = 1;
  int server_threads = 4;
  int events = 100;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--streams") o.streams = std::atoi(v);
    else if (k == "--connections") o.connections = std::atoi(v);
    else if (k == "--client-threads") o.client_threads = std::atoi(v);
    else if (k == "--seconds") o.seconds = std::atof(v);
    else if (k == "--warmup") o.warmup = std::atof(v);
    else if (k == "--server-threads") o.server_threads = std::atoi(v);
    else if (k == "--events") o.events = std::atoi(v);
    else std::fprintf(stderr, "unknown option %s\n", k.c_str());
  }
  o.streams = std::clamp(o.streams, 1, 20000);
  o.connections = std::clamp(o.connections, 1, 1024);
  o.client_threads = std::clamp(o.client_threads, 1, o.connections);
  o.seconds = std::clamp(o.seconds, 0.5, 60.0);
  o.warmup = std::clamp(o.warmup, 0.0, 10.0);
  o.events = std::clamp(o.events, 0, 100000);
  return o;
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void raiseOpenFileLimit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = std::min(want, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
}

bench::LoadFigures driveHealth(int port, const Options& o) {
  return bench::runLoad(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", o.connections, o.client_threads,
                        o.warmup, o.seconds);
}

void printLoad(const char* title, const bench::LoadFigures& f) {
  std::printf("%s: %.0f requests/s, %zu requests, %ld errors; latency ms p50 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n",
              title, f.rps(), f.latencies_us.size(), f.errors, f.percentile(0.50), f.percentile(0.99),
              f.percentile(0.999), f.maxMs());
}

// One watching browser: its socket and what it has read so far.
struct Stream {
  int fd = -1;
  std::string in;          // bytes not yet looked at for whole events
  bool headers_ok = false; // a 200 with text/event-stream
  int events = 0;          // "data: " events received
  bool completed = false;  // the "completed" event came
  bool closed = false;     // the server ended the response (chunked end or close)
};

// Counts whole events in what arrived; the chunk framing of the body never holds "data: ".
void consume(Stream& s) {
  if (!s.headers_ok) {
    std::size_t end = s.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    s.headers_ok = s.in.compare(0, 12, "HTTP/1.1 200") == 0 &&
                   s.in.find("text/event-stream") < end;
    s.in.erase(0, end + 4);
  }
  for (;;) {
    std::size_t at = s.in.find("data: ");
    if (at == std::string::npos) break;
    std::size_t end = s.in.find("\n\n", at);
    if (end == std::string::npos) break;
    ++s.events;
    if (s.in.find("\"status\":\"completed\"", at) < end) s.completed = true;
    s.in.erase(0, end + 2);
  }
  if (s.in.find("\r\n0\r\n\r\n") != std::string::npos) s.closed = true;
  // Keep only a tail that may still begin an event.
  if (s.in.size() > 4096) s.in.erase(0, s.in.size() - 4096);
}

// Reads every stream until each has ended or the deadline passes.
void readStreams(std::vector<Stream>& streams, Clock::time_point deadline, std::atomic<int>& first_events) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, streams[i].fd, &ev);
  }
  std::size_t open = streams.size();
  std::vector<epoll_event> events(256);
  char buf[16384];
  while (open > 0 && Clock::now() < deadline) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      Stream& s = streams[events[static_cast<std::size_t>(k)].data.u64];
      ssize_t got = recv(s.fd, buf, sizeof buf, 0);
      const int before = s.events;
      if (got > 0) {
        s.in.append(buf, static_cast<std::size_t>(got));
        consume(s);
      } else {
        s.closed = true;
      }
      if (before == 0 && s.events > 0) first_events.fetch_add(1);
      if (s.closed) {
        epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
        --open;
      }
    }
  }
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  raiseOpenFileLimit(static_cast<rlim_t>(2 * (o.streams + o.connections) + 256));
  connector::TuneAllocatorForServing();
  connector::log::SetStderrEnabled(false);
  connector::wireFeatureHooks();
  connector::core::startupHooks().initWebUI();

  connector::core::ConnectorConfig id;
  id.AuthToken = "benchmark-session";
  id.GroupID = "benchmark";
  connector::core::resetIdentityForTests(id);
  const std::string cookie =
      std::string(connector::console::kSessionCookieName) + "=" + connector::console::consoleSessions().Issue();

  auto dict = std::make_shared<connector::core::DataDictionary>();
  dict->ID = kDictionaryID;
  dict->DataSourceID = "bench-datasource";
  dict->DataSourceName = "bench";
  dict->Status = std::string(connector::core::kStatusAnalyzing);
  (void)connector::core::saveDictionaryToFile(dict);

  connector::console::HttpServerOptions server_opts;
  server_opts.address = "127.0.0.1";
  server_opts.port = 0;
  server_opts.io_threads = o.server_threads;
  if (!connector::console::startHTTPServer(server_opts)) {
    std::fprintf(stderr, "could not start the local server\n");
    return 1;
  }
  const int port = connector::console::httpServerPort();
  std::printf("local server on 127.0.0.1:%d, %d I/O threads; /health at %d connections from %d client threads, "
              "%.1f s measured after %.1f s warm-up\n",
              port, o.server_threads, o.connections, o.client_threads, o.seconds, o.warmup);

  // 1. /health alone.
  const bench::LoadFigures alone = driveHealth(port, o);
  printLoad("/health alone", alone);

  // 2. Open the streams and wait for each one's first event.
  const long rss_before = residentBytes();
  std::vector<Stream> streams(static_cast<std::size_t>(o.streams));
  const std::string open_request = std::string("GET /api/data-dictionary/") + kDictionaryID +
                                   "/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nCookie: " +
                                   cookie + "\r\n\r\n";
  long connect_errors = 0;
  for (Stream& s : streams) {
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s.fd < 0 || connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(s.fd, open_request.data(), open_request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(open_request.size())) {
      ++connect_errors;
      s.closed = true;
    }
  }
  std::atomic<int> first_events{0};
  const auto read_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(o.warmup + o.seconds + 30));
  std::thread reader([&] { readStreams(streams, read_deadline, first_events); });
  const auto open_deadline = Clock::now() + 30s;
  while ((first_events.load() < o.streams - connect_errors ||
          connector::console::openProgressStreams() < static_cast<std::size_t>(o.streams - connect_errors)) &&
         Clock::now() < open_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t open_streams = connector::console::openProgressStreams();
  const long rss_after = residentBytes();
  std::printf("streams open: %zu of %d (%ld could not connect); resident memory %.1f MiB -> %.1f MiB, "
              "%.1f KiB per open stream\n",
              open_streams, o.streams, connect_errors, rss_before / 1048576.0, rss_after / 1048576.0,
              static_cast<double>(rss_after - rss_before) / 1024.0 / std::max(1, o.streams));

  // 3. /health again while the analysis publishes its steps, then "completed".
  std::thread publisher([&] {
    const auto span = std::chrono::duration<double>(o.warmup + o.seconds);
    const auto step = o.events > 0 ? std::chrono::duration_cast<Clock::duration>(span / o.events) : Clock::duration{};
    auto next = Clock::now();
    for (int i = 1; i <= o.events; ++i) {
      next += step;
      std::this_thread::sleep_until(next);
      connector::dictionary::UpdateProgress(kDictionaryID, o.events, i, "Processadas " + std::to_string(i) + " tabelas");
    }
    {
      std::unique_lock lock(connector::core::inMemoryConfig.mu);
      dict->Status = std::string(connector::core::kStatusCompleted);
    }
    connector::dictionary::UpdateProgress(kDictionaryID, o.events, o.events, "Análise concluída!");
  });
  const bench::LoadFigures loaded = driveHealth(port, o);
  publisher.join();
  reader.join();
  printLoad("/health with the streams", loaded);

  const int expected = 1 + o.events + 1;  // the first event, every step, the end
  int complete = 0, min_events = expected, max_events = 0, ended = 0;
  for (const Stream& s : streams) {
    if (s.headers_ok && s.events == expected && s.completed) ++complete;
    if (s.closed) ++ended;
    min_events = std::min(min_events, s.events);
    max_events = std::max(max_events, s.events);
    if (s.fd >= 0) close(s.fd);
  }
  std::printf("events per stream: expected %d, min %d, max %d; streams with every event: %d of %d; ended by the "
              "server: %d\n",
              expected, min_events, max_events, complete, o.streams, ended);
  std::printf("/health with the streams vs alone: throughput %.0f%%, p99 %.3f ms vs %.3f ms\n",
              alone.rps() > 0 ? 100.0 * loaded.rps() / alone.rps() : 0.0, loaded.percentile(0.99),
              alone.percentile(0.99));
  connector::console::stopHTTPServer();
  const bool ok = complete == o.streams && alone.errors == 0 && loaded.errors == 0 && connect_errors == 0;
  return ok ? 0 : 2;
}
