// The fake backend: a Beast server on 127.0.0.1 with its own io threads. Every accepted socket
// runs one coroutine on its own strand: it reads requests (keep-alive), records them, and answers
// from the scripted routes. A WebSocket upgrade on "/ws/connector" turns the session into a
// WebSocket connection (see the WebSocket part below).
#include "tests/support/fake_backend.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace connector::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr const char* kWsPath = "/ws/connector";

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Route {
  std::optional<FakeReply> standing;
  std::deque<FakeReply> once;
  std::function<FakeReply(const RecordedRequest&)> handler;
};

using RouteKey = std::pair<std::string, std::string>;  // method, path

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualsNoCase(k, name)) return v;
  return {};
}

// ---- WebSocket connection state ------------------------------------------------------------

struct FakeBackend::WsConnection {
  std::string query;
  bool open = true;
  // Set by the session once its stream exists; all run on the session's strand.
  std::function<void(std::string)> send;
  std::function<void(std::string)> ping;
  std::function<void(bool abrupt)> close;
};

struct FakeBackend::Impl {
  FakeBackendOptions opts;
  // The TLS context and the shared state outlive the io_context (its handlers refer to them).
  std::unique_ptr<ssl::context> tls;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<RouteKey, Route> routes;            // guarded by mu
  std::vector<RecordedRequest> requests;       // guarded by mu
  std::vector<std::shared_ptr<WsConnection>> ws_conns;  // guarded by mu
  std::vector<std::string> ws_messages;        // guarded by mu
  std::vector<std::string> ws_pongs;           // guarded by mu
  std::size_t ws_pings = 0;                    // guarded by mu
  bool ws_answer_pings = true;                 // guarded by mu

  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  FakeReply ReplyFor(const RecordedRequest& req) {
    std::function<FakeReply(const RecordedRequest&)> handler;
    {
      std::lock_guard lock(mu);
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) {
        Route& r = it->second;
        if (r.handler) {
          handler = r.handler;
        } else if (!r.once.empty()) {
          FakeReply rep = std::move(r.once.front());
          r.once.pop_front();
          return rep;
        } else if (r.standing) {
          return *r.standing;
        }
      }
    }
    if (handler) {
      try {
        return handler(req);
      } catch (const std::exception& e) {
        return FakeReply{500, std::string("handler threw: ") + e.what()};
      } catch (...) {
        return FakeReply{500, "handler threw"};
      }
    }
    FakeReply nf{404, "not found"};
    nf.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return nf;
  }

  void Record(RecordedRequest r) {
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(r));
    }
    cv.notify_all();
  }

  template <class Stream>
  net::awaitable<void> WsSession(Stream stream, http::request<http::string_body> req, std::string query);

  template <class Stream>
  net::awaitable<void> HttpSession(Stream stream) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      auto qpos = rec.target.find('?');
      rec.path = rec.target.substr(0, qpos);
      rec.query = qpos == std::string::npos ? std::string() : rec.target.substr(qpos + 1);
      rec.body = req.body();
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.at = std::chrono::steady_clock::now();

      if (websocket::is_upgrade(req) && rec.path == kWsPath) {
        std::string query = rec.query;
        Record(std::move(rec));
        co_await WsSession(std::move(stream), std::move(req), std::move(query));
        co_return;
      }

      FakeReply rep = ReplyFor(rec);
      Record(std::move(rec));

      if (rep.delay.count() > 0) {
        net::steady_timer t(co_await net::this_coro::executor);
        t.expires_after(rep.delay);
        co_await t.async_wait(kTuple);
      }
      if (rep.drop_connection) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).socket().close(ignored);
        co_return;
      }

      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(rep.status));
      bool has_type = false;
      for (const auto& [k, v] : rep.headers) {
        if (EqualsNoCase(k, "Content-Type")) has_type = true;
        res.insert(k, v);
      }
      if (!has_type) res.set(http::field::content_type, "application/json");
      res.body() = std::move(rep.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  net::awaitable<void> Serve(tcp::socket sock) {
    sock.set_option(tcp::no_delay(true));
    if (!tls) {
      co_await HttpSession(beast::tcp_stream(std::move(sock)));
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;  // the client refused our certificate, or spoke plain HTTP
    co_await HttpSession(std::move(stream));
  }

  void Accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        Accept();
        return;
      }
      auto ex = sock.get_executor();
      net::co_spawn(ex, Serve(std::move(sock)), [](std::exception_ptr) {});
      Accept();
    });
  }

  std::shared_ptr<WsConnection> NewestOpen() const {
    for (auto it = ws_conns.rbegin(); it != ws_conns.rend(); ++it)
      if ((*it)->open) return *it;
    return nullptr;
  }
};

// ---- WebSocket side ------------------------------------------------------------------------

template <class Stream>
net::awaitable<void> FakeBackend::Impl::WsSession(Stream stream, http::request<http::string_body> req,
                                                  std::string query) {
  // Filled in with the WebSocket side.
  (void)stream;
  (void)req;
  (void)query;
  co_return;
}

// ---- public face ---------------------------------------------------------------------------

FakeBackend::FakeBackend(FakeBackendOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  if (impl_->opts.tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3);
    impl_->tls->use_certificate_chain_file(impl_->opts.cert_file);
    impl_->tls->use_private_key_file(impl_->opts.key_file, ssl::context::pem);
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

FakeBackend::~FakeBackend() {
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);  // no io thread runs any more
}

std::uint16_t FakeBackend::Port() const { return impl_->port; }

std::string FakeBackend::BaseUrl() const {
  return (impl_->opts.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void FakeBackend::Reply(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  Route& r = impl_->routes[{method, path}];
  r.standing = std::move(reply);
  r.handler = nullptr;
}

void FakeBackend::ReplyOnce(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  Route& r = impl_->routes[{method, path}];
  r.once.push_back(std::move(reply));
  r.handler = nullptr;
}

void FakeBackend::Handle(const std::string& method, const std::string& path,
                         std::function<FakeReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  Route& r = impl_->routes[{method, path}];
  r = Route{};
  r.handler = std::move(handler);
}

std::vector<RecordedRequest> FakeBackend::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeBackend::Requests(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->requests)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

bool FakeBackend::WaitForRequests(const std::string& method, const std::string& path, std::size_t n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : impl_->requests)
      if (r.method == method && r.path == path) ++count;
    return count >= n;
  });
}

void FakeBackend::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::size_t FakeBackend::WsConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_conns.size();
}

bool FakeBackend::WaitForWsConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ws_conns.size() >= n; });
}

std::string FakeBackend::WsQuery(std::size_t i) const {
  std::lock_guard lock(impl_->mu);
  return i < impl_->ws_conns.size() ? impl_->ws_conns[i]->query : std::string();
}

bool FakeBackend::WsSend(const std::string& text) {
  std::shared_ptr<WsConnection> c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->NewestOpen();
  }
  if (!c || !c->send) return false;
  c->send(text);
  return true;
}

std::optional<std::string> FakeBackend::WsAwaitResponse(const std::string& id, std::chrono::milliseconds timeout) {
  (void)id;
  (void)timeout;
  return std::nullopt;
}

std::vector<std::string> FakeBackend::WsMessages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_messages;
}

bool FakeBackend::WsPing(const std::string& data) {
  std::shared_ptr<WsConnection> c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->NewestOpen();
  }
  if (!c || !c->ping) return false;
  c->ping(data);
  return true;
}

std::vector<std::string> FakeBackend::WsPongs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_pongs;
}

std::size_t FakeBackend::WsPingsReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_pings;
}

void FakeBackend::WsSetAnswerPings(bool answer) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_answer_pings = answer;
}

void FakeBackend::WsClose(bool abrupt) {
  std::shared_ptr<WsConnection> c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->NewestOpen();
  }
  if (c && c->close) c->close(abrupt);
}

// ---- certificates --------------------------------------------------------------------------

namespace {

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::optional<TestCerts> MakeTestCerts(const std::string& dir) {
  const std::string d = dir + "/";
  TestCerts c{d + "ca.pem", d + "server.pem", d + "server.key"};
  const std::string ca_key = d + "ca.key", csr = d + "server.csr", ext = d + "server.ext";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  if (!Run("openssl req -x509 " + ec + " -keyout " + ShellQuote(ca_key) + " -out " + ShellQuote(c.ca_cert) +
           " -days 2 -subj '/CN=Connector Test CA'" +
           " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'"))
    return std::nullopt;
  if (!Run("openssl req " + ec + " -keyout " + ShellQuote(c.server_key) + " -out " + ShellQuote(csr) +
           " -subj '/CN=localhost'"))
    return std::nullopt;
  {
    std::FILE* f = std::fopen(ext.c_str(), "w");
    if (!f) return std::nullopt;
    std::fputs(
        "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
        "basicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n",
        f);
    std::fclose(f);
  }
  if (!Run("openssl x509 -req -in " + ShellQuote(csr) + " -CA " + ShellQuote(c.ca_cert) + " -CAkey " +
           ShellQuote(ca_key) + " -CAcreateserial -out " + ShellQuote(c.server_cert) + " -days 2 -extfile " +
           ShellQuote(ext)))
    return std::nullopt;
  return c;
}

}  // namespace connector::testing
