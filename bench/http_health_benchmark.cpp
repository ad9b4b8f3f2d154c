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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_load.hpp"
#include "connector/agent/feature_wiring.hpp"
#include "connector/console/http_server.hpp"
#include "connector/console/sessions.hpp"
#include "connector/core/config.hpp"
#include "connector/core/startup_hooks.hpp"
#include "connector/support/allocator.hpp"
#include "connector/support/log.hpp"

namespace {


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

  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + o.extra_headers + "\r\n";
  const bench::LoadFigures f =
      bench::runLoad(port, request, o.connections, o.client_threads, o.warmup, o.seconds, o.max_requests);
  std::printf("GET %s over loopback: %d connections, %d client threads, %d server I/O threads, %.1f s measured\n",
              o.path.c_str(), o.connections, o.client_threads, o.server_threads, f.seconds);
  std::printf("requests: %zu  errors: %ld\n", f.latencies_us.size(), f.errors);
  std::printf("requests/s: %.0f\n", f.rps());
  std::printf("latency ms: p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", f.percentile(0.50),
              f.percentile(0.90), f.percentile(0.99), f.percentile(0.999), f.maxMs());
  connector::console::stopHTTPServer();
  return f.errors == 0 ? 0 : 2;
}
