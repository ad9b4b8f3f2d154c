// An API connector call against a plain libcurl loop sending the same request to the same
// loopback HTTP server (keep-alive), and the body template's rendering alone.
//
// The connector: POST with a raw JSON body template, three group variables (in the base URL, the
// template and the bearer token), a header of its own. Each call does what the registered handler
// does: copies the arguments, takes the group variables out, resolves them into a copy of the
// connector, builds URL, body (template render) and headers, sends, reads and decodes the reply.
// The plain loop keeps one curl handle per thread and sends the prepared request.
//
// Reported (medians over interleaved rounds): p50 and p99 latency with one call in flight, calls
// per second with 16 in flight, process CPU per call (client and the in-process server together),
// and the template render alone.
//
//   api_connector_benchmark [seconds per throughput case, default 2] [rounds, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <curl/curl.h>

#include "connector/apiconnectors/api_connector_executor.hpp"
#include "connector/support/gotemplate.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"

namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kReply = R"({"order_id":"o-1001","status":"created","total":12.5})";

// ---- a small keep-alive HTTP/1.1 server: one thread per connection, a fixed JSON reply

class LoopbackServer {
 public:
  // Binds, listens and learns the port before the accept thread starts, so a client can connect to
  // port() as soon as the constructor returns.
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then reads back the port it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    const std::string body = kReply;
    // Headers and body are joined once, so each answer is a single send of the same bytes. For the
    // 53-byte kReply the header says Content-Length: 53, which lets a client find the end of the
    // reply while the connection stays open. Nothing changes reply_ after the threads start, so
    // the workers read it without a lock.
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters. Shutting down the listening socket wakes the blocked accept, and joining
  // that thread first means conns_ and workers_ can no longer grow. Shutting down the connections
  // then ends the recv each worker may be waiting in, without which the joins would hang on idle
  // keep-alive clients. Holding mu_ during the joins cannot deadlock, because Serve does not take
  // it.
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Sends small replies at once; Nagle's algorithm could otherwise hold one back and add its
      // delay to the measured latency.
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Covers both vectors, so a connection's descriptor and its thread are recorded together.
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Answers requests on one connection until the peer closes it, an error occurs or the destructor
  // shuts it down. Method, path and body content are ignored; the request is parsed only far
  // enough to know where it ends.
  void Serve(int c) {
    std::string buf;
    char chunk[16384];
    for (;;) {
      std::size_t head_end;
      // A recv may return part of a head or more than one request, so the search runs again over
      // everything buffered so far, and bytes left from the previous turn are tried before reading
      // more.
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return CloseQuietly(c);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      // Stays 0 when the request has no Content-Length, which makes the request end with its head.
      std::size_t length = 0;
      // Walks the header lines, the request line included. The last line ends exactly at head_end,
      // where the blank-line marker begins, so find always has a match and p then passes head_end.
      for (std::size_t p = 0; p < head_end;) {
        const std::size_t eol = buf.find("\r\n", p);
        const std::string line = buf.substr(p, eol - p);
        // The prefix "content-length:" is 15 characters long, in any case; strtoul skips the space
        // after it.
        if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
          length = std::strtoul(line.c_str() + 15, nullptr, 10);
        }
        p = eol + 2;
      }
      // The 4 is the blank-line marker itself: with head_end at 180 and a length of 200, the
      // request takes 384 bytes.
      const std::size_t total = head_end + 4 + length;
      while (buf.size() < total) {
        const auto n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return CloseQuietly(c);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      // Removes just this request, so bytes of a following one stay at the front of the buffer.
      buf.erase(0, total);
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
      // end the whole benchmark.
      if (::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) return CloseQuietly(c);
    }
  }
  static void CloseQuietly(int c) { ::close(c); }

  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// ---- the two clients

struct Setup {
  connector::core::APIConnector connector;
  bj::object args;            // as the link hands them to the handler, "__vars" included
  std::string url;            // the request the plain loop sends: the same URL, body and headers
  std::string body;
  std::vector<std::string> headers;
};

Setup MakeSetup(int port) {
  Setup s;
  auto& c = s.connector;
  c.ID = "api-bench";
  c.Name = "create_order";
  c.BaseURL = "http://127.0.0.1:" + std::to_string(port) + "/${TENANT}";
  c.Method = "POST";
  c.Path = "/orders";
  c.BodyType = "raw";
  c.BodyFormat = "json";
  // Two kinds of placeholder meet here: ${...} is filled from the group variables, {{...}} from
  // the call's arguments. Quotes around a placeholder belong to the template, so amount, items and
  // express stand bare to come out as JSON values.
  c.BodyTemplate =
      R"({"tenant": "${TENANT}", "region": "${REGION}", "customer": "{{.customer}}", "amount": {{.amount}}, )"
      R"("items": {{json .items}}, "note": "{{.note}}", "express": {{.express}}})";
  c.Headers = {{"X-Request-Source", "assistant"}};
  c.AuthType = "bearer";
  c.AuthConfig = {{"token", "${API_TOKEN}"}};
  c.Timeout = 30;
  c.Active = true;
  auto args = connector::json::Parse(
      R"({"customer": "Ana Souza", "amount": 12.5, "items": [{"sku": "A-1", "qty": 2}, {"sku": "B-7", "qty": 1}],)"
      R"( "note": "entregar pela manhã", "express": true,)"
      R"( "__vars": {"TENANT": "acme", "REGION": "sul", "API_TOKEN": "tok-9f8e7d"}})");
  connector::json::NumbersToDouble(*args);
  s.args = args->as_object();

  // This and the body and headers below are the connector's fields with the variables already
  // filled in by hand. A change to the template, arguments or variables above has to be repeated
  // here.
  s.url = "http://127.0.0.1:" + std::to_string(port) + "/acme/orders";
  // The item keys appear as qty, sku although the arguments give sku first, because the text must
  // equal the rendered template byte for byte; main compares the two.
  s.body = R"({"tenant": "acme", "region": "sul", "customer": "Ana Souza", "amount": 12.5, )"
           R"("items": [{"qty":2,"sku":"A-1"},{"qty":1,"sku":"B-7"}], "note": "entregar pela manhã", "express": true})";
  // The empty "Expect:" makes libcurl leave that header out, so a request never waits for a 100
  // Continue, which the server does not send.
  s.headers = {"Content-Type: application/json", "Accept: application/json", "User-Agent: AI-Assistant-Connector/1.0",
               "X-Request-Source: assistant", "Authorization: Bearer tok-9f8e7d", "Expect:"};
  return s;
}

bool ConnectorCall(const Setup& s) {
  bj::object args = s.args;  // the registered handler's own copy
  auto r = connector::apiconnectors::executeAPIConnector(s.connector, args);
  return r.ok() && r->at("status_code").to_number<int>() == 200;
}

// libcurl may call this several times for one reply, so it appends. Returning any count other than
// the bytes offered would make the transfer fail.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

bool PlainCall(const Setup& s) {
  struct Handle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Handle() {
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
    }
  };
  // One handle per thread keeps its connection open between calls and needs no lock. It is
  // released when the thread ends, so every throughput round begins with new connections for its
  // threads.
  thread_local Handle handle;
  // The list is built on the thread's first call and reused, so later calls on that thread keep
  // the first Setup's headers.
  if (handle.headers == nullptr)
    for (const auto& line : s.headers) handle.headers = curl_slist_append(handle.headers, line.c_str());
  std::string reply;
  CURL* h = handle.h;
  curl_easy_setopt(h, CURLOPT_URL, s.url.c_str());
  // libcurl keeps only the pointer, so the body must outlive the transfer; the explicit size below
  // spares it a strlen.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, s.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  // Has to be set on each call, since reply is a new local each time and the handle would
  // otherwise keep a dangling pointer.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&reply));
  // Keeps libcurl from using signals for timeouts, which is unsuitable with many threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30'000L);
  if (curl_easy_perform(h) != CURLE_OK) return false;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return code == 200 && !reply.empty();
}

// ---- measurement

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Latency {
  double p50_us = 0, p99_us = 0, cpu_us = 0;
};

Latency MeasureLatency(const std::function<bool()>& call, int calls) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(calls));
  const double cpu0 = CpuSeconds();
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    // A failure ends the process, so the samples hold successful calls alone.
    if (!call()) {
      std::fprintf(stderr, "a call failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double cpu = CpuSeconds() - cpu0;
  std::sort(us.begin(), us.end());
  // Picks by index from the sorted samples: with 5,000 calls, p50 is element 2,500 and p99 element
  // 4,950. There must be at least one call.
  return {us[us.size() / 2], us[us.size() * 99 / 100], cpu / calls * 1e6};
}

struct Throughput {
  double calls_per_s = 0, cpu_us = 0;
};

Throughput MeasureThroughput(const std::function<bool()>& call, int threads, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> pool;
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      // Counted locally and added once at the end, so the threads do not contend for a shared
      // counter during the window.
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call()) failed.fetch_add(1);
        ++n;
      }
      done.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));  // the measuring window
  stop = true;
  for (auto& t : pool) t.join();
  // Read after the joins, because calls in flight when stop is set still finish and are counted;
  // the time they take belongs in the divisor too.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  if (failed > 0) {
    std::fprintf(stderr, "%ld calls failed\n", failed.load());
    std::exit(1);
  }
  return {static_cast<double>(done) / elapsed, cpu / static_cast<double>(done) * 1e6};
}

// Takes its own copy to sort. Five values give the third smallest; an even count gives the upper
// of the middle two. The input must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  connector::log::SetStderrEnabled(false);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Otherwise libcurl could send the loopback requests through a proxy named in these variables.
  // Done before the server starts its threads, since changing the environment is not thread-safe.
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) ::unsetenv(v);

  LoopbackServer server;
  const Setup setup = MakeSetup(server.port());
  const auto connector_call = [&] { return ConnectorCall(setup); };
  const auto plain_call = [&] { return PlainCall(setup); };
  // Besides opening the first connections, this proves that both clients get a 200 before anything
  // is timed.
  if (!connector_call() || !plain_call()) {
    std::fprintf(stderr, "warm-up call failed\n");
    return 1;
  }

  // Template rendering alone (the template as the group variables leave it, parsed once).
  std::string resolved = setup.connector.BodyTemplate;
  // Replaces the first occurrence only, which is enough as each variable appears once in the
  // template. A name missing from it would make replace throw.
  for (const auto& [from, to] : {std::pair{"${TENANT}", "acme"}, std::pair{"${REGION}", "sul"}}) {
    resolved.replace(resolved.find(from), std::string(from).size(), to);
  }
  bj::value data = setup.args;
  data.as_object().erase("__vars");
  std::vector<double> render_ns;
  for (int round = 0; round < rounds; ++round) {
    constexpr int kRenders = 200'000;
    std::string out;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRenders; ++i) {
      // Clearing normally keeps the string's capacity, so renders after the first need not grow it
      // again.
      out.clear();
      // Inside the timed loop, so the cache lookup counts towards the render time.
      auto t = connector::tmpl::ParseCached("body", resolved);
      if (!t.ok() || !(*t)->Execute(out, connector::tmpl::Value::Ref(data)).ok()) return 1;
    }
    render_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kRenders);
    // Checked outside the timed part. A mismatch stops the run, because the two clients' figures
    // would then come from different request bodies.
    if (out != setup.body) {
      std::fprintf(stderr, "the rendered body differs from the plain loop's:\n%s\n%s\n", out.c_str(), setup.body.c_str());
      return 1;
    }
  }

  std::vector<double> c50, c99, ccpu, p50, p99, pcpu, ctp, ctpcpu, ptp, ptpcpu;
  // Each round runs all four cases, so a slow spell of the machine tends to touch both clients.
  // With the defaults the throughput windows alone take 5 x 2 x 2 = 20 seconds; the latency cases
  // have a fixed call count.
  for (int round = 0; round < rounds; ++round) {
    const Latency c = MeasureLatency(connector_call, 5'000);
    const Latency p = MeasureLatency(plain_call, 5'000);
    const Throughput ct = MeasureThroughput(connector_call, 16, seconds);
    const Throughput pt = MeasureThroughput(plain_call, 16, seconds);
    c50.push_back(c.p50_us), c99.push_back(c.p99_us), ccpu.push_back(c.cpu_us);
    p50.push_back(p.p50_us), p99.push_back(p.p99_us), pcpu.push_back(p.cpu_us);
    ctp.push_back(ct.calls_per_s), ctpcpu.push_back(ct.cpu_us);
    ptp.push_back(pt.calls_per_s), ptpcpu.push_back(pt.cpu_us);
  }

  std::printf("API connector call vs plain libcurl loop, loopback keep-alive server, %d rounds (medians)\n", rounds);
  std::printf("%-22s %10s %10s %12s %14s %14s\n", "", "p50 us", "p99 us", "CPU us/call", "calls/s x16", "CPU us/call x16");
  std::printf("%-22s %10.1f %10.1f %12.1f %14.0f %14.1f\n", "executeAPIConnector", Median(c50), Median(c99),
              Median(ccpu), Median(ctp), Median(ctpcpu));
  std::printf("%-22s %10.1f %10.1f %12.1f %14.0f %14.1f\n", "plain libcurl", Median(p50), Median(p99), Median(pcpu),
              Median(ptp), Median(ptpcpu));
  // Ratios of the medians, not medians of per-round ratios. A connector p50 of 300 us against 200
  // us prints 1.50; for throughput, a value below 1 means the connector is slower.
  std::printf("p50 ratio %.2f, throughput ratio %.2f\n", Median(c50) / Median(p50), Median(ctp) / Median(ptp));
  std::printf("body template render alone: %.2f us\n", Median(render_ns) / 1000.0);
  curl_global_cleanup();
  return 0;
}
