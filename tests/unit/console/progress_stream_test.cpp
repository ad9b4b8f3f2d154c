// The progress stream on the real local server: the first event, updates to every watcher, the
// end on "completed" and "error", heartbeats, a client that leaves, and open streams that hold no
// worker thread.
#include "connector/console/progress_stream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "connector/console/web_server.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/dictionary/progress_tracker.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/sse_client.hpp"
#include "tests/support/test_env.hpp"

namespace connector::console {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using connector::testing::LogCapture;
using connector::testing::SseClient;
using connector::testing::WaitFor;

// Starts a real server with the one progress route for each test and connects to it over TCP. The
// dictionaries, the progress tracker and the count of open streams are global, so setup resets the
// configuration and teardown waits for the streams to go.
class ProgressStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetStderrEnabled(false);
    core::resetConfigForTests();
    auto router = std::make_shared<Router>();
    router->Handle("GET", "/api/data-dictionary/{id}/progress", Handler::Stream(progressStreamHandler));
    ServerOptions opts;
    opts.address = "127.0.0.1";
    // Port 0 lets the system pick a free port; clients ask the server for the actual one.
    opts.port = 0;
    opts.io_threads = 2;
    auto started = WebServer::Start(router, opts);
    ASSERT_TRUE(started.ok()) << started.error().Text();
    server_ = std::move(*started);
  }

  void TearDown() override {
    // The server goes first, which ends its streams; the wait then makes sure that the next test
    // starts counting from zero.
    server_.reset();
    EXPECT_TRUE(WaitFor([] { return openProgressStreams() == 0; }));
  }

  // Saves a dictionary halfway through its work, 5 of 20 tables or 25 percent, and returns the
  // same object, so that a test can change its status later. These values are what the first event
  // of a stream reports.
  core::DictionaryPtr Store(const std::string& id, const std::string& status) {
    auto d = std::make_shared<core::DataDictionary>();
    d->ID = id;
    d->DataSourceID = "ds-" + id;
    d->Status = status;
    d->TotalTables = 20;
    d->ProcessedTables = 5;
    d->CurrentTable = "Analisando: t06";
    d->ProgressPercent = 25;
    EXPECT_TRUE(core::saveDictionaryToFile(d).ok());
    return d;
  }

  static void SetStatus(const core::DictionaryPtr& d, const std::string& status) {
    // Server threads may read the dictionary at the same time, so the write takes the
    // configuration's lock exclusively.
    std::unique_lock lock(core::inMemoryConfig.mu);
    d->Status = status;
  }

  std::optional<SseClient> Open(const std::string& id) {
    return SseClient::Open(server_->Port(), "/api/data-dictionary/" + id + "/progress");
  }

  // Without an event the result is a JSON null, and the caller's at() then throws, which fails the
  // test rather than letting it go on with no data.
  static bj::value NextJson(SseClient& s) {
    auto data = s.NextData();
    if (!data) return nullptr;
    return bj::parse(*data);
  }

  std::unique_ptr<WebServer> server_;
};

TEST_F(ProgressStreamTest, UnknownDictionaryIs404) {
  auto s = Open("nope");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Status(), 404);
  EXPECT_EQ(s->Body(), "Dicionário não encontrado\n");
  // A refused request must not leave a subscription behind under the unknown id.
  EXPECT_EQ(dictionary::progressTracker().Subscribers("nope"), 0u);
}

// A dictionary that is already finished will publish nothing more, so the stream sends its present
// state once and closes instead of waiting for an update.
TEST_F(ProgressStreamTest, AFinishedDictionaryGetsOneEventAndTheStreamEnds) {
  for (const char* status : {"completed", "error"}) {
    SCOPED_TRACE(status);
    Store(std::string("d-") + status, status);
    auto s = Open(std::string("d-") + status);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Status(), 200);
    EXPECT_EQ(s->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(s->Header("Cache-Control"), "no-cache");
    EXPECT_EQ(s->Header("Access-Control-Allow-Origin"), "*");
    auto first = s->Next();
    ASSERT_TRUE(first);
    bj::value v = bj::parse(first->data);
    EXPECT_EQ(v.at("status"), status);
    EXPECT_EQ(v.at("dictionary_id"), bj::value(std::string("d-") + status));
    EXPECT_EQ(v.at("processed_tables"), 5);
    EXPECT_EQ(v.at("current_table"), "Analisando: t06");
    EXPECT_FALSE(s->Next(1s));
    // Next also returns nothing on a mere timeout; Ended tells a closed stream from a silent one.
    EXPECT_TRUE(s->Ended());
    // The handler unsubscribes right after the end has gone out.
    EXPECT_TRUE(WaitFor([&] { return dictionary::progressTracker().Subscribers(std::string("d-") + status) == 0; }));
  }
}

// Two clients watch one dictionary and must receive the same steps in the same order. Updates with
// equal numbers, such as the two at 10 of 20, are not merged.
TEST_F(ProgressStreamTest, EveryWatcherGetsEveryStepAndTheStreamsEndOnCompletion) {
  auto d = Store("d1", "analyzing");
  auto a = Open("d1");
  auto b = Open("d1");
  ASSERT_TRUE(a && b);
  for (SseClient* s : {&*a, &*b}) {
    bj::value first = NextJson(*s);
    EXPECT_EQ(first.at("status"), "analyzing");
    EXPECT_EQ(first.at("progress_percent"), 25);
  }
  // The updates must wait for both subscriptions, otherwise a watcher that joined late would miss
  // the first of them.
  ASSERT_TRUE(WaitFor([] { return dictionary::progressTracker().Subscribers("d1") == 2; }));
  dictionary::UpdateProgress("d1", 20, 10, "Processadas 10/20 tabelas");
  dictionary::UpdateProgress("d1", 20, 10, "Analisando: t11");
  dictionary::UpdateProgress("d1", 20, 20, "Processadas 20/20 tabelas");
  // UpdateProgress takes no status: the events show the one stored in the dictionary. Setting it
  // before the last update is what makes that update the final one.
  SetStatus(d, "completed");
  dictionary::UpdateProgress("d1", 20, 20, "Análise concluída!");
  for (SseClient* s : {&*a, &*b}) {
    std::vector<std::string> steps;
    // Reads until no further event comes, so an extra event after "completed" would appear in the
    // list and fail the comparison.
    while (auto data = s->NextData()) {
      bj::value v = bj::parse(*data);
      steps.push_back(std::string(v.at("current_table").as_string()) + "|" + std::string(v.at("status").as_string()));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"Processadas 10/20 tabelas|analyzing", "Analisando: t11|analyzing",
                                               "Processadas 20/20 tabelas|analyzing", "Análise concluída!|completed"}));
    EXPECT_TRUE(s->Ended());
  }
  EXPECT_TRUE(WaitFor([] { return dictionary::progressTracker().Subscribers("d1") == 0; }));
}

// Publish is given the status directly, while the stored dictionary still says "analyzing": the
// stream ends because of the status in the event.
TEST_F(ProgressStreamTest, AnErrorUpdateEndsTheStream) {
  Store("d1", "analyzing");
  auto s = Open("d1");
  ASSERT_TRUE(s);
  NextJson(*s);
  ASSERT_TRUE(WaitFor([] { return dictionary::progressTracker().Subscribers("d1") == 1; }));
  dictionary::progressTracker().Publish("d1", 0, 0, "Lendo schema do banco de dados...", 0, "error", core::Timestamp::Now());
  bj::value v = NextJson(*s);
  EXPECT_EQ(v.at("status"), "error");
  EXPECT_FALSE(s->Next(1s));
  EXPECT_TRUE(s->Ended());
}

TEST_F(ProgressStreamTest, HeartbeatsKeepAQuietStreamOpen) {
  Store("d1", "analyzing");
  auto s = Open("d1");
  ASSERT_TRUE(s);
  NextJson(*s);
  // Two in a row show that the heartbeat repeats. It arrives as an event-stream comment, which
  // browsers do not hand to the page as a message.
  for (int i = 0; i < 2; ++i) {
    auto e = s->Next(5s);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->comment);
    EXPECT_EQ(e->data, "heartbeat");
  }
  EXPECT_FALSE(s->Ended());
  // After the quiet spell a real update must still get through on the same stream.
  dictionary::UpdateProgress("d1", 20, 11, "x");
  auto data = s->NextData();
  ASSERT_TRUE(data);
  EXPECT_EQ(bj::parse(*data).at("processed_tables"), 11);
}

TEST_F(ProgressStreamTest, AClientThatLeavesIsUnsubscribed) {
  Store("d1", "analyzing");
  auto s = Open("d1");
  ASSERT_TRUE(s);
  NextJson(*s);
  // Closing before the stream is counted as open would let the zero checks below pass without any
  // cleanup having happened.
  ASSERT_TRUE(WaitFor([] { return openProgressStreams() == 1; }));
  s->Close();
  EXPECT_TRUE(WaitFor([] { return dictionary::progressTracker().Subscribers("d1") == 0 && openProgressStreams() == 0; }));
}

// Opens far more streams than the server has I/O threads, 21 against 2, and leaves one of them
// unread to see whether it delays the rest.
TEST_F(ProgressStreamTest, OpenStreamsHoldNoWorkerAndASlowOneHoldsUpNoOther) {
  Store("d1", "analyzing");
  std::vector<SseClient> streams;
  for (int i = 0; i < 20; ++i) {
    auto s = Open("d1");
    ASSERT_TRUE(s);
    streams.push_back(std::move(*s));
  }
  auto silent = Open("d1");  // never read from here on
  ASSERT_TRUE(silent);
  // Takes the first event off each reading stream, so that the loop below starts with step 1.
  for (auto& s : streams) NextJson(s);
  ASSERT_TRUE(WaitFor([] { return openProgressStreams() == 21; }));
  // Each handler returns once its stream has joined the pump: the open streams leave no worker busy.
  EXPECT_TRUE(WaitFor([&] { return server_->HandlersRunning() == 0 && server_->HandlersQueued() == 0; }));
  EXPECT_EQ(openProgressStreams(), 21u);

  // Each update reaches every reading stream, whatever the silent one does.
  for (int step = 1; step <= 100; ++step) {
    dictionary::progressTracker().Publish("d1", 100, step, std::string(200, 'x'), step, "analyzing", core::Timestamp::Now());
    for (auto& s : streams) {
      bj::value v = NextJson(s);
      // The exact step number also shows that nothing was dropped, repeated or reordered; ASSERT
      // stops at the first mismatch instead of reporting the rest.
      ASSERT_EQ(v.at("processed_tables"), step);
    }
  }
}

}  // namespace
}  // namespace connector::console
