// The backend link against the fake backend over real loopback sockets: addresses, calls and
// their answers, reconnection after bad messages and silence, heartbeats both ways, the watchdog,
// the send queue, update orders, and TLS with a throw-away certificate authority.
#include "connector/core/backend_link.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "connector/core/config.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/runtime.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/json.hpp"
#include "connector/support/limits.hpp"
#include "connector/support/log.hpp"
#include "connector/support/tasks.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_proxy.hpp"
#include "tests/support/process_stats.hpp"
#include "tests/support/test_env.hpp"

namespace connector::core {
namespace {

namespace bj = boost::json;
using testing::FakeBackend;
using testing::LogCapture;
using testing::WaitFor;
using namespace std::chrono_literals;
using namespace std::string_literals;

// ---- pure rules ------------------------------------------------------------------------------

TEST(WebSocketURL, FollowsTheBackendAddress) {
  struct Case {
    std::string name, base;
    bool connector_token;
    std::string want;
  };
  const Case cases[] = {
      {"http", "http://127.0.0.1:8080", true, "ws://127.0.0.1:8080/ws/connector?connector_token=T&connector_id=C&version=V"},
      {"https", "https://api.example.com", true, "wss://api.example.com/ws/connector?connector_token=T&connector_id=C&version=V"},
      {"session_token", "https://api.example.com", false, "wss://api.example.com/ws/connector?token=T&connector_id=C&version=V"},
      {"path_kept", "https://h/base", false, "wss://h/base/ws/connector?token=T&connector_id=C&version=V"},
      {"only_first_occurrence", "http://a/http://b", true, "ws://a/http://b/ws/connector?connector_token=T&connector_id=C&version=V"},
      {"other_scheme_untouched", "ftp://h", false, "ftp://h/ws/connector?token=T&connector_id=C&version=V"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(webSocketURL(c.base, c.connector_token, "T", "C", "V"), c.want);
  }
}

// ---- end to end ------------------------------------------------------------------------------

// The fake's responses with the timestamp (which moves) replaced by T.
std::string WithoutTimestamp(const std::string& msg) {
  return std::regex_replace(msg, std::regex(R"("timestamp":-?[0-9]+)"), R"("timestamp":T)");
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(Timings::ForTests()); }

  void Start(const Timings& t, testing::FakeBackendOptions opts = {}) {
    if (!saved_timings_) saved_timings_ = timings();
    SetTimings(t);
    log::SetStderrEnabled(false);
    backend_ = std::make_unique<FakeBackend>(opts);
    setBackendURL(backend_->BaseUrl());
    ConnectorConfig id;
    id.ConnectorToken = "bc_tok";
    id.GroupID = "g1";
    resetIdentityForTests(id);
    setCurrentConnectorID("connector-g1");
    setCurrentGroupID("g1");
    clearFunctionsForTests();
    registerFunctions();
    registrarFuncao("echo_args", [](const bj::object& args) -> Result<bj::object> { return args; });
    registrarFuncao("empty", [](const bj::object&) -> Result<bj::object> { return bj::object(); });
    registrarFuncao("fails", [](const bj::object&) -> Result<bj::object> { return Error::Make("banco indisponível"); });
    registrarFuncao("throws", [](const bj::object&) -> Result<bj::object> { throw std::runtime_error("kaboom"); });
    registrarFuncao("not_a_number", [](const bj::object&) -> Result<bj::object> {
      return bj::object{{"x", std::numeric_limits<double>::quiet_NaN()}};
    });
    registrarFuncao("huge", [](const bj::object&) -> Result<bj::object> {
      bj::object o;
      o["blob"].emplace_string().resize(kMaxResultJsonBytes, 'x');  // past the cap once quoted
      return o;
    });
    // Functions that write their result's text: the link writes it into the reply and never calls
    // their handlers.
    const auto writes = [](const std::string& name, FunctionWriter writer) {
      registrarFuncao(
          name, [](const bj::object&) -> Result<bj::object> { return Error::Make("handler called over the link"); }, {},
          std::move(writer));
    };
    writes("w_echo_args", [](const bj::object& args, std::string& out) { return json::Append(out, bj::value(args)); });
    writes("w_empty", [](const bj::object&, std::string& out) -> Result<void> {
      out += "{}";
      return Ok();
    });
    writes("w_fails", [](const bj::object&, std::string& out) -> Result<void> {
      out += R"({"data":[{"id":1},)";  // part of the text, then the failure
      return Error::Make("banco indisponível");
    });
    writes("w_throws", [](const bj::object&, std::string& out) -> Result<void> {
      out += "{";
      throw std::runtime_error("kaboom");
    });
    writes("w_huge", [](const bj::object&, std::string& out) -> Result<void> {
      out += R"({"blob":")";
      out.append(kMaxResultJsonBytes, 'x');
      out += R"("})";
      return Ok();
    });
  }

  void TearDown() override {
    if (HasFailure()) {  // the link's story helps more than any single assertion
      for (const auto& line : logs_.Lines()) std::fprintf(stderr, "  log: %s\n", line.c_str());
    }
    resetLinkForTests();
    backend_.reset();
    setUpdateHandler(nullptr);
    if (saved_timings_) SetTimings(*saved_timings_);  // as the other tests of this binary expect
  }

  void Connect() {
    connectToBackend();
    ASSERT_TRUE(isLinkConnected());
    ASSERT_TRUE(backend_->WaitForWsConnections(1));
  }

  /// Sends a request and returns its response without the timestamp.
  // Every call is answered: the wait only bounds a broken run (a 64 MiB result takes seconds under
  // sanitizers on a loaded machine).
  std::string Call(const std::string& id, const std::string& request) {
    EXPECT_TRUE(backend_->WsSend(request));
    auto r = backend_->WsAwaitResponse(id, 30s);
    return r ? WithoutTimestamp(*r) : std::string("<no response>");
  }

  LogCapture logs_;
  std::unique_ptr<FakeBackend> backend_;
  std::optional<Timings> saved_timings_;
};

TEST_F(LinkTest, ConnectsWithTheIdentityInTheAddress) {
  Connect();
  EXPECT_EQ(backend_->WsQuery(0), "connector_token=bc_tok&connector_id=connector-g1&version=4.3.16");
  const auto upgrade = backend_->Requests("GET", "/ws/connector").at(0);
  EXPECT_EQ(upgrade.Header("User-Agent"), "");
  EXPECT_EQ(upgrade.Header("Sec-WebSocket-Protocol"), "");
  EXPECT_EQ(upgrade.Header("Host"), "127.0.0.1:" + std::to_string(backend_->Port()));
  EXPECT_TRUE(logs_.Contains("🔌 Connecting WebSocket: Connector connector-g1 (Group: g1)"));
  EXPECT_TRUE(logs_.Contains("✅ WebSocket connected! (Connector: connector-g1, Group: g1)"));
  EXPECT_TRUE(logs_.WaitFor("✍️  Write loop started"));
  EXPECT_TRUE(logs_.WaitFor("🔍 Pong watchdog started - monitoring connection health"));
  // The token never reaches the log.
  for (const auto& line : logs_.Lines()) EXPECT_EQ(line.find("bc_tok"), std::string::npos) << line;
}

TEST_F(LinkTest, DemonstrationFunctionsAnswer) {
  Connect();
  const char* names[] = {"get_out_of_stock_products", "get_top_selling_products", "get_daily_sales",
                         "get_overdue_customers"};
  const char* keys[] = {"produtos", "produtos", "total_vendas", "clientes"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string id = "demo-" + std::to_string(i);
    ASSERT_TRUE(backend_->WsSend(R"({"id":")" + id + R"(","function":")" + names[i] + R"(","timestamp":1})"));
    auto r = backend_->WsAwaitResponse(id);
    ASSERT_TRUE(r);
    auto v = bj::parse(*r).as_object();
    EXPECT_EQ(v["success"], true);
    EXPECT_TRUE(v["data"].as_object().contains(keys[i]));
    EXPECT_TRUE(v["data"].as_object().contains("timestamp"));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(v["timestamp"].as_int64()), static_cast<double>(now), 5);
    EXPECT_TRUE(logs_.WaitFor(std::string("✅ Function ") + names[i] + " executed successfully"));
  }
  // Field order, sorted data keys and the closing line feed, byte for byte.
  const std::string got = Call("o1", R"({"id":"o1","function":"get_overdue_customers"})");
  const std::string want_prefix = R"({"id":"o1","success":true,"data":{"clientes":[{"nome":"Cliente A","valor":"R$ 1.000"}],"timestamp":")";
  EXPECT_EQ(got.rfind(want_prefix, 0), 0u) << got;
  EXPECT_EQ(got.substr(got.size() - 15), "\"timestamp\":T}\n") << got;
  EXPECT_TRUE(logs_.WaitFor("📤 Response sent (ID: o1)"));
  EXPECT_TRUE(logs_.WaitFor("📤 Message sent via writeLoop"));
  EXPECT_TRUE(logs_.Contains("📥 Request received: get_overdue_customers (ID: o1)"));
}

struct CallCase {
  std::string name;
  std::string request;
  std::string want;  // with "timestamp":T
};

class LinkCalls : public LinkTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(LinkCalls, AnswersAsTheBackendExpects) {
  Connect();
  EXPECT_EQ(Call("r1", GetParam().request), GetParam().want);
  // The link goes on serving after every kind of answer.
  EXPECT_EQ(Call("after", R"({"id":"after","function":"empty"})"),
            "{\"id\":\"after\",\"success\":true,\"timestamp\":T}\n");
  EXPECT_EQ(backend_->WsConnectionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkCalls,
    ::testing::ValuesIn(std::vector<CallCase>{
        {"unknown_function", R"({"id":"r1","function":"nope"})",
         "{\"id\":\"r1\",\"success\":false,\"error\":\"Function not found: nope\",\"timestamp\":T}\n"},
        {"variables_become_vars", R"({"id":"r1","function":"echo_args","variables":{"REGION":"south"}})",
         "{\"id\":\"r1\",\"success\":true,\"data\":{\"__vars\":{\"REGION\":\"south\"}},\"timestamp\":T}\n"},
        {"vars_replace_an_argument_of_that_name",
         R"({"id":"r1","function":"echo_args","arguments":{"z":1,"__vars":"mine","a":[2.50,3]},"variables":{"B":"2","A":"1"}})",
         "{\"id\":\"r1\",\"success\":true,\"data\":{\"__vars\":{\"A\":\"1\",\"B\":\"2\"},\"a\":[2.5,3],\"z\":1},\"timestamp\":T}\n"},
        {"empty_variables_add_nothing", R"({"id":"r1","function":"echo_args","variables":{},"arguments":null})",
         "{\"id\":\"r1\",\"success\":true,\"timestamp\":T}\n"},
        {"empty_result_has_no_data", R"({"id":"r1","function":"empty","arguments":{"x":1}})",
         "{\"id\":\"r1\",\"success\":true,\"timestamp\":T}\n"},
        {"handler_error", R"({"id":"r1","function":"fails"})",
         "{\"id\":\"r1\",\"success\":false,\"error\":\"banco indisponível\",\"timestamp\":T}\n"},
        {"handler_throws", R"({"id":"r1","function":"throws"})",
         "{\"id\":\"r1\",\"success\":false,\"error\":\"Function throws failed unexpectedly: kaboom\",\"timestamp\":T}\n"},
        {"unwritable_result", R"({"id":"r1","function":"not_a_number"})",
         "{\"id\":\"r1\",\"success\":false,\"error\":\"json: unsupported value: NaN\",\"timestamp\":T}\n"},
        {"result_over_the_size_cap", R"({"id":"r1","function":"huge"})",
         "{\"id\":\"r1\",\"success\":false,\"error\":\"resultado grande demais: o JSON do resultado de huge passa de "
         "64 MiB (limite do agente)\",\"timestamp\":T}\n"},
        {"html_characters_escaped", R"({"id":"r1","function":"echo_args","arguments":{"q":"<a&b>"}})",
         "{\"id\":\"r1\",\"success\":true,\"data\":{\"q\":\"\\u003ca\\u0026b\\u003e\"},\"timestamp\":T}\n"},
        {"keys_match_without_case", R"({"ID":"r1","Function":"empty","unknown":[1]})",
         "{\"id\":\"r1\",\"success\":true,\"timestamp\":T}\n"},
        {"writer_text_goes_into_the_reply",
         R"({"id":"r1","function":"w_echo_args","arguments":{"z":1,"a":"<a&b>"},"variables":{"B":"2"}})",
         "{\"id\":\"r1\",\"success\":true,\"data\":{\"__vars\":{\"B\":\"2\"},\"a\":\"\\u003ca\\u0026b\\u003e\",\"z\":1},"
         "\"timestamp\":T}\n"},
        {"writer_empty_result_has_no_data", R"({"id":"r1","function":"w_empty"})",
         "{\"id\":\"r1\",\"success\":true,\"timestamp\":T}\n"},
        {"writer_error_drops_its_partial_text", R"({"id":"r1","function":"w_fails"})",
         "{\"id\":\"r1\",\"success\":false,\"error\":\"banco indisponível\",\"timestamp\":T}\n"},
        {"writer_throws", R"({"id":"r1","function":"w_throws"})",
         "{\"id\":\"r1\",\"success\":false,\"error\":\"Function w_throws failed unexpectedly: kaboom\",\"timestamp\":T}\n"},
        {"writer_result_over_the_size_cap", R"({"id":"r1","function":"w_huge"})",
         "{\"id\":\"r1\",\"success\":false,\"error\":\"resultado grande demais: o JSON do resultado de w_huge passa de "
         "64 MiB (limite do agente)\",\"timestamp\":T}\n"},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkTest, AThrowingHandlerNeitherEndsTheProcessNorTheLink) {
  Connect();
  EXPECT_EQ(Call("t1", R"({"id":"t1","function":"throws"})"),
            "{\"id\":\"t1\",\"success\":false,\"error\":\"Function throws failed unexpectedly: kaboom\",\"timestamp\":T}\n");
  EXPECT_TRUE(logs_.WaitFor("❌ Error executing function throws: Function throws failed unexpectedly: kaboom"));
  EXPECT_EQ(Call("t2", R"({"id":"t2","function":"empty"})"), "{\"id\":\"t2\",\"success\":true,\"timestamp\":T}\n");
}

// Messages that do not decode drop the connection: one reconnection after the pause, no answer.
TEST_F(LinkTest, UndecodableMessagesReconnectOnce) {
  struct Case {
    std::string name, message, logged;
  };
  const Case cases[] = {
      {"not_json", "garbage", "❌ Error reading message: invalid character 'g' looking for beginning of value"},
      {"arguments_not_object", R"({"id":"x","function":"empty","arguments":[1]})",
       "❌ Error reading message: json: cannot unmarshal array into Go struct field ConnectorRequest.arguments "
       "of type map[string]interface {}"},
      {"id_not_text", R"({"id":5,"function":"empty"})",
       "❌ Error reading message: json: cannot unmarshal number into Go struct field ConnectorRequest.id of type string"},
      {"fractional_timestamp", R"({"id":"x","timestamp":1.5})",
       "❌ Error reading message: json: cannot unmarshal number 1.5 into Go struct field ConnectorRequest.timestamp "
       "of type int64"},
  };
  Connect();
  std::size_t conns = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(backend_->WsSend(c.message));
    ASSERT_TRUE(backend_->WaitForWsConnections(conns + 1));
    const auto reconnected = backend_->Requests("GET", "/ws/connector").back().at;
    EXPECT_GE(reconnected - sent, timings().ws_reconnect_pause);
    ++conns;
    // Answers continue on the new connection, and no further reconnection happened.
    const std::string id = "after-" + c.name;
    EXPECT_EQ(Call(id, R"({"id":")" + id + R"(","function":"empty"})"),
              "{\"id\":\"" + id + "\",\"success\":true,\"timestamp\":T}\n");
    EXPECT_EQ(backend_->WsConnectionCount(), conns);
    EXPECT_EQ(logs_.Matching(c.logged).size(), 1u);
    EXPECT_EQ(logs_.Matching("🔌 Backend connection lost. Reconnecting...").size(), 1u);
    EXPECT_EQ(logs_.Matching("🔄 Reconnecting to backend...").size(), 1u);
    EXPECT_TRUE(logs_.Contains("🔄 WebSocket closed to force writeLoop exit"));
  }
  EXPECT_FALSE(backend_->WsAwaitResponse("x", 10ms));
}

// Hostile and mangled messages: whatever the backend sends, the agent neither crashes nor hangs,
// and a call sent afterwards is answered (on the same connection, or on the next one when the
// message did not decode).
class LinkFuzz : public LinkTest {
 protected:
  // Sends probe calls until one is answered; false when none was within the bound.
  bool ProbeAnswered(const std::string& tag) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
      const std::string id = "probe-" + tag + "-" + std::to_string(n);
      if (backend_->WsSend(R"({"id":")" + id + R"(","function":"empty"})")) {
        if (auto r = backend_->WsAwaitResponse(id, 500ms)) {
          return WithoutTimestamp(*r) == "{\"id\":\"" + id + "\",\"success\":true,\"timestamp\":T}\n";
        }
      } else {
        std::this_thread::sleep_for(10ms);  // between connections: the next one comes
      }
    }
    return false;
  }
};

TEST_F(LinkFuzz, HostileMessagesLeaveTheLinkServing) {
  const std::string deep_args = std::string(9990, '[') + std::string(9990, ']');
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  const std::string messages[] = {
      "", " ", "null", "[]", "0", "\"x\"", "{", "}", "{}", R"({"id":null,"function":null})",
      R"({"id":"h","function":"echo_args","arguments":{"a":)" + deep_args + "}}",
      R"({"id":"h","function":"echo_args","arguments":{"a":)" + too_deep + "}}",
      R"({"id":"h","function":"echo_args","arguments":{"n":1e400}})",
      R"({"id":"h","function":"echo_args","arguments":{"n":-1e-400,"m":18446744073709551616}})",
      R"({"id":"h","timestamp":9223372036854775808})",
      R"({"id":"h","timestamp":-9223372036854775809})",
      R"({"id":"h","function":"echo_args","arguments":{"a":"\u0000\ud800\udfff\ud800"}})",
      "{\"id\":\"h\",\"function\":\"echo\0args\"}"s,
      "{\"id\":\"h\0\",\"function\":\"empty\"}"s,
      R"({"id":"h","id":"h2","function":"empty","function":"echo_args","arguments":{"a":1,"a":2}})",
      R"({"id":"h","function":"empty","variables":{"A":1}})",
      R"({"id":"h","function":"empty","variables":[]})",
      R"({"id":"h","type":"update_available","version":"9.9.9"})",
      R"({"id":"h","type":"response","success":true,"data":{}})",
      R"({"id":"h","type":"nonsense","function":"empty"})",
      R"({"id":"h","function":"echo_args","arguments":{"__vars":{"x":[1]}},"variables":{"__vars":"y"}})",
      "{\"id\":\"h\",\"function\":\"echo_args\",\"arguments\":{\"k\xff\":\"v\xfe\"}}",
      R"({"id":"h","function":"echo_args","arguments":{"s":")" + std::string(2u << 20, 'x') + R"("}})",
  };
  Connect();
  int i = 0;
  for (const auto& m : messages) {
    SCOPED_TRACE(::testing::Message() << "message " << i << ": " << m.substr(0, 80));
    ASSERT_TRUE(backend_->WsSend(m) || backend_->WaitForWsConnections(backend_->WsConnectionCount() + 1));
    ASSERT_TRUE(ProbeAnswered(std::to_string(i++)));
  }
}

TEST_F(LinkFuzz, MutatedMessagesLeaveTheLinkServing) {
  const std::string seeds[] = {
      R"({"id":"m","function":"echo_args","arguments":{"a":[1,2.5,{"b":null}],"s":"t\u00e9xt"},"variables":{"V":"1"},"timestamp":1})",
      R"({"id":"m","function":"empty","arguments":null})",
      R"({"id":"m","function":"w_echo_args","arguments":{"x":{"y":[true,false]}}})",
      R"({"id":"m","function":"nope"})",
  };
  const std::string pieces[] = {"\"", "\\", "{", "}", "[", "]", ",", ":", "null", "1e999", "-", "\\u",
                                "\xff", "\xc3", std::string(1, '\0'), "\"id\":", "\"arguments\":", "9223372036854775808"};
  const unsigned seed = 20240611;
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  Connect();
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    std::string m = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !m.empty(); ++e) {
      const std::size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0: m[at] = static_cast<char>(rng() % 256); break;
        case 1: m.insert(at, pieces[rng() % std::size(pieces)]); break;
        case 2: m.erase(at, 1 + rng() % 8); break;
        default: m.insert(at, m.substr(at, 1 + rng() % 16)); break;
      }
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << m);
    ASSERT_TRUE(backend_->WsSend(m) || backend_->WaitForWsConnections(backend_->WsConnectionCount() + 1));
    if (round % 8 == 0) ASSERT_TRUE(ProbeAnswered("r" + std::to_string(round)));
  }
  ASSERT_TRUE(ProbeAnswered("end"));
}

TEST_F(LinkTest, ABackendCloseReconnects) {
  struct Case {
    std::string name;
    bool abrupt;
    std::string logged;
  };
  const Case cases[] = {
      {"close_frame", false, "❌ Error reading message: websocket: close 1000 (normal)"},
      {"dropped_socket", true, "❌ Error reading message: "},
  };
  Connect();
  std::size_t conns = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    backend_->WsClose(c.abrupt);
    ASSERT_TRUE(backend_->WaitForWsConnections(++conns));
    EXPECT_TRUE(logs_.Contains(c.logged));
    EXPECT_EQ(logs_.Matching("🔄 Reconnecting to backend...").size(), 1u);
    const std::string id = "after-" + c.name;
    EXPECT_EQ(Call(id, R"({"id":")" + id + R"(","function":"empty"})"),
              "{\"id\":\"" + id + "\",\"success\":true,\"timestamp\":T}\n");
  }
}

TEST_F(LinkTest, SilenceEndsInAReadTimeoutAndAReconnection) {
  backend_->WsSetAnswerPings(false);
  Connect();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(backend_->WaitForWsConnections(2, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, timings().ws_read_timeout);
  EXPECT_TRUE(logs_.Contains("⏱️  Read timeout - no messages for 90s, connection probably dead"));
  EXPECT_GE(backend_->WsPingsReceived(), 1u);  // the agent's heartbeats went unanswered
}

TEST_F(LinkTest, BackendPingsKeepTheLinkAliveWithoutAnsweringOurs) {
  backend_->WsSetAnswerPings(false);
  Connect();
  // Ping at the agent's heartbeat rhythm until the watchdog has checked three times (well past
  // the read time-out and the watchdog's limit).
  std::size_t n = 0;
  while (logs_.Matching("✅ WATCHDOG: Last Pong").size() < 3) {
    ASSERT_TRUE(backend_->WsPing("hb-" + std::to_string(n)));
    ++n;
    ASSERT_TRUE(WaitFor([&] {
      return logs_.Matching("💙 Ping received from backend, Pong sent").size() >= n &&
             logs_.Matching("💓 Heartbeat (Ping) sent successfully").size() >= n;
    }, 3s));
    ASSERT_LT(n, 100u);
  }
  EXPECT_EQ(backend_->WsConnectionCount(), 1u);
  EXPECT_FALSE(logs_.Contains("Read timeout"));
  EXPECT_FALSE(logs_.Contains("WATCHDOG: No Pong"));
  auto pongs = backend_->WsPongs();
  ASSERT_FALSE(pongs.empty());
  EXPECT_EQ(pongs[0], "hb-0");  // each pong carries its ping's data
  EXPECT_GE(backend_->WsPingsReceived(), 3u);
}

TEST_F(LinkTest, TheWatchdogClosesALinkSilentAtTheControlLevel) {
  backend_->WsSetAnswerPings(false);
  Connect();
  // Messages keep the reader's deadline moving, but nothing at the control level arrives.
  std::size_t n = 0;
  while (!logs_.Contains("WATCHDOG: No Pong for")) {
    const std::string id = "keep-" + std::to_string(n++);
    if (!backend_->WsSend(R"({"id":")" + id + R"(","function":"empty"})")) break;
    backend_->WsAwaitResponse(id, 1s);
    WaitFor([&] {
      return logs_.Contains("WATCHDOG: No Pong for") ||
             logs_.Matching("💓 Heartbeat (Ping) sent successfully").size() >= n;
    }, 3s);
    ASSERT_LT(n, 100u);
  }
  EXPECT_TRUE(logs_.WaitFor("⚠️  WATCHDOG: No Pong for"));
  EXPECT_TRUE(logs_.WaitFor("🔄 WATCHDOG: WebSocket closed to force writeLoop exit"));
  ASSERT_TRUE(backend_->WaitForWsConnections(2));
  EXPECT_FALSE(logs_.Contains("Read timeout"));
  EXPECT_TRUE(logs_.Contains("✅ WATCHDOG: Last Pong"));  // the first check, within the limit
}

TEST_F(LinkTest, TwoSimultaneousConnectsMakeOneConnection) {
  // The first dial is refused slowly, so the second call finds the first one still dialling.
  testing::FakeReply slow{503, "busy"};
  slow.delay = 200ms;
  backend_->ReplyOnce("GET", "/ws/connector", slow);
  std::thread first([] { connectToBackend(); });
  ASSERT_TRUE(backend_->WaitForRequests("GET", "/ws/connector", 1));
  connectToBackend();  // returns at once
  EXPECT_TRUE(logs_.Contains("⚠️  Reconnection already in progress, aborting duplicate attempt"));
  EXPECT_FALSE(isLinkConnected());
  first.join();
  EXPECT_TRUE(isLinkConnected());
  EXPECT_EQ(backend_->WsConnectionCount(), 1u);
  EXPECT_EQ(logs_.Matching("❌ Connection error: websocket: bad handshake (HTTP status 503). Retrying in 5s...").size(), 1u);
  const auto reqs = backend_->Requests("GET", "/ws/connector");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(reqs[1].at - reqs[0].at, slow.delay + timings().ws_dial_retry);
}

// A sign-in or activation whose connect comes while an earlier dial still runs: the earlier one
// opens its connection with the old credentials, then connects again with the new ones. With the
// same credentials nothing more happens.
TEST_F(LinkTest, AConnectAskedDuringADialWithNewCredentialsIsMadeAfterIt) {
  struct Case {
    const char* name;
    const char* new_token;
    std::size_t connections;
  };
  const Case cases[] = {{"same_credentials", "bc_tok", 1}, {"new_token", "bc_new", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetLinkForTests();
    resetIdentityForTests({"connector-g1", "", "bc_tok", "", "g1", "G", "", ""});
    backend_->ClearRequests();
    const std::size_t before = backend_->WsConnectionCount();
    backend_->WsDelayUpgrades(300ms);
    std::thread first([] { connectToBackend(); });
    ASSERT_TRUE(backend_->WaitForRequests("GET", "/ws/connector", 1));
    resetIdentityForTests({"connector-g1", "", c.new_token, "", "g1", "G", "", ""});
    logs_.Clear();
    connectToBackend();  // refused while the first dial runs
    EXPECT_TRUE(logs_.Contains("⚠️  Reconnection already in progress, aborting duplicate attempt"));
    first.join();
    backend_->WsDelayUpgrades(0ms);
    ASSERT_TRUE(backend_->WaitForWsConnections(before + c.connections));
    ASSERT_TRUE(WaitFor([&] { return isLinkConnected() && backend_->WsOpenCount() == 1; }));
    EXPECT_EQ(backend_->WsConnectionCount(), before + c.connections);
    EXPECT_NE(backend_->WsQuery(backend_->WsConnectionCount() - 1).find(std::string("connector_token=") + c.new_token),
              std::string::npos);
    const std::string id = std::string("after-") + c.name;
    EXPECT_EQ(Call(id, R"({"id":")" + id + R"(","function":"empty"})"),
              "{\"id\":\"" + id + "\",\"success\":true,\"timestamp\":T}\n");
  }
}

TEST_F(LinkTest, ANewConnectClosesTheOpenOneFirst) {
  Connect();
  EXPECT_EQ(Call("a", R"({"id":"a","function":"empty"})"), "{\"id\":\"a\",\"success\":true,\"timestamp\":T}\n");
  connectToBackend();  // as a login or token activation does
  ASSERT_TRUE(backend_->WaitForWsConnections(2));
  EXPECT_TRUE(WaitFor([&] { return backend_->WsOpenCount() == 1; }));
  EXPECT_TRUE(logs_.Contains("🔄 Closing the open backend connection before opening a new one"));
  EXPECT_EQ(Call("b", R"({"id":"b","function":"empty"})"), "{\"id\":\"b\",\"success\":true,\"timestamp\":T}\n");
  // The earlier connection neither reconnects nor reports a loss.
  EXPECT_FALSE(logs_.Contains("Backend connection lost"));
  EXPECT_EQ(backend_->WsConnectionCount(), 2u);
}

// A call still running when a token activation or sign-in replaces the link: its reply goes out
// on the new link only when that link serves the same connector and group. One of another
// connector or group never gets it (its results belong to the earlier one); it is dropped with the
// drop line instead.
TEST_F(LinkTest, ARunningCallsReplyReachesOnlyALinkOfItsOwnConnector) {
  struct Case {
    const char* name;
    ConnectorConfig next;
    bool delivered;
  };
  const Case cases[] = {
      {"new_token_same_connector", {"connector-g1", "", "bc_rotated", "", "g1", "G", "", ""}, true},
      {"other_connector", {"connector-g2", "", "bc_other", "", "g1", "G", "", ""}, false},
      {"other_group", {"connector-g1", "", "bc_other", "", "g2", "G2", "", ""}, false},
  };
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  registrarFuncao("held", [&](const bj::object&) -> Result<bj::object> {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return bj::object{{"rows", "of the first connector"}};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetLinkForTests();
    const ConnectorConfig first{"connector-g1", "", "bc_tok", "", "g1", "G", "", ""};
    resetIdentityForTests(first);
    setCurrentConnectorID(first.ConnectorID);
    setCurrentGroupID(first.GroupID);
    {
      std::lock_guard lock(mu);
      entered = release = false;
    }
    const std::size_t before = backend_->WsConnectionCount();
    connectToBackend();
    ASSERT_TRUE(backend_->WaitForWsConnections(before + 1));
    const std::string id = std::string("held-") + c.name;
    ASSERT_TRUE(backend_->WsSend(R"({"id":")" + id + R"(","function":"held"})"));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
    }
    // The console activates a token (or signs in): the identity changes and the link is replaced.
    resetIdentityForTests(c.next);
    setCurrentConnectorID(c.next.ConnectorID);
    setCurrentGroupID(c.next.GroupID);
    connectToBackend();
    ASSERT_TRUE(backend_->WaitForWsConnections(before + 2));
    ASSERT_TRUE(WaitFor([&] { return isLinkConnected() && backend_->WsOpenCount() == 1; }));
    logs_.Clear();
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    if (c.delivered) {
      ASSERT_TRUE(backend_->WsAwaitResponse(id));
      const auto on_new = backend_->WsMessagesOf(before + 1);
      EXPECT_EQ(std::count_if(on_new.begin(), on_new.end(),
                              [&](const std::string& m) { return m.find(id) != std::string::npos; }),
                1);
    } else {
      EXPECT_TRUE(logs_.WaitFor("⚠️  Timeout sending response " + id + " - channel may be full"));
      EXPECT_FALSE(backend_->WsAwaitResponse(id, 50ms));
    }
    // The new link answers its own calls.
    const std::string next_id = std::string("next-") + c.name;
    EXPECT_EQ(Call(next_id, R"({"id":")" + next_id + R"(","function":"empty"})"),
              "{\"id\":\"" + next_id + "\",\"success\":true,\"timestamp\":T}\n");
  }
}

TEST_F(LinkTest, DialFailuresAreRetried) {
  backend_->ReplyOnce("GET", "/ws/connector", {401, R"({"error":"invalid token"})"});
  backend_->ReplyOnce("GET", "/ws/connector", {502, "bad gateway"});
  Connect();
  EXPECT_EQ(logs_.Matching("❌ Connection error:").size(), 2u);
  EXPECT_EQ(logs_.Matching("🔌 Connecting WebSocket:").size(), 3u);
  EXPECT_EQ(backend_->WsConnectionCount(), 1u);
}

class LinkOwnTimings : public LinkTest {
 protected:
  void SetUp() override {}

  // The test timings with the heartbeat, the read time-out and the watchdog out of the way.
  static Timings WithoutHeartbeat() {
    Timings t = Timings::ForTests();
    t.ws_ping_interval = 60s;
    t.ws_read_timeout = 60s;
    t.ws_watchdog_interval = 60s;
    t.ws_watchdog_limit = 60s;
    return t;
  }
};

// Replies of every frame length (each length form and its edges, and some past a write's batch
// limit), many queued at once while the backend pings in between: each reply arrives whole and
// intact, and every ping is answered with its own data, so the replies written in one go and the
// pongs the stream writes never cut into each other.
TEST_F(LinkOwnTimings, RepliesOfEveryFrameLengthArriveWholeAmidPings) {
  // Only a fault of the frames may end this connection (a loaded machine writes slowly).
  Timings t = WithoutHeartbeat();
  t.ws_write_timeout = Timings().ws_write_timeout;
  Start(t);
  registrarFuncao("sized", [](const bj::object& args) -> Result<bj::object> {
    return bj::object{{"blob", std::string(static_cast<std::size_t>(args.at("n").as_double()), 'x')}};
  });
  Connect();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // A reply's length beyond its blob (ids of three characters, a ten-digit timestamp).
  const std::size_t overhead =
      ("{\"id\":\"s00\",\"success\":true,\"data\":{\"blob\":\"\"},\"timestamp\":" + std::to_string(now) + "}\n").size();
  const std::size_t lengths[] = {overhead, 125, 126, 127, 65535, 65536, 65537, 300'000};
  std::vector<std::pair<std::string, std::size_t>> sent;  // id, reply length
  std::vector<std::string> pings;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t len : lengths) {
      const std::string id = fmt::format("s{:02}", sent.size());
      ASSERT_TRUE(backend_->WsSend(fmt::format(R"({{"id":"{}","function":"sized","arguments":{{"n":{}}}}})", id,
                                               len - overhead)));
      sent.emplace_back(id, len);
      if (sent.size() % 3 == 0) {
        pings.push_back("ping-" + std::to_string(pings.size()));
        ASSERT_TRUE(backend_->WsPing(pings.back()));
      }
    }
  }
  for (const auto& [id, len] : sent) {
    SCOPED_TRACE(id);
    auto r = backend_->WsAwaitResponse(id, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), len);
    auto v = bj::parse(*r).as_object();
    EXPECT_EQ(v["success"], true);
    EXPECT_EQ(v["data"].as_object()["blob"].as_string().size(), len - overhead);
    EXPECT_EQ(std::string_view(v["data"].as_object()["blob"].as_string()).find_first_not_of('x'), std::string_view::npos);
  }
  ASSERT_TRUE(WaitFor([&] { return backend_->WsPongs().size() >= pings.size(); }, 5s));
  EXPECT_EQ(backend_->WsPongs(), pings);
  EXPECT_EQ(backend_->WsConnectionCount(), 1u);
  EXPECT_EQ(logs_.Matching("📤 Message sent via writeLoop").size(), sent.size());
}

TEST_F(LinkOwnTimings, TheOpeningHandshakeHasATimeLimit) {
  Timings t = Timings::ForTests();
  t.ws_handshake_timeout = 200ms;
  Start(t);
  testing::FakeReply never{503, "late"};
  never.delay = 2s;  // far beyond the limit
  backend_->ReplyOnce("GET", "/ws/connector", never);
  const auto start = std::chrono::steady_clock::now();
  Connect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, never.delay);
  EXPECT_EQ(logs_.Matching("❌ Connection error: websocket: opening handshake timed out after 200ms. Retrying in 5s...").size(), 1u);
  EXPECT_EQ(backend_->WsConnectionCount(), 1u);
}

TEST_F(LinkTest, ResetClosesTheLinkAndStopsReconnecting) {
  Connect();
  resetLinkForTests();
  EXPECT_FALSE(isLinkConnected());
  EXPECT_TRUE(WaitFor([&] { return backend_->WsOpenCount() == 0; }));
  EXPECT_FALSE(logs_.Contains("Reconnecting to backend"));
  EXPECT_FALSE(queueOutgoingMessage("{}"));  // no connection: dropped after the wait
  connectToBackend();  // and the link can start again
  EXPECT_TRUE(isLinkConnected());
  ASSERT_TRUE(backend_->WaitForWsConnections(2));
}

TEST_F(LinkTest, UpdateOrdersGoToTheSelfUpdateWithoutAResponse) {
  std::mutex mu;
  std::vector<UpdateMessage> got;
  setUpdateHandler([&](UpdateMessage m) {
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
  });
  Connect();
  ASSERT_TRUE(backend_->WsSend(
      R"({"id":"u1","type":"update_available","function":"get_daily_sales","version":"4.4.0",)"
      R"("url_windows":"https://d/w.exe","sha256_windows":"aa","url_linux":"https://d/l","sha256_linux":"bb",)"
      R"("url_macos":"https://d/m","sha256_macos":"cc"})"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return got.size() == 1;
  }));
  {
    std::lock_guard lock(mu);
    const UpdateMessage& m = got[0];
    EXPECT_EQ(m.Type, "update_available");
    EXPECT_EQ(m.Version, "4.4.0");
    EXPECT_EQ(m.URLWindows, "https://d/w.exe");
    EXPECT_EQ(m.Sha256Windows, "aa");
    EXPECT_EQ(m.URLLinux, "https://d/l");
    EXPECT_EQ(m.Sha256Linux, "bb");
    EXPECT_EQ(m.URLMacos, "https://d/m");
    EXPECT_EQ(m.Sha256Macos, "cc");
  }
  EXPECT_TRUE(logs_.Contains("📦 update_available message received from backend (target version: 4.4.0)"));
  // The self-update's replies, in their field order.
  EXPECT_TRUE(sendUpdateMessage(UpdateAckMessage{.Version = "4.4.0"}));
  EXPECT_TRUE(sendUpdateMessage(UpdateFailedMessage{.Version = "4.4.0", .Error = "sha256 mismatch"}));
  ASSERT_TRUE(WaitFor([&] { return backend_->WsMessages().size() == 2; }));
  EXPECT_EQ(backend_->WsMessages()[0], "{\"type\":\"update_ack\",\"version\":\"4.4.0\"}\n");
  EXPECT_EQ(backend_->WsMessages()[1],
            "{\"type\":\"update_failed\",\"version\":\"4.4.0\",\"error\":\"sha256 mismatch\"}\n");
  EXPECT_FALSE(backend_->WsAwaitResponse("u1", 10ms));
  EXPECT_FALSE(logs_.Contains("Request received: get_daily_sales"));
}

// A backend that stops reading: the writer's write backs up, the queue fills, offers beyond its
// room are dropped after the wait; the write's deadline then closes the connection and the reader
// reconnects at once.
TEST_F(LinkOwnTimings, AFullQueueDropsAfterTheWaitAndAStalledWriteReconnects) {
  Timings t = Timings::ForTests();
  t.ws_send_queue_capacity = 3;
  t.ws_write_timeout = 1'500ms;
  // Only the write's deadline may end this connection: the stalled backend answers no ping.
  t.ws_read_timeout = 20s;
  t.ws_watchdog_limit = 20s;
  Start(t);
  Connect();
  backend_->WsPauseReading(true);
  const std::string big(4u << 20, 'x');
  const std::string message = "{\"pad\":\"" + big + "\"}";
  int taken = 0;
  std::chrono::steady_clock::duration last_offer{};
  for (; taken < 64; ++taken) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = queueOutgoingMessage(message);
    last_offer = std::chrono::steady_clock::now() - start;
    if (!ok) break;
  }
  ASSERT_LT(taken, 64) << "the queue never filled";
  EXPECT_GE(last_offer, t.ws_send_queue_wait);
  // Room for three, plus what the writer and the socket buffers hold.
  EXPECT_LE(taken, 3 + 8);
  // A response that finds the queue full is dropped with the time-out line.
  ASSERT_TRUE(backend_->WsSend(R"({"id":"dropped","function":"empty"})"));
  EXPECT_TRUE(logs_.WaitFor("⚠️  Timeout sending response dropped - channel may be full"));
  // The stalled write reaches its deadline: the connection is closed and replaced.
  EXPECT_TRUE(logs_.WaitFor("❌ Error writing to WebSocket: i/o timeout", 5s));
  backend_->WsPauseReading(false);
  ASSERT_TRUE(backend_->WaitForWsConnections(2, 5s));
  EXPECT_TRUE(logs_.Contains("🔄 Write loop finished"));
  EXPECT_TRUE(logs_.Contains("🔄 Channels closed"));
  EXPECT_EQ(Call("later", R"({"id":"later","function":"empty"})"),
            "{\"id\":\"later\",\"success\":true,\"timestamp\":T}\n");
}

// A burst of requests from a backend that reads normally: every one is answered, none is dropped
// for want of room in the send queue, and the requests run on a bounded number of threads.
TEST_F(LinkOwnTimings, ABurstOfRequestsIsAnsweredInFullOnBoundedThreads) {
  constexpr int kRequests = 20'000;
  // The send queue's wait and the write limit as the agent has them; the heartbeat, whose pongs
  // queue behind the whole burst on the backend's side, is out of the way.
  Timings t = WithoutHeartbeat();
  t.ws_send_queue_wait = Timings().ws_send_queue_wait;
  t.ws_write_timeout = Timings().ws_write_timeout;
  Start(t);
  Connect();
  std::atomic<int> answered{0};
  backend_->WsOnMessage([&](const std::string&) { ++answered; });
  const std::size_t threads_before = testing::ProcessThreads();
  std::size_t peak = threads_before;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(backend_->WsSend(R"({"id":"b)" + std::to_string(i) + R"(","function":"empty"})"));
    if (i % 200 == 0) peak = std::max(peak, testing::ProcessThreads());
  }
  ASSERT_TRUE(WaitFor([&] {
    peak = std::max(peak, testing::ProcessThreads());
    return answered.load() >= kRequests;
  }, 60s)) << answered.load() << " of " << kRequests;
  EXPECT_EQ(logs_.Matching("Timeout sending response").size(), 0u);
  EXPECT_LE(linkRequestThreads(), 128u);
  EXPECT_LE(peak, threads_before + 128 + 8) << "threads grew with the burst";
  for (int i : {0, kRequests / 2, kRequests - 1}) {
    EXPECT_TRUE(backend_->WsAwaitResponse("b" + std::to_string(i), 1s)) << i;
  }
  EXPECT_EQ(backend_->WsConnectionCount(), 1u);
}

// Messages offered from many threads at once, of every frame length, to a backend whose small
// receive window is at times not read at all, while it pings: each arrives whole, each thread's
// arrive in the order it offered them, every ping is answered, and each message is reported sent
// once. Replies may leave from the offering thread or the link's own writer, on a plain link and
// (by the writer alone) on a TLS one; the two must never cut into each other's frames.
struct ManyThreadsCase {
  const char* name;
  bool tls;
};

class LinkFromManyThreads : public LinkOwnTimings, public ::testing::WithParamInterface<ManyThreadsCase> {};

TEST_P(LinkFromManyThreads, RepliesArriveWholeAndInOrder) {
  Timings t = WithoutHeartbeat();
  t.ws_write_timeout = Timings().ws_write_timeout;
  t.ws_send_queue_wait = Timings().ws_send_queue_wait;
  testing::FakeBackendOptions opts{.receive_buffer_bytes = 16 * 1024};
  testing::TempDir certs_dir;
  if (GetParam().tls) {
    auto certs = testing::MakeTestCerts(certs_dir.path());
    ASSERT_TRUE(certs);
    ASSERT_GE(http::AddExtraCaPem(testing::ReadFile(certs->ca_cert)), 1);
    opts.tls = true;
    opts.cert_file = certs->server_cert;
    opts.key_file = certs->server_key;
  }
  Start(t, opts);
  Connect();
  constexpr int kEach = 40;
  const std::size_t pads[] = {0, 100, 125, 126, 1'000, 65'535, 65'536, 200'000};
  const auto message = [&](int thread, int seq) {
    return fmt::format(R"({{"t":{},"seq":{},"pad":"{}"}})", thread, seq,
                       std::string(pads[static_cast<std::size_t>(thread + seq) % std::size(pads)], 'x'));
  };
  // One thread (its replies mostly leave from its own thread, often in part), a few, many.
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    backend_->WsClearMessages();
    logs_.Clear();
    const std::size_t pongs_before = backend_->WsPongs().size();
    backend_->WsPauseReading(true);  // the first offers back up in the socket and the queue
    std::atomic<int> offered{0}, dropped{0};
    std::vector<std::thread> producers;
    for (int th = 0; th < threads; ++th) {
      producers.emplace_back([&, th] {
        for (int i = 0; i < kEach; ++i) {
          if (!queueOutgoingMessage(message(th, i))) ++dropped;
          ++offered;
          if (i % 10 == 0 && th == 0) backend_->WsPing("p" + std::to_string(i));
        }
      });
    }
    ASSERT_TRUE(WaitFor([&] { return offered.load() >= 2 * threads; }, 10s));
    backend_->WsPauseReading(false);
    for (auto& p : producers) p.join();
    EXPECT_EQ(dropped.load(), 0);
    const std::size_t total = static_cast<std::size_t>(threads * kEach);
    ASSERT_TRUE(WaitFor([&] { return backend_->WsMessages().size() >= total; }, 30s))
        << backend_->WsMessages().size() << " of " << total;
    const auto got = backend_->WsMessages();
    ASSERT_EQ(got.size(), total);
    std::vector<int> next(static_cast<std::size_t>(threads), 0);
    for (const auto& m : got) {
      auto v = bj::parse(m).as_object();
      const int th = static_cast<int>(v.at("t").as_int64());
      ASSERT_TRUE(th >= 0 && th < threads) << m.substr(0, 80);
      auto& want = next[static_cast<std::size_t>(th)];
      EXPECT_EQ(m, message(th, want)) << "thread " << th;
      want = static_cast<int>(v.at("seq").as_int64()) + 1;
    }
    ASSERT_TRUE(WaitFor([&] { return backend_->WsPongs().size() >= pongs_before + 4; }, 10s));
    const auto pongs = backend_->WsPongs();
    EXPECT_EQ(std::vector<std::string>(pongs.begin() + static_cast<std::ptrdiff_t>(pongs_before), pongs.end()),
              (std::vector<std::string>{"p0", "p10", "p20", "p30"}));
    EXPECT_TRUE(WaitFor([&] { return logs_.Matching("📤 Message sent via writeLoop").size() >= total; }));
    EXPECT_EQ(logs_.Matching("📤 Message sent via writeLoop").size(), total);
  }
  EXPECT_EQ(backend_->WsConnectionCount(), 1u);
}

// The connection is closed under producers that keep offering: nothing crashes or hangs, what
// arrived is whole and in each thread's order, and the link comes back and answers.
TEST_P(LinkFromManyThreads, ACloseWhileThreadsWriteLosesNoOrder) {
  Timings t = WithoutHeartbeat();
  t.ws_write_timeout = Timings().ws_write_timeout;
  testing::FakeBackendOptions opts;
  testing::TempDir certs_dir;
  if (GetParam().tls) {
    auto certs = testing::MakeTestCerts(certs_dir.path());
    ASSERT_TRUE(certs);
    ASSERT_GE(http::AddExtraCaPem(testing::ReadFile(certs->ca_cert)), 1);
    opts = {.tls = true, .cert_file = certs->server_cert, .key_file = certs->server_key};
  }
  Start(t, opts);
  Connect();
  constexpr int kThreads = 6;
  std::atomic<bool> stop{false};
  std::atomic<int> offered{0};
  std::vector<std::thread> producers;
  for (int th = 0; th < kThreads; ++th) {
    producers.emplace_back([&, th] {
      for (int i = 0; !stop.load(); ++i) {
        (void)queueOutgoingMessage(fmt::format(R"({{"t":{},"seq":{},"pad":"{}"}})", th, i, std::string(i % 3 * 40'000, 'x')));
        ++offered;
      }
    });
  }
  std::size_t connections = 1;
  for (bool abrupt : {true, false}) {  // the socket dropped, then a close frame
    SCOPED_TRACE(abrupt ? "abrupt" : "close frame");
    const std::size_t seen = backend_->WsMessages().size();
    ASSERT_TRUE(WaitFor([&] { return backend_->WsMessages().size() >= seen + 50; }, 10s));
    backend_->WsClose(abrupt);
    ASSERT_TRUE(backend_->WaitForWsConnections(++connections, 10s));
  }
  const int before = offered.load();
  ASSERT_TRUE(WaitFor([&] { return offered.load() >= before + 50; }, 10s));
  stop = true;
  for (auto& p : producers) p.join();
  // Each connection carries each thread's messages in order; what went out on a connection
  // before its loss is not sent again on the next.
  std::vector<long long> last(kThreads, -1);
  for (std::size_t conn = 0; conn < backend_->WsConnectionCount(); ++conn) {
    SCOPED_TRACE("connection " + std::to_string(conn));
    for (const auto& m : backend_->WsMessagesOf(conn)) {
      auto v = bj::parse(m).as_object();
      const auto th = static_cast<std::size_t>(v.at("t").as_int64());
      ASSERT_LT(th, static_cast<std::size_t>(kThreads));
      const long long seq = v.at("seq").as_int64();
      EXPECT_GT(seq, last[th]) << "thread " << th;
      last[th] = seq;
      EXPECT_EQ(v.at("pad").as_string().size(), static_cast<std::size_t>(seq % 3 * 40'000));
    }
  }
  EXPECT_EQ(Call("after", R"({"id":"after","function":"empty"})"),
            "{\"id\":\"after\",\"success\":true,\"timestamp\":T}\n");
}

INSTANTIATE_TEST_SUITE_P(Links, LinkFromManyThreads,
                         ::testing::Values(ManyThreadsCase{"plain", false}, ManyThreadsCase{"tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request whose task cannot start (no thread to be had, as under a process limit) is answered
// with that failure, and the link reads on and stays up.
TEST_F(LinkTest, ARequestThatCannotStartIsAnsweredAndTheLinkReadsOn) {
  Connect();
  EXPECT_EQ(Call("first", R"({"id":"first","function":"empty"})"),
            "{\"id\":\"first\",\"success\":true,\"timestamp\":T}\n");
  ASSERT_TRUE(WaitFor([] { return linkRequestThreads() == 0; })) << "idle request threads end";
  FailThreadStartsForTests(1'000'000);
  const std::string refused = Call("refused", R"({"id":"refused","function":"empty"})");
  FailThreadStartsForTests(0);
  EXPECT_EQ(refused.rfind(R"({"id":"refused","success":false,"error":"could not start the request: )", 0), 0u)
      << refused;
  EXPECT_TRUE(isLinkConnected());
  EXPECT_EQ(Call("later", R"({"id":"later","function":"empty"})"),
            "{\"id\":\"later\",\"success\":true,\"timestamp\":T}\n");
  EXPECT_EQ(backend_->WsConnectionCount(), 1u);
}

// A pong the agent cannot hand to the socket within its write limit (the backend stopped reading
// while it keeps pinging) closes the link with the pong's error, and the agent reconnects. Until
// then, each pong is logged as sent only once it was written.
TEST_F(LinkOwnTimings, APongThatCannotBeWrittenInTimeClosesTheLink) {
  // Only the pong's limit may end this connection.
  Timings t = WithoutHeartbeat();
  t.ws_pong_write_timeout = 300ms;
  t.ws_write_timeout = 60s;
  // Small buffers on both sides, so the pongs fill the socket after a few hundred rather than
  // after the megabytes loopback buffers grow to (tens of seconds on a loaded machine with
  // sanitizers).
  t.ws_socket_send_buffer = 4096;
  Start(t, {.receive_buffer_bytes = 4096});
  Connect();
  backend_->WsPauseReading(true);
  const std::string payload(125, 'p');
  std::size_t sent = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!logs_.Contains("❌ Error responding to Ping with Pong: i/o timeout")) {
    for (int i = 0; i < 1'000; ++i, ++sent) ASSERT_TRUE(backend_->WsPing(payload));
    // Pongs keep pace until the socket's buffers are full.
    WaitFor([&] { return logs_.Count("💙 Ping received from backend, Pong sent") + 2'000 >= sent; }, 1s);
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no pong failure after " << sent << " pings";
  }
  EXPECT_LT(logs_.Count("💙 Ping received from backend, Pong sent"), sent);
  EXPECT_TRUE(logs_.WaitFor("❌ Error reading message: i/o timeout"));
  backend_->WsPauseReading(false);
  ASSERT_TRUE(backend_->WaitForWsConnections(2));
  EXPECT_FALSE(logs_.Contains("Read timeout"));
  EXPECT_FALSE(logs_.Contains("WATCHDOG: No Pong"));
  EXPECT_EQ(Call("after", R"({"id":"after","function":"empty"})"),
            "{\"id\":\"after\",\"success\":true,\"timestamp\":T}\n");
}

// ---- proxy -----------------------------------------------------------------------------------

TEST_F(LinkTest, DialsThroughTheProxyOfTheEnvironment) {
  struct Case {
    std::string name;
    std::string userinfo;  // in the proxy's URL
    int refuse;            // the proxy's answer to CONNECT; 0 tunnels
    std::string want_authorization;
  };
  const Case cases[] = {
      {"tunnel", "", 0, ""},
      {"credentials", "us%40r:p%3Ass@", 0, "Basic dXNAcjpwOnNz"},  // "us@r:p:ss"
      {"refused", "", 407, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeConnectProxy proxy(backend_->Port());
    proxy.Refuse(c.refuse);
    testing::ScopedEnv http_proxy("HTTP_PROXY", "http://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy.Port()));
    testing::ScopedEnv lower("http_proxy", std::nullopt);
    testing::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    testing::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
    // Loopback addresses are never proxied: the backend goes by a made-up name the proxy resolves.
    const std::string authority = "backend.test:" + std::to_string(backend_->Port());
    setBackendURL("http://" + authority);
    backend_->ClearRequests();
    logs_.Clear();
    if (c.refuse == 0) {
      connectToBackend();
      ASSERT_TRUE(isLinkConnected());
      EXPECT_EQ(Call("p-" + c.name, R"({"id":"p-)" + c.name + R"(","function":"empty"})"),
                "{\"id\":\"p-" + c.name + "\",\"success\":true,\"timestamp\":T}\n");
      auto upgrades = backend_->Requests("GET", "/ws/connector");
      ASSERT_EQ(upgrades.size(), 1u);
      EXPECT_EQ(upgrades[0].Header("Host"), authority);
    } else {
      std::thread dialer([] { connectToBackend(); });
      EXPECT_TRUE(WaitFor([&] { return logs_.Matching("❌ Connection error: proxy CONNECT: Refused").size() >= 2; }));
      resetLinkForTests();
      dialer.join();
      EXPECT_EQ(backend_->Requests("GET", "/ws/connector").size(), 0u);
    }
    auto asked = proxy.Requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].target, authority);
    EXPECT_EQ(asked[0].authorization, c.want_authorization);
    resetLinkForTests();
  }
}

// ---- TLS -------------------------------------------------------------------------------------

class LinkTls : public LinkTest {
 protected:
  void SetUp() override {}
};

TEST_F(LinkTls, TrustsTheAddedAuthorityOnly) {
  testing::TempDir trusted_dir, foreign_dir;
  auto trusted = testing::MakeTestCerts(trusted_dir.path());
  auto foreign = testing::MakeTestCerts(foreign_dir.path());  // a second, unknown authority
  ASSERT_TRUE(trusted && foreign);
  ASSERT_GE(http::AddExtraCaPem(testing::ReadFile(trusted->ca_cert)), 1);

  struct Case {
    std::string name;
    const testing::TestCerts* certs;
    bool connects;
  };
  const Case cases[] = {{"added_authority", &*trusted, true}, {"unknown_authority", &*foreign, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Timings::ForTests(), {.tls = true, .cert_file = c.certs->server_cert, .key_file = c.certs->server_key});
    ASSERT_EQ(backend_->BaseUrl().rfind("https://localhost:", 0), 0u);
    logs_.Clear();
    if (c.connects) {
      Connect();
      EXPECT_EQ(Call("s1", R"({"id":"s1","function":"get_daily_sales"})").find(R"("total_vendas":"R$ 8.547,32")") !=
                    std::string::npos,
                true);
      EXPECT_TRUE(backend_->WsOpen());
    } else {
      std::thread dialer([] { connectToBackend(); });  // retries until the reset below
      EXPECT_TRUE(WaitFor([&] { return logs_.Matching("❌ Connection error: tls: certificate verify failed").size() >= 2; }));
      resetLinkForTests();
      dialer.join();
      EXPECT_FALSE(isLinkConnected());
      EXPECT_EQ(backend_->WsConnectionCount(), 0u);
    }
    resetLinkForTests();
  }
}

}  // namespace
}  // namespace connector::core
