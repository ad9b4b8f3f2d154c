// Data sources sent to and deleted at the (fake) backend.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "connector/core/config.hpp"
#include "connector/core/runtime.hpp"
#include "connector/datasources/datasource_sync.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources {
namespace {

using testing::FakeBackend;
using testing::FakeReply;
namespace json = boost::json;

// Checks the two calls that tell the backend about data sources: syncDataSourceToBackend, which
// posts one, and notifyDataSourceDeleted, which deletes one by ID. Both take the backend address
// and the connector token from process-wide state, which SetUp fills before each test and some
// tests then change. The fake backend answers with scripted replies and records requests, so a
// test scripts a status, makes the call, and compares the returned error or the recorded method,
// target, headers and body.
class DataSourceSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    core::setBackendURL(backend_.BaseUrl());
    core::ConnectorConfig id;
    // This token is what the tests expect back in the Authorization header as "Bearer bc_tok".
    id.ConnectorToken = "bc_tok";
    core::resetIdentityForTests(id);
    ds_.ID = "ds-9";
    ds_.Name = "Estoque";
    ds_.Type = "mysql";
    ds_.Host = "db.local";
    ds_.Port = 3306;
    ds_.Database = "estoque";
    ds_.Username = "app";
    ds_.Password = "pw";
    ds_.Active = true;
  }
  // The identity is global, so the token would otherwise still be set for later tests in the same
  // process.
  void TearDown() override { core::resetIdentityForTests(); }

  FakeBackend backend_;
  core::DataSource ds_;
};

TEST_F(DataSourceSyncTest, SendsTheDataSourceAsAOneElementList) {
  backend_.Reply("POST", "/api/connector/datasources", FakeReply{200, "{}"});
  testing::LogCapture logs;
  for (bool with_extra : {false, true}) {
    SCOPED_TRACE(with_extra ? "extra" : "no extra");
    // Requests pile up across the loop; without clearing them, the second pass would find two and
    // fail the count below.
    backend_.ClearRequests();
    core::DataSource ds = ds_;
    if (with_extra) ds.Extra = {{"schema", "public"}};
    ASSERT_TRUE(syncDataSourceToBackend(ds).ok());
    auto reqs = backend_.Requests("POST", "/api/connector/datasources");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer bc_tok");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    // The expected body has no "extra" key, so the first pass also shows that an empty Extra is
    // left out and not sent as an empty object.
    json::value want = json::parse(
        R"([{"id":"ds-9","name":"Estoque","type":"mysql","connection_info":{"host":"db.local","port":3306,)"
        R"("database":"estoque","username":"app","password":"pw","ssl":false,"active":true,"read_only":false}}])");
    if (with_extra) want.as_array()[0].as_object()["connection_info"].as_object()["extra"] = json::object{{"schema", "public"}};
    // Parsed values are compared, not text, so the order of the keys in the body does not matter.
    EXPECT_EQ(json::parse(reqs[0].body), want);
  }
  EXPECT_TRUE(logs.Contains("✅ Datasource 'Estoque' synced with backend"));
}

TEST_F(DataSourceSyncTest, StatusesOtherThan200AreFailures) {
  struct Case {
    std::string name;
    bool sync;
    int status;
    std::string want;  // empty: success
  };
  // Success means exactly 200. Even 201 and 204, which are successes in HTTP, come back as errors
  // here.
  const Case cases[] = {
      {"SyncCreated", true, 201, "backend retornou status 201"},
      {"SyncServerError", true, 500, "backend retornou status 500"},
      {"DeleteOk", false, 200, ""},
      {"DeleteNoContent", false, 204, "backend retornou status 204"},
      {"DeleteNotFound", false, 404, "backend retornou status 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both routes get the case's status, though each case calls just one of them.
    backend_.Reply("POST", "/api/connector/datasources", FakeReply{c.status, ""});
    backend_.Reply("DELETE", "/api/connector/datasources/ds-9", FakeReply{c.status, ""});
    Result<void> r = c.sync ? syncDataSourceToBackend(ds_) : notifyDataSourceDeleted("ds-9");
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.want);
      // The status must also be readable as a number, so that a caller need not parse it out of
      // the message.
      EXPECT_EQ(r.error().HttpStatus(), c.status);
    }
  }
}

TEST_F(DataSourceSyncTest, TheDeletedIdStaysOnePathSegment) {
  struct Case {
    std::string id;
    std::string target;  // as the backend receives it
  };
  // A slash becomes %2F, so the fourth-row style of ID cannot climb out of the path:
  // "a/../../functions/x" keeps its dots but stays one segment. An ID that is only ".." has its
  // dots escaped as well, because a bare dot segment has a meaning of its own in a URL. Query and
  // fragment marks are escaped, a space is %20 and not a plus sign, and "ã" becomes its two UTF-8
  // bytes, %C3%A3.
  const Case cases[] = {
      {"ds-9", "/api/connector/datasources/ds-9"},
      {"3f2b6c1e-8a4d-4c1f-9b7e-0d2a5c6e7f80", "/api/connector/datasources/3f2b6c1e-8a4d-4c1f-9b7e-0d2a5c6e7f80"},
      {"a/../../functions/x", "/api/connector/datasources/a%2F..%2F..%2Ffunctions%2Fx"},
      {"..", "/api/connector/datasources/%2E%2E"},
      {"x?all=1#top", "/api/connector/datasources/x%3Fall%3D1%23top"},
      {"São Paulo", "/api/connector/datasources/S%C3%A3o%20Paulo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // No reply is scripted for these targets and the call's result is dropped: only the request
    // that arrives counts.
    backend_.ClearRequests();
    (void)notifyDataSourceDeleted(c.id);
    // Asked for without a method or path filter, so a request sent to a wrong address would be
    // seen too.
    auto reqs = backend_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer bc_tok");
    EXPECT_TRUE(reqs[0].body.empty());
  }
}

TEST_F(DataSourceSyncTest, WithoutATokenNothingIsSent) {
  // Called without an argument, this clears the token that SetUp stored.
  core::resetIdentityForTests();
  auto a = syncDataSourceToBackend(ds_);
  auto b = notifyDataSourceDeleted("ds-9");
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(a.error().Text(), "connector não está autenticado");
  EXPECT_EQ(b.error().Text(), "connector não está autenticado");
  // The error alone would not show that the check comes before the sending; the empty request list
  // does.
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(DataSourceSyncTest, FailuresBeforeAReplyNameTheirStep) {
  struct Case {
    std::string name;
    std::string backend_url;
    std::string sync_prefix, delete_prefix;
  };
  // An unsupported scheme still parses as an address, so it fails at the sending step with that
  // call's own prefix. The control character fails earlier, while the request is being built,
  // where both calls use the same prefix.
  const Case cases[] = {
      {"NothingListens", "http://127.0.0.1:1", "erro ao enviar datasource: ", "erro ao notificar deleção: "},
      {"UnsupportedScheme", "ftp://127.0.0.1:1", "erro ao enviar datasource: ", "erro ao notificar deleção: "},
      {"AddressDoesNotParse", std::string("http://127.0.0.1:1/\x01"), "erro ao criar requisição: parse ",
       "erro ao criar requisição: parse "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::setBackendURL(c.backend_url);
    auto a = syncDataSourceToBackend(ds_);
    auto b = notifyDataSourceDeleted("ds-9");
    ASSERT_FALSE(a.ok());
    ASSERT_FALSE(b.ok());
    // Only the beginning is compared, as the rest carries the cause reported by the lower layer.
    EXPECT_TRUE(a.error().Text().starts_with(c.sync_prefix)) << a.error().Text();
    EXPECT_TRUE(b.error().Text().starts_with(c.delete_prefix)) << b.error().Text();
  }
}

}  // namespace
}  // namespace connector::datasources
