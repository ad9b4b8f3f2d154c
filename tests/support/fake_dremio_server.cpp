/*
 * Plays a REST query service with a login, job submission, job status and paged results, all
 * driven by scripts from the test. Login issues tokens that the other endpoints check through
 * Authorized. Submit turns a handler's DremioScript into a Job and adds two routes for it, one to
 * Status and one to Page. Status counts the job down to its end state, and Page refuses to serve
 * rows until that has happened. One non-recursive mutex guards the state, and Authorized locks it,
 * so it must be called before the caller takes the lock.
 */
#include "tests/support/fake_dremio_server.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tests/support/test_env.hpp"

namespace connector::testing {

namespace bj = boost::json;

namespace {

FakeReply jsonReply(int status, const bj::value& v) { return FakeReply{status, bj::serialize(v)}; }

FakeReply apiError(int status, const std::string& message) {
  return jsonReply(status, bj::object{{"errorMessage", message}});
}

// A number of the query string ("offset=500&limit=500"), or `fallback`.
std::int64_t queryNumber(const std::string& query, std::string_view key, std::int64_t fallback) {
  // Walks the pairs from left to right. For key "limit" in "offset=500&limit=100" the first pair
  // is skipped and the second returns 100.
  std::string_view rest(query);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    // The npos test must come first: npos + 1 wraps to 0, so rest would stay the same and the loop
    // would not end.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos || kv.substr(0, eq) != key) continue;
    std::int64_t v = 0;
    std::string_view digits = kv.substr(eq + 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The whole value must be a number. For "limit=5x" the parse stops at the x, so the search
    // moves on to a later pair or ends with the fallback.
    if (ec == std::errc() && p == digits.data() + digits.size()) return v;
  }
  return fallback;
}

}  // namespace

struct FakeDremioServer::Impl : std::enable_shared_from_this<Impl> {
  struct Job {
    DremioScript script;
    int polls_left = 0;
  };

  TempDir dir;
  std::optional<TestCerts> certs;
  std::unique_ptr<FakeBackend> http;

  mutable std::mutex mu;
  Handler handler;                    // guarded by mu
  std::map<std::string, Job> jobs;    // guarded by mu
  std::set<std::string> tokens;       // accepted tokens; guarded by mu
  std::vector<std::string> submissions;  // guarded by mu
  int logins = 0;                     // guarded by mu
  int next_id = 1;                    // guarded by mu
  // Zero means logins work normally; another value is the status that Login answers.
  int refuse_status = 0;              // guarded by mu
  std::string refuse_body;            // guarded by mu

  bool Authorized(const RecordedRequest& r) const {
    const std::string auth = r.Header("Authorization");
    if (!auth.starts_with("_dremio")) return false;
    std::lock_guard lock(mu);
    // The prefix "_dremio" is 7 characters long and the token follows without a space:
    // "_dremiotok-1" gives "tok-1".
    return tokens.contains(auth.substr(7));
  }

  FakeReply Login(const RecordedRequest& r) {
    std::lock_guard lock(mu);
    // Checked before the body is read, so a refused login neither counts nor creates a token.
    if (refuse_status != 0) return FakeReply{refuse_status, refuse_body};
    bj::error_code ec;
    bj::value body = bj::parse(r.body, ec);
    const bj::object* o = ec ? nullptr : body.if_object();
    if (!o || r.Header("Content-Type") != "application/json") return apiError(400, "bad login request");
    if (o->if_contains("userName") == nullptr || o->at("userName") != bj::value("analyst") ||
        o->if_contains("password") == nullptr || o->at("password") != bj::value("dremio-pw"))
      return apiError(401, "Login failed: invalid user name or password");
    // The counter also names the token, so the first is "tok-1". It is not reset when tokens
    // expire, so a new login gets a new name, and earlier tokens stay valid beside it.
    const std::string token = fmt::format("tok-{}", ++logins);
    tokens.insert(token);
    return jsonReply(200, bj::object{{"token", token}, {"userName", "analyst"}});
  }

  FakeReply Status(const std::string& id, const RecordedRequest& r) {
    if (!Authorized(r)) return apiError(401, "unauthorized");
    std::lock_guard lock(mu);
    Job& job = jobs.at(id);
    std::string state;
    // Counted down before the state is chosen, so exactly polls_before_end answers come first: a
    // value of 3 gives RUNNING (2 left), ENQUEUED (1) and RUNNING (0), and the fourth request gets
    // end_state. Under never_ends the count stays at 0, which reads as RUNNING.
    if (job.script.never_ends || job.polls_left > 0) {
      if (job.polls_left > 0) --job.polls_left;
      state = job.polls_left % 2 == 0 ? "RUNNING" : "ENQUEUED";
    } else {
      state = job.script.end_state;
    }
    bj::object o{{"jobState", state}, {"rowCount", job.script.rows.size()}};
    if (state == "FAILED" || state == "CANCELED") o["errorMessage"] = job.script.error_message;
    return jsonReply(200, o);
  }

  FakeReply Page(const std::string& id, const RecordedRequest& r) {
    if (!Authorized(r)) return apiError(401, "unauthorized");
    std::lock_guard lock(mu);
    const Job& job = jobs.at(id);
    // Asking for a page does not advance polls_left; only Status does. A client that skips polling
    // keeps getting this error while polls are left.
    if (job.script.never_ends || job.polls_left > 0 || job.script.end_state != "COMPLETED")
      return apiError(400, "job has no results");
    const auto total = static_cast<std::int64_t>(job.script.rows.size());
    // An offset past the end is pulled back to the total, which yields an empty page instead of an
    // error.
    const std::int64_t offset = std::min(queryNumber(r.query, "offset", 0), total);
    // The script's page_limit caps the client's wish. With 1200 rows, page_limit 500 and a request
    // for offset 1000 and limit 1000, rows 1000 to 1199 are sent while rowCount still says 1200.
    const std::int64_t limit = std::min<std::int64_t>(queryNumber(r.query, "limit", 100), job.script.page_limit);
    bj::array rows;
    for (std::int64_t i = offset; i < std::min(total, offset + limit); ++i) rows.push_back(job.script.rows[i]);
    bj::array schema;
    for (const auto& name : job.script.schema)
      schema.push_back(bj::object{{"name", name}, {"type", bj::object{{"name", "VARCHAR"}}}});
    return jsonReply(200, bj::object{{"rowCount", total}, {"schema", schema}, {"rows", rows}});
  }

  FakeReply Submit(const RecordedRequest& r) {
    if (!Authorized(r)) return apiError(401, "unauthorized");
    // An exact comparison: a value with a charset suffix is refused too.
    if (r.Header("Content-Type") != "application/json") return apiError(415, "not JSON");
    bj::error_code ec;
    bj::value body = bj::parse(r.body, ec);
    const bj::object* o = ec ? nullptr : body.if_object();
    const bj::value* sql = o ? o->if_contains("sql") : nullptr;
    if (!sql || !sql->is_string()) return apiError(400, "sql missing");
    Handler h;
    {
      std::lock_guard lock(mu);
      submissions.emplace_back(sql->get_string());
      h = handler;
    }
    // Called on a copy without mu, so the handler may use this server's own methods. The SQL was
    // recorded beforehand, so refused submissions show up as well.
    DremioScript script = h ? h(std::string(sql->get_string())) : DremioScript{};
    if (script.http_status != 200) return FakeReply{script.http_status, script.http_body};
    std::string id;
    {
      std::lock_guard lock(mu);
      id = fmt::format("job-{}", next_id++);
      Job job;
      // Read before the script is moved from on the next line.
      job.polls_left = script.polls_before_end;
      job.script = std::move(script);
      jobs[id] = std::move(job);
    }
    // Routes are added after the job is stored and before the id is sent, so a client that knows
    // the id finds both. The weak pointer avoids a cycle through http.
    std::weak_ptr<Impl> weak = shared_from_this();
    http->Handle("GET", "/api/v3/job/" + id, [weak, id](const RecordedRequest& req) {
      auto self = weak.lock();
      return self ? self->Status(id, req) : FakeReply{500, "gone"};
    });
    http->Handle("GET", "/api/v3/job/" + id + "/results", [weak, id](const RecordedRequest& req) {
      auto self = weak.lock();
      return self ? self->Page(id, req) : FakeReply{500, "gone"};
    });
    return jsonReply(200, bj::object{{"id", id}});
  }
};

FakeDremioServer::FakeDremioServer(Handler handler, bool tls) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  FakeBackendOptions o;
  if (tls) {
    impl_->certs = MakeTestCerts(impl_->dir.path());
    o.tls = true;
    if (impl_->certs) {
      o.cert_file = impl_->certs->server_cert;
      o.key_file = impl_->certs->server_key;
    }
  }
  impl_->http = std::make_unique<FakeBackend>(o);
  std::weak_ptr<Impl> weak = impl_;
  impl_->http->Handle("POST", "/apiv2/login", [weak](const RecordedRequest& r) {
    auto self = weak.lock();
    return self ? self->Login(r) : FakeReply{500, "gone"};
  });
  impl_->http->Handle("POST", "/api/v3/sql", [weak](const RecordedRequest& r) {
    auto self = weak.lock();
    return self ? self->Submit(r) : FakeReply{500, "gone"};
  });
}

// Drops the backend while mu and jobs still exist; member order alone would destroy those first.
FakeDremioServer::~FakeDremioServer() { impl_->http.reset(); }

std::uint16_t FakeDremioServer::Port() const { return impl_->http->Port(); }

// Without TLS no certificates are made, so the text is empty.
std::string FakeDremioServer::CaPem() const { return impl_->certs ? ReadFile(impl_->certs->ca_cert) : ""; }

void FakeDremioServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void FakeDremioServer::RefuseLogins(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_status = status;
  impl_->refuse_body = std::move(body);
}

// Jobs are kept, so a client can log in again and go on polling the same id.
void FakeDremioServer::ExpireTokens() {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.clear();
}

int FakeDremioServer::Logins() const {
  std::lock_guard lock(impl_->mu);
  return impl_->logins;
}

std::vector<std::string> FakeDremioServer::Submissions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->submissions;
}

std::vector<RecordedRequest> FakeDremioServer::Requests() const { return impl_->http->Requests(); }

std::vector<RecordedRequest> FakeDremioServer::Requests(const std::string& method, const std::string& path) const {
  return impl_->http->Requests(method, path);
}

}  // namespace connector::testing
