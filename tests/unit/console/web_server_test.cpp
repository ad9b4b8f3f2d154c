#include "connector/console/web_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "connector/support/timings.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/test_env.hpp"

namespace connector::console {
namespace {

using namespace std::chrono_literals;
using connector::testing::HttpRequestOnce;
using connector::testing::RawHttpConnection;
using connector::testing::WaitFor;

// A gate a handler waits on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitOpen(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Shrunk timings for the whole binary, set once before any server or task thread runs.
class TimingsEnv : public ::testing::Environment {
 public:
  void SetUp() override { SetTimings(Timings::ForTests()); }
};
const auto* const kTestTimings = ::testing::AddGlobalTestEnvironment(new TimingsEnv);

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Router>();
    r->Handle("GET", "/hello", [](const HttpRequest&) { return HttpResponse::Text(200, "hello"); });
    r->Handle({"GET", "HEAD"}, "/doc", [](const HttpRequest&) {
      HttpResponse res;
      res.Set("Content-Type", "application/json");
      res.Set("X-Extra", "1");
      res.body = "{\"a\":1}\n";
      return res;
    });
    r->Handle("GET", "/inline", Handler([](const HttpRequest&) { return HttpResponse::Text(200, "inline"); }).NonBlocking());
    r->Handle("POST", "/echo", [](const HttpRequest& q) { return HttpResponse::Text(200, std::to_string(q.body.size())); });
    r->Handle("GET", "/slow", [this](const HttpRequest&) {
      slow_started_ = true;
      gate_.WaitOpen(5s);
      return HttpResponse::Text(200, "slow");
    });
    r->Handle("GET", "/inject", [](const HttpRequest&) {
      HttpResponse res = HttpResponse::Text(200, "x");
      res.Set("X-Note", "a\r\nX-Evil: 1");
      res.Set("Bad Name", "v");
      return res;
    });
    r->Handle("GET", "/nobody", [](const HttpRequest&) {
      HttpResponse res;
      res.body = "{\"status\":\"ok\"}\n";
      return res;
    });
    r->Handle("GET", "/stream", Handler::Stream([](const HttpRequest&, std::shared_ptr<ResponseWriter> w) {
      w->WriteHeaders(200, {{"Content-Type", "text/event-stream"}});
      for (int i = 0; i < 3; ++i) w->WriteChunk("data: " + std::to_string(i) + "\n\n");
      w->Finish();
    }));
    r->Handle("GET", "/stream-status/{code}", Handler::Stream([](const HttpRequest& q, std::shared_ptr<ResponseWriter> w) {
      w->WriteHeaders(std::stoi(q.Var("code")), {{"Content-Type", "text/plain"}});
      w->WriteChunk("not for this status");
      w->Finish();
    }));
    r->Handle("GET", "/endless", Handler::Stream([this](const HttpRequest&, std::shared_ptr<ResponseWriter> w) {
      // Streams from another thread until the client leaves.
      std::thread([this, w] {
        w->WriteHeaders(200, {{"Content-Type", "text/event-stream"}});
        while (w->WriteChunk("data: tick\n\n")) {
          if (w->ClientGone()) break;
          gate_.WaitOpen(5ms);  // pace the stream
        }
        stream_saw_gone_ = true;
      }).detach();
    }));
    r->Handle("GET", "/say/{word}", [](const HttpRequest& q) { return HttpResponse::Text(200, q.Var("word")); });
    r->Handle("GET", "/say-inline/{word}",
              Handler([](const HttpRequest& q) { return HttpResponse::Text(200, q.Var("word")); }).NonBlocking());
    r->Handle("POST", "/count", [this](const HttpRequest& q) {
      ++posts_;
      return HttpResponse::Text(200, "posted " + q.body);
    });
    r->Handle("GET", "/throws", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
    r->Handle("GET", "/page", Handler([this](const HttpRequest&) {
                ++pages_;
                HttpResponse res;
                res.body.assign(4 << 10, 'p');
                return res;
              }).NonBlocking());
    r->Handle("GET", "/patterned/{size}", [](const HttpRequest& q) {
      HttpResponse res;
      res.body = Patterned(std::stoul(q.Var("size")));
      return res;
    });
    r->Handle("GET", "/big", Handler([](const HttpRequest&) {
                HttpResponse res;
                res.body.assign(256 << 10, 'b');
                return res;
              }).NonBlocking());
    router_ = r;
    Restart(DefaultOptions());
  }

  static ServerOptions DefaultOptions() {
    ServerOptions opts;
    opts.address = "127.0.0.1";
    opts.port = 0;
    opts.io_threads = 2;
    opts.max_body_bytes = 1 << 20;
    return opts;
  }

  // Serves the same routes from a new server with these options.
  void Restart(const ServerOptions& opts) {
    if (server_) server_->Stop();
    auto s = WebServer::Start(router_, opts);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
  }

  void TearDown() override {
    gate_.Open();
    if (server_) server_->Stop();
  }

  std::uint16_t port() const { return server_->Port(); }

  // `n` connections, each of which has sent `bytes`; empty when one fails.
  std::vector<RawHttpConnection> OpenSending(int n, const std::string& bytes) {
    std::vector<RawHttpConnection> out;
    for (int i = 0; i < n; ++i) {
      auto c = RawHttpConnection::Connect(port());
      if (!c || !c->Send(bytes)) return {};
      out.push_back(std::move(*c));
    }
    return out;
  }

  // Each connection's next reply has this body.
  static void ExpectReplies(std::vector<RawHttpConnection>& conns, const std::string& body) {
    for (auto& c : conns) {
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, body);
    }
  }

  // Bytes that tell a piece sent twice, skipped or out of place.
  static std::string Patterned(std::size_t size) {
    std::string out(size, ' ');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i / 4093 + i) % 26);
    return out;
  }

  std::shared_ptr<Router> router_;
  std::unique_ptr<WebServer> server_;
  Gate gate_;
  std::atomic<bool> slow_started_{false};
  std::atomic<bool> stream_saw_gone_{false};
  std::atomic<int> posts_{0};
  std::atomic<int> pages_{0};
};

TEST_F(WebServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  for (const char* path : {"/hello", "/inline", "/hello"}) {
    SCOPED_TRACE(path);
    auto r = c->Request("GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->HasHeader("Connection"));
    EXPECT_TRUE(r->HasHeader("Date"));
  }
}

// Connections are spread over the I/O threads and each stays on its own: every one of them,
// whichever thread it landed on, is served, for handlers that run inline and for those that run
// on a handler thread.
TEST_F(WebServerTest, EveryConnectionIsServedWhicheverIoThreadItLandsOn) {
  ServerOptions opts = DefaultOptions();
  opts.io_threads = 4;
  Restart(opts);
  for (const char* path : {"/hello", "/inline"}) {
    SCOPED_TRACE(path);
    auto conns = OpenSending(12, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(conns.size(), 12u);
    const std::string body = std::string(path + 1) + "\n";
    ExpectReplies(conns, body);
    for (auto& c : conns) {  // and again on the same connection
      auto r = c.Request("GET", path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, body);
    }
  }
}

TEST_F(WebServerTest, HeadSendsHeadersOfGetWithoutBody) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  auto head = c->Request("HEAD", "/doc");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "8");
  EXPECT_EQ(head->Header("Content-Type"), "application/json");
  EXPECT_EQ(head->Header("X-Extra"), "1");
  // Had a body been sent, it would be read here as the next reply's start.
  auto get = c->Request("GET", "/doc");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "{\"a\":1}\n");
}

TEST_F(WebServerTest, PipelinedRequestsAnswerInOrder) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return slow_started_.load(); }));
  gate_.Open();
  auto first = c->Read();
  auto second = c->Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "slow\n");
  EXPECT_EQ(second->body, "hello\n");
}

// Requests sent together in one packet, then requests of other lengths on the same connection:
// every reply answers its own request, and nothing is served twice.
TEST_F(WebServerTest, PipelinedBytesNeverReplayOnLaterRequests) {
  struct Case {
    const char* name;
    std::string batch;                  // sent in one write
    std::vector<std::string> replies;   // bodies expected for the batch, in order
  };
  const std::string get_inline = "GET /say-inline/one HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string get_worker = "GET /say/two HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody";
  const Case cases[] = {
      {"TwoInline", get_inline + get_inline, {"one\n", "one\n"}},
      {"InlineThenWorker", get_inline + get_worker, {"one\n", "two\n"}},
      {"WorkerThenPost", get_worker + post, {"two\n", "posted body\n"}},
      {"InlineThenPostThenInline", get_inline + post + get_inline, {"one\n", "posted body\n", "one\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posts_ = 0;
    auto conn = RawHttpConnection::Connect(port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.batch));
    for (const auto& want : c.replies) {
      auto r = conn->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, want);
    }
    const int posts_in_batch = posts_;
    // Later requests, shorter and longer than the batch, each get their own reply.
    for (std::size_t len : {3u, 20u, 60u, 200u, 3000u}) {
      const std::string word(len, 'w');
      for (const char* route : {"/say/", "/say-inline/"}) {
        auto r = conn->Request("GET", route + word);
        ASSERT_TRUE(r) << route << len;
        EXPECT_EQ(r->body, word + "\n") << route << len;
      }
    }
    EXPECT_EQ(posts_.load(), posts_in_batch);
  }
}

// A handler thread's reply goes out from that thread as far as the socket takes it, the rest
// through the connection's own writes. Replies of every size arrive whole and in order, each
// followed by the answer to the next request on the same connection. (The client reads as the
// reply comes: one that waited for megabytes to be written would meet the write time-out of the
// shrunk timings on a loaded machine.)
TEST_F(WebServerTest, HandlerRepliesOfEverySizeArriveWholeAndInOrder) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  for (std::size_t size : {std::size_t{1}, std::size_t{4093}, std::size_t{256} << 10, std::size_t{2} << 20}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(c->Send("GET /patterned/" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c->Read(false, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(r->body.size(), size);
    EXPECT_TRUE(r->body == Patterned(size));
    auto next = c->Request("GET", "/say/after");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "after\n");
  }
}

// An ordinary keep-alive client alternating GET and POST: no reply is lost, mixed up or repeated.
TEST_F(WebServerTest, KeepAliveClientAlternatingGetAndPost) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  for (int i = 0; i < 200; ++i) {
    const std::string word = "w" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), 'x');
    auto g = c->Request("GET", (i % 3 == 0 ? "/say-inline/" : "/say/") + word);
    ASSERT_TRUE(g) << "round " << i;
    ASSERT_EQ(g->body, word + "\n") << "round " << i;
    auto p = c->Request("POST", "/count", {}, word);
    ASSERT_TRUE(p) << "round " << i;
    ASSERT_EQ(p->body, "posted " + word + "\n") << "round " << i;
  }
  EXPECT_EQ(posts_.load(), 200);
}

TEST_F(WebServerTest, SlowHandlerDoesNotStallOtherClients) {
  auto slow = RawHttpConnection::Connect(port());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return slow_started_.load(); }));
  for (int i = 0; i < 8; ++i) {
    auto r = HttpRequestOnce(port(), "GET", "/hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  gate_.Open();
  auto r = slow->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow\n");
}

struct BodyCase {
  std::string name;
  // The raw bytes, made when the case runs: some are megabytes, and every test process would
  // otherwise build (and the test framework copy) all of them at start-up.
  std::string (*request)();
  int status;
  bool closes;
  friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

class WebServerBodies : public WebServerTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(WebServerBodies, LimitsAndMalformedRequests) {
  const auto& c = GetParam();
  auto conn = RawHttpConnection::Connect(port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(c.request()));
  auto r = conn->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  if (c.closes) {
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn->WaitClosed(2s));
  } else {
    EXPECT_TRUE(conn->Request("GET", "/hello").has_value());
  }
}

std::string chunked(std::size_t total) {
  std::string out;
  std::string piece(64 << 10, 'x');
  for (std::size_t sent = 0; sent < total; sent += piece.size()) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

const std::vector<BodyCase> kBodyCases = {
    {"BodyAtLimit",
     [] { return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b'); },
     200, false},
    {"AnnouncedBodyOverLimit",
     [] { return std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n"); }, 413, true},
    {"ChunkedBodyOverLimit",
     [] { return "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(2 << 20); }, 413,
     true},
    {"ChunkedBodyUnderLimit",
     [] { return "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(128 << 10); }, 200,
     false},
    {"Garbage", [] { return std::string("NOT HTTP AT ALL\r\n\r\n"); }, 400, true},
    {"BadContentLength", [] { return std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"); },
     400, true},
    {"HeaderValueOver64KiB",
     [] { return "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70'000, 'h') + "\r\n\r\n"; }, 431, true},
    {"HeaderNameOver64KiB",
     [] { return "GET /hello HTTP/1.1\r\nHost: x\r\n" + std::string(70'000, 'n') + ": v\r\n\r\n"; }, 431, true},
    {"HeaderTooLarge",
     [] { return "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 << 10, 'h') + "\r\n\r\n"; }, 431,
     true},
};

INSTANTIATE_TEST_SUITE_P(WebServer, WebServerBodies, ::testing::ValuesIn(kBodyCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(WebServerTest, ExpectContinueIsAnswered) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim = c->ReadSome(25, 2s);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->Send("abcde"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "5\n");
}

TEST_F(WebServerTest, ClientThatNeverFinishesItsHeadersIsDropped) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(c->WaitClosed(timings().http_header_read_timeout * 6));
}

TEST_F(WebServerTest, IdleKeepAliveConnectionIsClosed) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Request("GET", "/hello"));
  EXPECT_TRUE(c->WaitClosed(timings().http_header_read_timeout * 6));
}

TEST_F(WebServerTest, Http10ClosesUnlessKeepAliveAsked) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /hello HTTP/1.0\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(c->WaitClosed(2s));

  auto k = RawHttpConnection::Connect(port());
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r1 = k->Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Header("Connection"), "keep-alive");
  ASSERT_TRUE(k->Send("GET /hello HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(k->Read().has_value());
}

TEST_F(WebServerTest, HeaderValuesCannotStartNewHeaders) {
  auto r = HttpRequestOnce(port(), "GET", "/inject");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->HasHeader("X-Evil"));
  EXPECT_EQ(r->Header("X-Note"), "a  X-Evil: 1");
  EXPECT_FALSE(r->HasHeader("Bad Name"));
}

TEST_F(WebServerTest, BodyWithoutContentTypeGetsOne) {
  auto r = HttpRequestOnce(port(), "GET", "/nobody");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(WebServerTest, StreamedReplyIsChunkedAndConnectionStaysOpen) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  auto r = c->Request("GET", "/stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(c->Request("GET", "/hello").has_value());
}

// A streamed reply whose status carries no body (a proxy passing on a backend's 204 or 304)
// goes out as a head alone: no chunk framing follows it, so the next reply on the connection
// is read as its own.
TEST_F(WebServerTest, StreamedReplyOfBodylessStatusLeavesTheConnectionClean) {
  for (int code : {204, 304}) {
    SCOPED_TRACE(code);
    auto c = RawHttpConnection::Connect(port());
    ASSERT_TRUE(c);
    auto r = c->Request("GET", "/stream-status/" + std::to_string(code));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, code);
    if (code == 204) EXPECT_FALSE(r->HasHeader("Transfer-Encoding"));
    auto next = c->Request("GET", "/hello");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "hello\n");
  }
}

TEST_F(WebServerTest, StreamNoticesClientLeaving) {
  {
    auto c = RawHttpConnection::Connect(port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(c->ReadSome(64, 1s).empty());
  }  // the client closes here
  EXPECT_TRUE(WaitFor([&] { return stream_saw_gone_.load(); }, 5s));
}

TEST_F(WebServerTest, HandlerExceptionBecomes500) {
  auto r = HttpRequestOnce(port(), "GET", "/throws");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
}

// ---- Limits: connections, handler workers, clients that do not read -------------------------------

// At the cap, a new connection takes the place of the one that has waited longest on its client,
// so clients that trickle their requests cannot lock everybody else out.
TEST_F(WebServerTest, ConnectionCapGivesUpTheLongestWaitingClient) {
  ServerOptions opts = DefaultOptions();
  opts.max_connections = 4;
  Restart(opts);
  std::vector<RawHttpConnection> tricklers;
  for (int i = 0; i < 4; ++i) {
    auto c = RawHttpConnection::Connect(port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /say/never HTTP/1.1\r\nHost: x\r\n"));  // the headers never end
    tricklers.push_back(std::move(*c));
    ASSERT_TRUE(WaitFor([&] { return server_->Connections() == tricklers.size(); }));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto r = HttpRequestOnce(port(), "GET", "/say-inline/ok");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LE(server_->Connections(), 4u);
  }
  // The first trickler was given up first.
  EXPECT_TRUE(tricklers.front().WaitClosed(2s));
}

TEST_F(WebServerTest, ConnectionBeyondCapIsRefusedWhenAllAreBusy) {
  ServerOptions opts = DefaultOptions();
  opts.max_connections = 2;
  Restart(opts);
  auto busy = OpenSending(2, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(busy.size(), 2u);
  // Both handlers running: a connection whose request is not read yet counts as idle, and an idle
  // one would be given up to make room.
  ASSERT_TRUE(WaitFor([&] { return server_->Connections() == 2 && server_->HandlersRunning() == 2; }));
  auto refused = HttpRequestOnce(port(), "GET", "/say-inline/ok");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Connection"), "close");
  gate_.Open();
  ExpectReplies(busy, "slow\n");
}

// Blocking handlers run on a bounded lane: beyond its workers and queue a request is answered 503
// at once, while handlers that never wait keep answering.
TEST_F(WebServerTest, BlockingHandlersBeyondTheLaneAreRefused) {
  ServerOptions opts = DefaultOptions();
  opts.max_handlers = 2;
  opts.max_queued_handlers = 1;
  Restart(opts);
  auto slow = OpenSending(3, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");  // two run, one waits
  ASSERT_EQ(slow.size(), 3u);
  ASSERT_TRUE(WaitFor([&] { return server_->HandlersRunning() == 2 && server_->HandlersQueued() == 1; }));
  auto refused = HttpRequestOnce(port(), "GET", "/say/more");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "1");
  auto inline_reply = HttpRequestOnce(port(), "GET", "/say-inline/health");
  ASSERT_TRUE(inline_reply);
  EXPECT_EQ(inline_reply->body, "health\n");
  gate_.Open();
  ExpectReplies(slow, "slow\n");
}

// A client that pipelines requests and never reads its replies is dropped once a reply stays
// untaken for the write time-out.
TEST_F(WebServerTest, ClientThatNeverReadsIsDropped) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  std::string requests;
  for (int i = 0; i < 100; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";  // 25 MiB of replies
  ASSERT_TRUE(WaitFor([&] { return server_->Connections() == 1; }));
  ASSERT_TRUE(c->Send(requests));
  EXPECT_TRUE(WaitFor([&] { return server_->Connections() == 0; }, timings().http_write_timeout * 10));
}

// A client that pipelines requests without reading gets no more served than what it leaves unread
// in a few socket buffers: the server stops taking its requests until it reads.
TEST_F(WebServerTest, PipelinedRequestsWaitWhileEarlierRepliesAreUnread) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += "GET /page HTTP/1.1\r\nHost: x\r\n\r\n";  // 4 MiB of replies
  ASSERT_TRUE(WaitFor([&] { return server_->Connections() == 1; }));
  ASSERT_TRUE(c->Send(requests));
  EXPECT_TRUE(WaitFor([&] { return server_->Connections() == 0; }, timings().http_write_timeout * 10));
  EXPECT_LT(pages_.load(), 500);
}

// Pipelined requests (sent before the previous reply was written) are served within a budget for
// the whole server, so clients that pipeline floods of requests cannot starve the others.
TEST_F(WebServerTest, PipelinedRequestsAreServedWithinTheServersBudget) {
  ServerOptions opts = DefaultOptions();
  opts.max_pipelined_per_second = 100;
  Restart(opts);
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  std::string requests;
  for (int i = 0; i < 300; ++i) requests += "GET /say-inline/p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Send(requests));
  for (int i = 0; i < 150; ++i) {
    auto r = c->Read();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->body, "p" + std::to_string(i) + "\n");
  }
  // A budget of 100 a second, full at the start: the 150th reply cannot come before 0.5 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  // Clients that do not pipeline are not held back meanwhile.
  auto other = HttpRequestOnce(port(), "GET", "/say-inline/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "other\n");
}

TEST_F(WebServerTest, TakenPortFailsToStart) {
  ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = port();
  auto second = WebServer::Start(router_, opts);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Text().find("listen tcp"), std::string::npos);
}

TEST_F(WebServerTest, StopClosesOpenConnections) {
  auto c = RawHttpConnection::Connect(port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Request("GET", "/hello"));
  server_->Stop();
  EXPECT_TRUE(c->WaitClosed(2s));
  EXPECT_FALSE(RawHttpConnection::Connect(port()).has_value());
}

}  // namespace
}  // namespace connector::console
