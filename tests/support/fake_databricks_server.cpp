/*
 * Answers a statement-execution REST API over TLS from scripts that a test supplies. A POST
 * reaches Submit, which gets a DbxScript from the handler, stores it as a Statement and calls
 * Register to add that statement's routes for polling, cancelling, chunks and external links.
 * Those routes look the statement up by id and build replies with StatementJson and ChunkJson. One
 * non-recursive mutex guards the shared state: the two JSON builders expect the caller to hold it,
 * while Register takes it itself and must be called without it.
 */
#include "tests/support/fake_databricks_server.hpp"

#include <map>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tests/support/test_env.hpp"

namespace connector::testing {

namespace bj = boost::json;

namespace {

// The trailing slash matters: ids are appended directly, and the same string is the path of the
// submitting POST.
constexpr std::string_view kApi = "/api/2.0/sql/statements/";

FakeReply jsonReply(int status, const bj::value& v) { return FakeReply{status, bj::serialize(v)}; }

FakeReply apiError(int status, const std::string& code, const std::string& message) {
  return jsonReply(status, bj::object{{"error_code", code}, {"message", message}});
}

}  // namespace

struct FakeDatabricksServer::Impl : std::enable_shared_from_this<Impl> {
  struct Statement {
    std::string id;
    DbxScript script;
    int polls_left = 0;
    bool cancelled = false;
  };

  TempDir dir;
  std::optional<TestCerts> certs;
  std::unique_ptr<FakeBackend> http;

  mutable std::mutex mu;
  Handler handler;                                 // guarded by mu
  std::map<std::string, Statement> statements;     // guarded by mu
  std::vector<bj::object> submissions;             // guarded by mu
  std::vector<std::string> cancels;                // guarded by mu
  int next_id = 1;                                 // guarded by mu

  bool Authorized(const RecordedRequest& r) const { return r.Header("Authorization") == "Bearer dapi-test-token"; }

  std::string BaseUrl() const { return fmt::format("https://localhost:{}", http->Port()); }

  // Needs i below the chunk count. The row offset is summed from the earlier chunks: with sizes 2,
  // 3 and 4, chunk 2 starts at row 5.
  bj::object ChunkJson(const Statement& st, std::size_t i) const {
    const DbxScript& s = st.script;
    std::size_t offset = 0;
    for (std::size_t k = 0; k < i; ++k) offset += s.chunks[k].size();
    bj::object chunk{{"chunk_index", i}, {"row_offset", offset}, {"row_count", s.chunks[i].size()}};
    bj::object* holder = &chunk;
    bj::object link;
    // With external links the rows stay out of this reply. The link copies the chunk's index,
    // offset and count, and holder makes the next-chunk fields land in the link instead of the
    // chunk.
    if (s.external_links) {
      link = chunk;
      link["external_link"] = fmt::format("{}/external/{}/{}", BaseUrl(), st.id, i);
      link["expiration"] = "2099-01-01T00:00:00Z";
      link["http_headers"] = bj::object{{"x-fake-signature", "sig-" + std::to_string(i)}};
      holder = &link;
    } else {
      chunk["data_array"] = s.chunks[i];
    }
    // The last chunk carries no next fields, so a client knows where to stop: of three chunks,
    // chunk 1 points to 2 and chunk 2 to nothing.
    if (i + 1 < s.chunks.size()) {
      (*holder)["next_chunk_index"] = i + 1;
      (*holder)["next_chunk_internal_link"] = fmt::format("{}{}/result/chunks/{}", kApi, st.id, i + 1);
    }
    if (s.external_links) chunk["external_links"] = bj::array{link};
    return chunk;
  }

  bj::object StatementJson(const Statement& st) const {
    bj::object o{{"statement_id", st.id}};
    const DbxScript& s = st.script;
    std::string state;
    // Cancellation wins, even over a finished script. Otherwise parity picks the waiting state:
    // with polls_before_end 3 the submission says PENDING, then the polls see 2 (RUNNING), 1
    // (PENDING) and 0, which gives end_state. Under never_ends the count rests at 0, hence
    // RUNNING.
    if (st.cancelled) state = "CANCELED";
    else if (s.never_ends || st.polls_left > 0) state = st.polls_left % 2 == 0 ? "RUNNING" : "PENDING";
    else state = s.end_state;
    bj::object status{{"state", state}};
    if (state == "FAILED")
      status["error"] = bj::object{{"error_code", s.error_code}, {"message", s.error_message}};
    o["status"] = status;
    if (state != "SUCCEEDED") return o;
    bj::array cols;
    for (std::size_t i = 0; i < s.columns.size(); ++i) {
      std::string text = s.columns[i].type_name;
      // tolower is undefined for negative values other than EOF, hence the step through unsigned
      // char.
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      cols.push_back(bj::object{
          {"name", s.columns[i].name}, {"type_name", s.columns[i].type_name}, {"type_text", text}, {"position", i}});
    }
    std::size_t total = 0;
    bj::array chunk_list;
    for (std::size_t i = 0; i < s.chunks.size(); ++i) {
      chunk_list.push_back(bj::object{{"chunk_index", i}, {"row_offset", total}, {"row_count", s.chunks[i].size()}});
      total += s.chunks[i].size();
    }
    o["manifest"] = bj::object{{"format", "JSON_ARRAY"},
                               {"schema", bj::object{{"column_count", s.columns.size()}, {"columns", cols}}},
                               {"total_chunk_count", s.chunks.size()},
                               {"chunks", chunk_list},
                               {"total_row_count", total},
                               {"truncated", false}};
    // Only chunk 0 travels with the statement. The check keeps ChunkJson from indexing an empty
    // list.
    if (!s.chunks.empty()) o["result"] = ChunkJson(st, 0);
    return o;
  }

  void Register(const std::string& id) {
    // Impl owns http, which keeps these lambdas, so capturing a shared_ptr would form an ownership
    // cycle.
    std::weak_ptr<Impl> weak = shared_from_this();
    http->Handle("GET", std::string(kApi) + id, [weak, id](const RecordedRequest& r) {
      auto self = weak.lock();
      if (!self) return FakeReply{500, "gone"};
      if (!self->Authorized(r)) return apiError(401, "UNAUTHENTICATED", "bad token");
      std::lock_guard lock(self->mu);
      Statement& st = self->statements.at(id);
      // Counted down before the reply is built, so a poll with 1 left already reports the end
      // state.
      if (st.polls_left > 0) --st.polls_left;
      return jsonReply(200, self->StatementJson(st));
    });
    http->Handle("POST", std::string(kApi) + id + "/cancel", [weak, id](const RecordedRequest& r) {
      auto self = weak.lock();
      if (!self) return FakeReply{500, "gone"};
      if (!self->Authorized(r)) return apiError(401, "UNAUTHENTICATED", "bad token");
      std::lock_guard lock(self->mu);
      self->statements.at(id).cancelled = true;
      self->cancels.push_back(id);
      return jsonReply(200, bj::object{});
    });
    std::size_t chunks = 0;
    {
      std::lock_guard lock(mu);
      chunks = statements.at(id).script.chunks.size();
    }
    // Starts at 1 because chunk 0 came with the statement reply.
    for (std::size_t i = 1; i < chunks; ++i)
      http->Handle("GET", fmt::format("{}{}/result/chunks/{}", kApi, id, i), [weak, id, i](const RecordedRequest& r) {
        auto self = weak.lock();
        if (!self) return FakeReply{500, "gone"};
        if (!self->Authorized(r)) return apiError(401, "UNAUTHENTICATED", "bad token");
        std::lock_guard lock(self->mu);
        return jsonReply(200, self->ChunkJson(self->statements.at(id), i));
      });
    // Starts at 0, since even the first chunk's rows must be fetched through its link.
    for (std::size_t i = 0; i < chunks; ++i)
      http->Handle("GET", fmt::format("/external/{}/{}", id, i), [weak, id, i](const RecordedRequest& r) {
        auto self = weak.lock();
        if (!self) return FakeReply{500, "gone"};
        // Cloud storage: signed by its own header, and never shown the workspace token.
        if (!r.Header("Authorization").empty()) return FakeReply{400, "token sent to storage"};
        if (r.Header("x-fake-signature") != "sig-" + std::to_string(i)) return FakeReply{403, "bad signature"};
        std::lock_guard lock(self->mu);
        return jsonReply(200, self->statements.at(id).script.chunks[i]);
      });
  }

  FakeReply Submit(const RecordedRequest& r) {
    if (!Authorized(r)) return apiError(401, "UNAUTHENTICATED", "Invalid access token.");
    bj::error_code ec;
    bj::value body = bj::parse(r.body, ec);
    if (ec || !body.is_object()) return apiError(400, "INVALID_PARAMETER_VALUE", "body is not JSON");
    const bj::object& req = body.get_object();
    const bj::value* wh = req.if_contains("warehouse_id");
    if (!wh || !wh->is_string() || wh->get_string() != "wh-1234")
      return apiError(404, "RESOURCE_DOES_NOT_EXIST", "No such warehouse");
    // A ping is exactly "SELECT 1" without a parameters member. It skips both the record and the
    // handler, so tests see only their own statements.
    const bool ping = req.if_contains("statement") && req.at("statement") == bj::value("SELECT 1") &&
                      !req.contains("parameters");
    Handler h;
    {
      std::lock_guard lock(mu);
      if (!ping) submissions.push_back(req);
      h = handler;
    }
    // The handler is a copy and runs with mu released, so it may call SetHandler or Submissions on
    // this server without deadlock.
    DbxScript script = h && !ping ? h(req) : DefaultScript(req);
    // A refused submission has already been recorded, but gets no id and no routes.
    if (script.http_status != 200) return FakeReply{script.http_status, script.http_body};
    Statement st;
    {
      std::lock_guard lock(mu);
      st.id = "st-" + std::to_string(next_id++);
    }
    st.polls_left = script.polls_before_end;
    st.script = std::move(script);
    const std::string id = st.id;
    {
      std::lock_guard lock(mu);
      statements[id] = std::move(st);
    }
    // The statement must be in the map by now: Register reads its chunk count with at(), which
    // throws for an unknown id.
    Register(id);
    std::lock_guard lock(mu);
    return jsonReply(200, StatementJson(statements.at(id)));
  }
};

FakeDatabricksServer::FakeDatabricksServer(Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->certs = MakeTestCerts(impl_->dir.path());
  FakeBackendOptions o;
  o.tls = true;
  if (impl_->certs) {
    o.cert_file = impl_->certs->server_cert;
    o.key_file = impl_->certs->server_key;
  }
  impl_->http = std::make_unique<FakeBackend>(o);
  std::weak_ptr<Impl> weak = impl_;
  impl_->http->Handle("POST", std::string(kApi), [weak](const RecordedRequest& r) {
    auto self = weak.lock();
    return self ? self->Submit(r) : FakeReply{500, "gone"};
  });
}

// Reset by hand because reverse member order would destroy mu and statements before http, whose
// routes use them.
FakeDatabricksServer::~FakeDatabricksServer() { impl_->http.reset(); }

std::uint16_t FakeDatabricksServer::Port() const { return impl_->http->Port(); }

std::string FakeDatabricksServer::CaPem() const { return impl_->certs ? ReadFile(impl_->certs->ca_cert) : ""; }

// Affects later submissions; stored statements keep the script they were given.
void FakeDatabricksServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<bj::object> FakeDatabricksServer::Submissions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->submissions;
}

std::vector<RecordedRequest> FakeDatabricksServer::Requests() const { return impl_->http->Requests(); }

std::vector<std::string> FakeDatabricksServer::Cancels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cancels;
}

// Looks at the statement text alone. Any other text gets an empty script, which succeeds at once
// with a manifest but no result member.
DbxScript FakeDatabricksServer::DefaultScript(const bj::object& request) {
  DbxScript s;
  if (request.if_contains("statement") && request.at("statement") == bj::value("SELECT 1")) {
    s.columns = {{"1", "INT"}};
    s.chunks = {bj::array{bj::array{"1"}}};
  }
  return s;
}

}  // namespace connector::testing
