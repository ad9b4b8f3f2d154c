#pragma once
// A Databricks SQL warehouse stand-in for tests: the Statement Execution API over HTTPS on
// "localhost" (a throw-away certificate authority, trusted through AddExtraCaPem), one warehouse,
// one access token. Each submitted statement follows a script of the test's choosing: running
// for a few polls, then succeeding with rows (inline chunks or external links), failing, being
// cancelled, or running forever. External links are served by the same server without the token.
//
//   FakeDatabricksServer dbx([](const boost::json::object& req) {
//     DbxScript s;  s.columns = {{"n", "INT"}};  s.chunks = {json::parse(R"([["1"]])").as_array()};
//     return s;
//   });
//   ds.Host = dbx.Host(); ds.Port = dbx.Port(); ds.Password = dbx.Token();
//   ds.Extra["http_path"] = dbx.HttpPath();
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "tests/support/fake_backend.hpp"

namespace connector::testing {

struct DbxColumn {
  std::string name;
  std::string type_name;  // BOOLEAN, INT, LONG, DOUBLE, DECIMAL, STRING, DATE, TIMESTAMP, ARRAY, ...
};

struct DbxScript {
  int polls_before_end = 0;               // answers PENDING (then RUNNING) this many times first
  std::string end_state = "SUCCEEDED";    // or FAILED, CANCELED, CLOSED
  std::string error_code, error_message;  // of a FAILED statement
  bool never_ends = false;                // keeps RUNNING until cancelled
  std::vector<DbxColumn> columns;
  std::vector<boost::json::array> chunks;  // rows of each chunk: arrays of texts or null
  bool external_links = false;             // chunks behind external links instead of inline
  int http_status = 200;                   // another status refuses the submission...
  std::string http_body;                   // ...with this body
};

class FakeDatabricksServer {
 public:
  using Handler = std::function<DbxScript(const boost::json::object& request)>;

  /// Without a handler: "SELECT 1" gives one INT row; anything else no columns.
  explicit FakeDatabricksServer(Handler handler = {});
  ~FakeDatabricksServer();
  FakeDatabricksServer(const FakeDatabricksServer&) = delete;
  FakeDatabricksServer& operator=(const FakeDatabricksServer&) = delete;

  std::string Host() const { return "localhost"; }
  std::uint16_t Port() const;
  std::string Token() const { return "dapi-test-token"; }
  std::string WarehouseId() const { return "wh-1234"; }
  std::string HttpPath() const { return "/sql/1.0/warehouses/wh-1234"; }
  /// PEM text of the certificate authority that signed the server's certificate.
  std::string CaPem() const;
  void SetHandler(Handler handler);

  /// Request bodies of the submissions (other than the drivers' "SELECT 1" pings), in order.
  std::vector<boost::json::object> Submissions() const;
  /// Every request, pings and polls included.
  std::vector<RecordedRequest> Requests() const;
  /// IDs of the statements the client cancelled.
  std::vector<std::string> Cancels() const;

  static DbxScript DefaultScript(const boost::json::object& request);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace connector::testing
