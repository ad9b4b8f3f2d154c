#pragma once
// A Dremio stand-in for tests: its REST API over HTTP (or HTTPS on "localhost" with a throw-away
// certificate authority), one user, tokens handed out by the login. Each submitted job follows a
// script of the test's choosing: running for a few status requests, then completing with rows
// (served in pages by offset and limit, as objects or as lists), failing, being cancelled, or
// running forever.
//
//   FakeDremioServer dremio([](const std::string& sql) {
//     DremioScript s;  s.schema = {"n"};  s.rows = json::parse(R"([[1],[2]])").as_array();
//     return s;
//   });
//   ds.Host = "127.0.0.1"; ds.Port = dremio.Port(); ds.Username = dremio.User(); ...
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "tests/support/fake_backend.hpp"

namespace connector::testing {

struct DremioScript {
  int polls_before_end = 0;             // answers RUNNING this many times first
  std::string end_state = "COMPLETED";  // or FAILED, CANCELED
  std::string error_message;            // of a FAILED or CANCELED job
  bool never_ends = false;              // RUNNING for ever
  std::vector<std::string> schema;      // column names of the "schema" member
  boost::json::array rows;              // every row: lists of values, or objects
  int page_limit = 500;                 // most rows a page holds, whatever the client asks
  int http_status = 200;                // another status refuses the submission...
  std::string http_body;                // ...with this body
};

class FakeDremioServer {
 public:
  using Handler = std::function<DremioScript(const std::string& sql)>;

  /// Without a handler every job completes with no rows.
  explicit FakeDremioServer(Handler handler = {}, bool tls = false);
  ~FakeDremioServer();
  FakeDremioServer(const FakeDremioServer&) = delete;
  FakeDremioServer& operator=(const FakeDremioServer&) = delete;

  std::uint16_t Port() const;
  std::string User() const { return "analyst"; }
  std::string Password() const { return "dremio-pw"; }
  /// PEM text of the certificate authority that signed the server's certificate (TLS only).
  std::string CaPem() const;
  void SetHandler(Handler handler);
  /// From now on the login answers this status and body (0 restores the normal login).
  void RefuseLogins(int status, std::string body = "");
  /// Tokens handed out so far stop being accepted (status 401), as when they expire.
  void ExpireTokens();

  /// Number of successful logins.
  int Logins() const;
  /// The SQL texts submitted, in order.
  std::vector<std::string> Submissions() const;
  /// Every request, logins, status requests and pages included.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace connector::testing
