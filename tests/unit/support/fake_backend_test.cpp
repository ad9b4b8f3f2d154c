// The fake backend itself: scripted replies, recording, keep-alive, delays, dropped connections
// and TLS with the throw-away certificates. A plain Beast client talks to it.
#include "tests/support/fake_backend.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "tests/support/test_env.hpp"

namespace connector::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Talks to a FakeBackend over loopback with real Beast clients and compares what they receive with
// what the fake was told to answer and what it recorded. Routes are scripted first, then a client
// connects to Port() and exchanges messages, and at the end the recorded requests or frames are
// read. The HTTP tests send through Client, the TLS test builds its own stream, and the WebSocket
// tests use WsClient. Those wait until the fake reports the connection before they use its side of
// the link.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

// One plain keep-alive connection to the fake.
class Client {
 public:
  // Connects at once, and throws if that fails, as no error code is passed.
  explicit Client(std::uint16_t port) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  // Sends and waits for the reply. An empty optional means that the write or the read failed,
  // which is how a dropped connection shows; an HTTP error status is still an Answer.
  std::optional<Answer> Send(http::verb method, const std::string& target, const std::string& body = {},
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    // 11 stands for HTTP/1.1, where a connection stays open by default, so one Client can send
    // many requests.
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    beast::error_code ec;
    http::write(stream_, req, ec);
    if (ec) return std::nullopt;
    http::response<http::string_body> res;
    http::read(stream_, buf_, res, ec);
    if (ec) return std::nullopt;
    return Answer{static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::content_type])};
  }

 private:
  // Declared before the stream, which is built on it and must be destroyed first.
  net::io_context ioc_;
  beast::tcp_stream stream_;
  // Kept across calls, since a read may take in bytes that belong to the next reply.
  beast::flat_buffer buf_;
};

TEST(FakeBackend, RepliesFromScriptedRoutesAndRecordsRequests) {
  FakeBackend backend;
  backend.Reply("GET", "/api/a", {200, R"({"standing":true})"});
  // Replies given once go first, in the order they were added, even though the standing one was
  // there before them: 201, then 202, then 200 for good.
  backend.ReplyOnce("GET", "/api/a", {201, R"({"once":1})"});
  backend.ReplyOnce("GET", "/api/a", {202, R"({"once":2})"});
  backend.Handle("POST", "/api/echo", [](const RecordedRequest& r) {
    return FakeReply{200, r.body + "|" + r.query + "|" + r.Header("x-token"), {{"Content-Type", "text/plain"}}};
  });

  struct Case {
    http::verb method;
    std::string target, body;
    int want_status;
    std::string want_body, want_type;
  };
  // The order matters, as each GET of /api/a uses up a reply. A query does not change the route
  // (?x=1 takes the second one), but the method does: POST on /api/a is a 404.
  const Case cases[] = {
      {http::verb::get, "/api/a", "", 201, R"({"once":1})", "application/json"},
      {http::verb::get, "/api/a?x=1", "", 202, R"({"once":2})", "application/json"},
      {http::verb::get, "/api/a", "", 200, R"({"standing":true})", "application/json"},
      {http::verb::get, "/api/a", "", 200, R"({"standing":true})", "application/json"},
      {http::verb::post, "/api/echo?k=v", "hello", 200, "hello|k=v|secret", "text/plain"},
      {http::verb::post, "/api/a", "", 404, "not found", "text/plain; charset=utf-8"},
      {http::verb::get, "/nowhere", "", 404, "not found", "text/plain; charset=utf-8"},
  };
  Client client(backend.Port());  // every case on the same keep-alive connection
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = client.Send(c.method, c.target, c.body, {{"X-Token", "secret"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.want_status);
    EXPECT_EQ(a->body, c.want_body);
    EXPECT_EQ(a->content_type, c.want_type);
  }

  auto all = backend.Requests();
  // Requests that matched no route are recorded too, so all seven count.
  ASSERT_EQ(all.size(), std::size(cases));
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_EQ(all[1].target, "/api/a?x=1");
  EXPECT_EQ(all[1].path, "/api/a");
  EXPECT_EQ(all[1].query, "x=1");
  EXPECT_EQ(all[4].body, "hello");
  EXPECT_EQ(all[4].Header("X-TOKEN"), "secret");
  EXPECT_EQ(all[4].Header("absent"), "");
  EXPECT_LE(all[0].at, all[1].at);
  EXPECT_EQ(backend.Requests("GET", "/api/a").size(), 4u);
  EXPECT_TRUE(backend.WaitForRequests("POST", "/api/echo", 1, 10ms));
  // Only one such request came, so this waits out its 10 ms and gives false.
  EXPECT_FALSE(backend.WaitForRequests("POST", "/api/echo", 2, 10ms));
  backend.ClearRequests();
  EXPECT_TRUE(backend.Requests().empty());
}

TEST(FakeBackend, DelayAndDroppedConnection) {
  FakeBackend backend;
  FakeReply slow{200, "{}"};
  slow.delay = 50ms;
  backend.Reply("GET", "/slow", slow);
  FakeReply drop;
  drop.drop_connection = true;
  backend.Reply("GET", "/drop", drop);

  Client client(backend.Port());
  auto start = std::chrono::steady_clock::now();
  auto a = client.Send(http::verb::get, "/slow");
  ASSERT_TRUE(a);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // The fake hangs up without a reply, so the read fails, yet the request is recorded. It comes
  // last because the connection is gone afterwards.
  EXPECT_FALSE(client.Send(http::verb::get, "/drop"));
  EXPECT_EQ(backend.Requests("GET", "/drop").size(), 1u);
}

TEST(FakeBackend, WaitForRequestsWakesWhenTheRequestArrives) {
  FakeBackend backend;
  std::thread t([&] {
    Client client(backend.Port());
    // No route is scripted, so the client gets a 404; being recorded is enough to wake the waiter.
    client.Send(http::verb::put, "/late", "x");
  });
  // An EXPECT, because an ASSERT would leave the test before the join, and destroying a running
  // thread ends the program.
  EXPECT_TRUE(backend.WaitForRequests("PUT", "/late", 1, 5s));
  t.join();
}

TEST(FakeBackend, ServesTlsWithTheTestCertificates) {
  TempDir dir;
  auto certs = MakeTestCerts(dir.path());
  ASSERT_TRUE(certs);
  FakeBackend backend({.tls = true, .cert_file = certs->server_cert, .key_file = certs->server_key});
  backend.Reply("GET", "/api/tls", {200, R"({"ok":true})"});
  EXPECT_EQ(backend.BaseUrl(), "https://localhost:" + std::to_string(backend.Port()));

  struct Case {
    std::string name;
    std::string host;       // name checked against the certificate
    bool trust_ca;
    bool want_ok;
  };
  const Case cases[] = {
      {"localhost", "localhost", true, true},
      {"ip_address", "127.0.0.1", true, true},
      {"wrong_name", "example.com", true, false},
      {"untrusted_ca", "localhost", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    if (c.trust_ca) ctx.load_verify_file(certs->ca_cert);
    // Without this a client takes any certificate, and the two cases that must fail would connect.
    ctx.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    stream.set_verify_callback(ssl::host_name_verification(c.host));
    beast::get_lowest_layer(stream).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), backend.Port()));
    beast::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, c.want_ok) << ec.message();
    // After a refused handshake there is no session to send a request on.
    if (ec) continue;
    http::request<http::string_body> req{http::verb::get, "/api/tls", 11};
    req.set(http::field::host, "localhost");
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    EXPECT_EQ(res.body(), R"({"ok":true})");
  }
}


// ---- WebSocket side ------------------------------------------------------------------------

// A Beast WebSocket client that records the control frames it sees while reading.
struct WsClient {
  net::io_context ioc;
  // Built on the io_context above, so the order of these two members matters.
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::vector<std::pair<websocket::frame_type, std::string>> controls;

  // An error code that tests as false means the link is open, hence the ASSERT_FALSE around the
  // calls. A refused upgrade comes back as an error too, not as an exception.
  beast::error_code Open(std::uint16_t port, const std::string& target) {
    beast::error_code ec;
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    // Beast calls this only from within a read, and the payload is valid only during the call, so
    // it is copied.
    ws.control_callback([this](websocket::frame_type t, beast::string_view p) { controls.emplace_back(t, std::string(p)); });
    ws.handshake("127.0.0.1", target, ec);
    return ec;
  }
  // Returns at the next data message or error. Pings met on the way are answered and recorded, so
  // a test has to read for its client to react to them.
  std::pair<beast::error_code, std::string> Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    return {ec, beast::buffers_to_string(buf.data())};
  }
};

TEST(FakeBackendWs, AcceptsTheLinkAndExchangesMessages) {
  FakeBackend backend;
  WsClient c;
  ASSERT_FALSE(c.Open(backend.Port(), "/ws/connector?connector_token=t&connector_id=c1"));
  ASSERT_TRUE(backend.WaitForWsConnections(1));
  EXPECT_EQ(backend.WsQuery(0), "connector_token=t&connector_id=c1");
  EXPECT_TRUE(backend.WsOpen());
  EXPECT_EQ(backend.Requests("GET", "/ws/connector").size(), 1u);

  ASSERT_TRUE(backend.WsSend("not json at all"));
  auto [ec, text] = c.Read();
  ASSERT_FALSE(ec);
  EXPECT_EQ(text, "not json at all");

  const std::string big(200'000, 'x');  // a 64-bit length on the wire
  c.ws.text(true);
  c.ws.write(net::buffer(std::string(R"({"id":"r1","success":true})")));
  const std::string long_message = R"({"id":7,"pad":")" + big + R"("})";
  c.ws.write(net::buffer(long_message));
  auto r1 = backend.WsAwaitResponse("r1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, R"({"id":"r1","success":true})");
  // A numeric id is looked up by its text, so "7" finds the message with "id":7.
  auto r7 = backend.WsAwaitResponse("7");
  ASSERT_TRUE(r7);
  EXPECT_EQ(*r7, long_message);
  EXPECT_FALSE(backend.WsAwaitResponse("absent", 20ms));
  // Waiting for a response does not take it out of the record.
  EXPECT_EQ(backend.WsMessages().size(), 2u);
}

TEST(FakeBackendWs, PingsAndPongs) {
  struct Case {
    std::string name;
    bool answer_pings;
  };
  for (const Case& k : {Case{"answers", true}, Case{"stays_silent", false}}) {
    SCOPED_TRACE(k.name);
    FakeBackend backend;
    backend.WsSetAnswerPings(k.answer_pings);
    WsClient c;
    ASSERT_FALSE(c.Open(backend.Port(), "/ws/connector"));
    ASSERT_TRUE(backend.WaitForWsConnections(1));

    c.ws.ping("hb-1");
    // The client's ping must have arrived before the fake sends its own, or the order of the
    // control frames below would be open.
    ASSERT_TRUE(WaitFor([&] { return backend.WsPingsReceived() == 1; }));
    // The fake's own ping: the client's stream answers it with a pong carrying the data.
    ASSERT_TRUE(backend.WsPing("from-backend"));
    ASSERT_TRUE(backend.WsSend("marker"));
    auto [ec, text] = c.Read();  // control frames before the marker are seen by now
    ASSERT_FALSE(ec);
    EXPECT_EQ(text, "marker");
    std::vector<std::pair<websocket::frame_type, std::string>> want = {{websocket::frame_type::ping, "from-backend"}};
    // With answers on, the pong for hb-1 was sent before the fake's ping and so comes first; with
    // answers off, the ping is the only control frame.
    if (k.answer_pings) want.insert(want.begin(), {websocket::frame_type::pong, "hb-1"});
    EXPECT_EQ(c.controls, want);
    ASSERT_TRUE(WaitFor([&] { return backend.WsPongs().size() == 1; }));
    EXPECT_EQ(backend.WsPongs()[0], "from-backend");
  }
}

TEST(FakeBackendWs, ClosesCleanlyOrAbruptly) {
  struct Case {
    std::string name;
    bool abrupt;
  };
  for (const Case& k : {Case{"clean", false}, Case{"abrupt", true}}) {
    SCOPED_TRACE(k.name);
    FakeBackend backend;
    WsClient c;
    ASSERT_FALSE(c.Open(backend.Port(), "/ws/connector"));
    ASSERT_TRUE(backend.WaitForWsConnections(1));
    backend.WsClose(k.abrupt);
    auto [ec, text] = c.Read();
    // Which error an abrupt end gives depends on the system, so any will do except the one that
    // stands for a proper closing handshake.
    if (k.abrupt) {
      EXPECT_TRUE(ec && ec != websocket::error::closed) << ec.message();
    } else {
      EXPECT_EQ(ec, websocket::error::closed) << ec.message();
      EXPECT_EQ(c.ws.reason().code, websocket::close_code::normal);
    }
    // The fake may notice the end of the link a little later than the client, so its state is
    // waited for.
    EXPECT_TRUE(WaitFor([&] { return !backend.WsOpen(); }));
    EXPECT_FALSE(backend.WsSend("late"));
  }
}

TEST(FakeBackendWs, AScriptedRouteRefusesTheUpgrade) {
  FakeBackend backend;
  // A scripted reply on the link's path goes before the upgrade, and as it is given once, the
  // second client gets through.
  backend.ReplyOnce("GET", "/ws/connector", {401, R"({"error":"invalid token"})"});
  WsClient refused;
  EXPECT_EQ(refused.Open(backend.Port(), "/ws/connector?token=bad"), websocket::error::upgrade_declined);
  WsClient accepted;
  EXPECT_FALSE(accepted.Open(backend.Port(), "/ws/connector?token=good"));
  ASSERT_TRUE(backend.WaitForWsConnections(1));
  // A refused upgrade is not counted as a connection, so index 0 below is the second client.
  EXPECT_EQ(backend.WsConnectionCount(), 1u);
  EXPECT_EQ(backend.WsQuery(0), "token=good");
}

}  // namespace
}  // namespace connector::testing
