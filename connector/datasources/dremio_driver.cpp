/*
 * Runs SQL on Dremio over its REST interface and turns the replies into rows. A query passes the
 * read-only guard, makes sure of a login token, has its values written into the text, is submitted
 * as a job, polled until the job ends, and then read page by page. One Call object travels through
 * those steps and carries the query's deadline, from which each request takes its time. The token
 * and its expiry are shared between threads and touched only under the mutex, which is never held
 * during a request.
 */
#include "connector/datasources/dremio_driver.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/datasources/rows.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/timings.hpp"

namespace connector::datasources {

namespace bj = boost::json;

namespace {

// Bounds the polling in waitForJob when the query has no deadline: with a pause of one second, for
// example, a job gets about a minute plus the time of the replies.
constexpr int kMaxStatusRequests = 60;
constexpr std::int64_t kPageRows = 500;
// Reading stops at this offset and returns what it has, without an error: 20 full pages of 500
// rows.
constexpr std::int64_t kMaxRows = 10'000;

using Millis = std::chrono::milliseconds;

// Makes a SQL text literal, each single quote inside doubled: O'Neil becomes 'O''Neil'.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The body as a JSON object; nothing when it is not one.
std::optional<bj::object> objectOf(std::string_view body) {
  // With an error code the parser reports malformed text here instead of throwing, so a reply that
  // is not JSON becomes an empty result.
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string textMember(const std::optional<bj::object>& o, std::string_view key) {
  if (!o) return {};
  const bj::value* v = o->if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// textMember gives an empty text both for a missing member and for an empty one; this tells a
// missing or non-text member apart, which submitSQL needs for the job id.
bool hasTextMember(const std::optional<bj::object>& o, std::string_view key) {
  if (!o) return false;
  const bj::value* v = o->if_contains(key);
  return v && v->is_string();
}

// A row with its keys in sorted order, as every driver's rows are.
bj::object sortedRow(const bj::object& in) {
  // Sorts pointers, not members, so nothing is copied until the final order is known. The result
  // is ordered because a Boost.JSON object keeps insertion order.
  std::vector<const bj::key_value_pair*> members;
  members.reserve(in.size());
  for (const auto& kv : in) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  bj::object out;
  out.reserve(members.size());
  for (const auto* kv : members) out.emplace(kv->key(), kv->value());
  return out;
}

}  // namespace

// The time budget of one Query call, handed by reference to every step so that submitting, polling
// and paging draw on the same deadline.
struct DremioDriver::Call {
  Clock::time_point deadline = Clock::time_point::max();  // the query's own limit, if any
  Millis limit{0};
  mutable bool last_bounded = false;  // the last request's time was what was left of the query's

  // The time a request may take: the request limit, or what is left of the query's.
  Result<Millis> RequestTimeout() const {
    const Millis per_request = timings().dremio_request_timeout;
    last_bounded = false;
    // The largest time point stands for "no limit", so only the request limit applies.
    if (deadline == Clock::time_point::max()) return per_request;
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // The cast drops fractions of a millisecond, so less than one millisecond left already counts
    // as expired and no request goes out with a zero timeout.
    if (left.count() <= 0) return Expired();
    // Kept for Query: with 2 s left and a request limit of 30 s the request gets 2 s, and a
    // time-out then means the query's limit ran out, not the request's.
    last_bounded = left < per_request;
    return std::min(per_request, left);
  }
  Error Expired() const {
    return Error::Make(Errc::kTimeout,
                       fmt::format("Dremio: a consulta passou do limite de {}", gofmt::Duration(limit)));
  }
};

// A value's text as it stands in the SQL, before any quoting.
std::string dremioText(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return std::string(v.get_string());
    case bj::kind::int64:
      return std::to_string(v.get_int64());
    case bj::kind::double_:
      return gofmt::FloatV(v.get_double());
    case bj::kind::null:
      // Inside a quoted text this yields the word itself: '?' with null gives 'NULL', a text and
      // not a SQL null.
      return "NULL";
    default:  // truth values, unsigned integers beyond int64, lists and objects
      return gofmt::V(v);
  }
}

// Numbers and null as they are; texts and everything else quoted.
std::string dremioLiteral(const bj::value& v) {
  const bool bare = v.is_int64() || v.is_double() || v.is_null();
  return bare ? dremioText(v) : quoted(dremioText(v));
}

// Every question mark takes the next value, in order: a query function's text has one for each
// :name, wherever the name stands. Where the mark stands decides how the value is written, so
// that it cannot end what it stands in and be read as SQL:
//  - in the SQL itself: the value's SQL text (dremioLiteral);
//  - inside a quoted text or a quoted name: the value's text, that quote doubled ('%?%' with
//    abc gives '%abc%');
//  - inside a comment: nothing (the mark stays; a comment has no use for the value).
std::string replacePlaceholders(std::string_view query, const Args& args) {
  std::string out;
  out.reserve(query.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  // Copies query[i, end) and moves on; within it, marks take values written by `write`.
  auto copyTo = [&](std::size_t end, auto&& write) {
    end = std::min(end, query.size());
    for (; i < end; ++i) {
      if (query[i] == '?' && next < args.size()) write(args[next++]);
      else out.push_back(query[i]);
    }
  };
  // The mark is kept but its value is used up, so later marks still get their own: "a = ? -- ?"
  // followed by a new line and "AND b = ?" with 1, 2, 3 gives a = 1 and b = 3.
  auto skip = [&](const bj::value&) { out.push_back('?'); };
  while (i < query.size()) {
    const char c = query[i];
    if (c == '\'' || c == '"') {
      // Up to the closing quote; a doubled quote stands for one and goes on.
      std::size_t j = i + 1;
      // For 'a''b' the search stops at index 2, sees the doubled quote and goes on from 4, then
      // finds the closing one at 5. Without a closing quote the rest of the query counts as
      // quoted.
      for (;;) {
        j = query.find(c, j);
        if (j == std::string_view::npos || j + 1 >= query.size() || query[j + 1] != c) break;
        j += 2;
      }
      copyTo(j == std::string_view::npos ? query.size() : j + 1, [&](const bj::value& v) {
        for (char t : dremioText(v)) {
          // Doubles only the quote that surrounds the mark: inside double quotes a single quote
          // passes unchanged.
          if (t == c) out.push_back(c);
          out.push_back(t);
        }
      });
    } else if ((c == '-' || c == '/') && i + 1 < query.size() && query[i + 1] == c) {
      const std::size_t end = query.find('\n', i);
      copyTo(end == std::string_view::npos ? query.size() : end + 1, skip);
    } else if (c == '/' && i + 1 < query.size() && query[i + 1] == '*') {
      const std::size_t end = query.find("*/", i + 2);
      copyTo(end == std::string_view::npos ? query.size() : end + 2, skip);
    } else if (c == '?' && next < args.size()) {
      out += dremioLiteral(args[next++]);
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string dremioBaseURL(const DataSource& ds) {
  const std::string host = ds.Host.find(':') != std::string::npos ? "[" + ds.Host + "]" : ds.Host;
  return fmt::format("{}://{}:{}", ds.SSL ? "https" : "http", host, ds.Port);
}

// The URL is built from ds_ because the parameter has been moved from by then. This relies on ds_
// being declared before base_url_ in the class.
DremioDriver::DremioDriver(DataSource ds) : ds_(std::move(ds)), base_url_(dremioBaseURL(ds_)) {}

std::string DremioDriver::Describe() const { return fmt::format("{}@{}", ds_.Username, base_url_); }

// Called anew for each request, so a long poll picks up a token that another thread has renewed
// meanwhile.
std::string DremioDriver::authorization() const {
  std::lock_guard lock(mu_);
  return "_dremio" + token_;
}

// Logs in and stores the new token. The lock is taken only once the reply has been checked, so a
// failed login leaves the earlier token and expiry in place.
Result<void> DremioDriver::authenticate() {
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + "/apiv2/login";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = bj::serialize(bj::object{{"userName", ds_.Username}, {"password", ds_.Password}});
  req.timeout = timings().dremio_request_timeout;
  auto resp = http::Do(req);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200)
    return Error::Make(Errc::kAuth, fmt::format("autenticação falhou (status {}): {}", resp->status, resp->body));
  boost::system::error_code ec;
  bj::value v = bj::parse(resp->body, ec);
  if (ec) return Error::Make(Errc::kDriver, ec.message());
  const bj::object* o = v.if_object();
  const bj::value* token = o ? o->if_contains("token") : nullptr;
  if (!token || !token->is_string()) return Error::Make(Errc::kDriver, "token não encontrado na resposta");
  std::lock_guard lock(mu_);
  token_ = std::string(token->get_string());
  // The expiry is reckoned from the local clock and the configured lifetime; the reply is not
  // asked for one.
  token_exp_ = Clock::now() + timings().dremio_token_lifetime;
  return Ok();
}

// Renews ahead of expiry: with a lifetime of 60 minutes and a margin of 5, the first query after
// minute 55 logs in again.
Result<void> DremioDriver::ensureAuthenticated() {
  bool due;
  {
    std::lock_guard lock(mu_);
    due = Clock::now() > token_exp_ - timings().dremio_token_renew_before;
  }
  if (!due) return Ok();
  return authenticate();
}

// Hands over the finished SQL and returns the job's id, not rows; waitForJob and getJobResults
// work from that id.
Result<std::string> DremioDriver::submitSQL(const std::string& sql, const Call& call) {
  auto timeout = call.RequestTimeout();
  if (!timeout.ok()) return timeout.error();
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + "/api/v3/sql";
  req.headers = {{"Authorization", authorization()}, {"Content-Type", "application/json"}};
  req.body = bj::serialize(bj::object{{"sql", sql}});
  req.timeout = *timeout;
  auto resp = http::Do(req);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200)
    return Error::Make(Errc::kDriver, fmt::format("erro ao submeter query (status {}): {}", resp->status, resp->body));
  auto body = objectOf(resp->body);
  if (!hasTextMember(body, "id")) return Error::Make(Errc::kDriver, "job ID não encontrado na resposta");
  return textMember(body, "id");
}

Result<void> DremioDriver::waitForJob(const std::string& job_id, const Call& call) {
  // The id comes from a reply and becomes a path segment, hence the encoding.
  const std::string url = base_url_ + "/api/v3/job/" + PercentEncode(job_id);
  for (int i = 0; i < kMaxStatusRequests; ++i) {
    auto timeout = call.RequestTimeout();
    if (!timeout.ok()) return timeout.error();
    http::Request req;
    req.url = url;
    req.headers = {{"Authorization", authorization()}};
    req.timeout = *timeout;
    auto resp = http::Do(req);
    if (!resp.ok()) return resp.error();
    // The status code is not examined: a reply without a state counts as a job still running.
    auto body = objectOf(resp->body);
    const std::string state = textMember(body, "jobState");
    if (state == "COMPLETED") return Ok();
    if (state == "FAILED" || state == "CANCELED")
      return Error::Make(Errc::kDriver, fmt::format("job {}: {}", state, textMember(body, "errorMessage")));
    const Millis pause = timings().dremio_poll_interval;
    // Gives up before a pause that would reach the deadline, rather than sleeping through time the
    // query no longer has. Without a limit the deadline is the largest time point and this does
    // not fire.
    if (Clock::now() + pause >= call.deadline) return call.Expired();
    std::this_thread::sleep_for(pause);
  }
  return Error::Make(Errc::kTimeout, "timeout aguardando job");
}

// Collects pages until one is short, a cap is reached or a page has no usable rows; in the last
// case the rows gathered so far are returned. A max_rows of zero means no limit from the caller.
Result<Rows> DremioDriver::getJobResults(const std::string& job_id, const Call& call, std::size_t max_rows) {
  Rows rows;
  std::size_t body_bytes = 0;
  const std::size_t cap = MaxRowsJsonBytes();
  std::int64_t offset = 0;
  while (offset < kMaxRows) {
    auto timeout = call.RequestTimeout();
    if (!timeout.ok()) return timeout.error();
    http::Request req;
    req.url = fmt::format("{}/api/v3/job/{}/results?offset={}&limit={}", base_url_, PercentEncode(job_id), offset,
                          kPageRows);
    req.headers = {{"Authorization", authorization()}};
    req.timeout = *timeout;
    // One byte above the cap, so a page of exactly the cap gets through and the running total
    // below decides.
    req.max_body_bytes = cap + 1;
    auto resp = http::Do(req);
    if (!resp.ok()) {
      // The error code alone does not single out an oversized body, so the message is matched too;
      // this text must stay in step with the HTTP client's wording.
      if (resp.error().Is(Errc::kInvalidInput) && resp.error().Text().find("reply body larger than") != std::string::npos)
        return ResultTooLargeError();
      return resp.error();
    }
    if (resp->status != 200)
      return Error::Make(Errc::kDriver,
                         fmt::format("erro ao buscar resultados (status {}): {}", resp->status, resp->body));
    boost::system::error_code ec;
    bj::value page = bj::parse(resp->body, ec);
    if (ec || !page.is_object())
      return Error::Make(Errc::kDriver,
                         fmt::format("erro ao parsear resposta: {}", ec ? ec.message() : "o corpo não é um objeto JSON"));
    // Counts the raw JSON of all pages together, schema included, so many medium pages hit the cap
    // just as one large page does.
    body_bytes += resp->body.size();
    if (body_bytes > cap) return ResultTooLargeError();
    const bj::object& o = page.get_object();

    std::vector<std::string> columns;
    if (const bj::value* schema = o.if_contains("schema"); schema && schema->is_array()) {
      for (const bj::value& c : schema->get_array()) {
        const bj::object* co = c.if_object();
        const bj::value* name = co ? co->if_contains("name") : nullptr;
        if (!name || !name->is_string()) {
          columns.clear();  // not a column list: no names
          break;
        }
        columns.emplace_back(name->get_string());
      }
    }
    const bj::value* page_rows = o.if_contains("rows");
    if (!page_rows || !page_rows->is_array()) break;
    const bj::array& list = page_rows->get_array();
    // An empty page is not "objects" but does count as "lists", so it passes the check below, adds
    // nothing and ends the loop as a short page. A page mixing both shapes ends the reading.
    const bool objects = !list.empty() && std::all_of(list.begin(), list.end(), [](const bj::value& r) { return r.is_object(); });
    const bool lists = std::all_of(list.begin(), list.end(), [](const bj::value& r) { return r.is_array(); });
    if (!objects && !lists) break;
    for (const bj::value& r : list) {
      if (max_rows != 0 && rows.size() >= max_rows) break;
      if (objects) {
        rows.emplace_back(sortedRow(r.get_object()));
        continue;
      }
      bj::object row;
      const bj::array& values = r.get_array();
      // The cells point into the parsed page, which lives until the end of this round; the values
      // are copied when the row is filled.
      std::vector<std::pair<std::string, const bj::value*>> cells;
      cells.reserve(values.size());
      // A value without a column name is named by its position: columns [a] with values [1, 2]
      // give a = 1 and col1 = 2.
      for (std::size_t i = 0; i < values.size(); ++i)
        cells.emplace_back(i < columns.size() ? columns[i] : fmt::format("col{}", i), &values[i]);
      // Sorted keys; of two equal names the later wins.
      std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [name, value] : cells) row[name] = *value;
      rows.emplace_back(std::move(row));
    }
    if (max_rows != 0 && rows.size() >= max_rows) break;
    // Moves on by the rows received, so the next page starts right after them.
    offset += static_cast<std::int64_t>(list.size());
    // A short page is the last. A result of exactly 1000 rows therefore takes three requests, the
    // third one empty.
    if (static_cast<std::int64_t>(list.size()) < kPageRows) break;
  }
  return rows;
}

// The guard comes first, so a refused query costs no request. Exceptions from any step are turned
// into an error result.
Result<Rows> DremioDriver::Query(std::string_view query, const Args& args, const QueryOptions& opts) {
  try {
    if (auto g = guardReadOnly(&ds_, query, false); !g.ok()) return g.error();
    if (auto a = ensureAuthenticated(); !a.ok()) return a.error();
    Call call;
    call.limit = opts.timeout;
    // The caller's timeout wins; without one, read-only work gets the configured limit and other
    // work gets none.
    if (call.limit.count() == 0 && (opts.read_only || ds_.ReadOnly)) call.limit = timings().db_readonly_statement_timeout;
    // The clock starts after the login, so renewing a token does not eat into the query's time.
    if (call.limit.count() > 0) call.deadline = Clock::now() + call.limit;
    const std::string sql = replacePlaceholders(query, args);
    // The text as written, without the values (they may hold personal data).
    LOGF("🔍 Dremio Query: {}", query);
    if (!args.empty()) LOGF("🔍 Dremio Args: {} valores", args.size());
    // A request cut short by the query's own limit reports that limit.
    auto failed = [&](const Error& e) {
      // Once the deadline has passed, whatever error came back is reported as the query's limit.
      const bool cut_short = Clock::now() >= call.deadline || (e.Is(Errc::kTimeout) && call.last_bounded);
      return cut_short ? call.Expired() : e;
    };
    auto job = submitSQL(sql, call);
    if (!job.ok()) return failed(job.error());
    if (auto w = waitForJob(*job, call); !w.ok()) return failed(w.error());
    auto rows = getJobResults(*job, call, opts.max_rows);
    if (!rows.ok()) return failed(rows.error());
    return rows;
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("Dremio: {}", e.what()));
  }
}

// Goes through Query, so the statement runs as a job and its result is read and dropped. The 1
// means success, not a count of affected rows.
Result<std::int64_t> DremioDriver::Exec(std::string_view statement, const Args& args) {
  if (auto g = guardReadOnly(&ds_, statement, true); !g.ok()) return g.error();
  auto rows = Query(statement, args);
  if (!rows.ok()) return rows.error();
  return 1;
}

Result<DriverPtr> NewDremioDriver(const DataSource& ds) {
  try {
    auto driver = std::make_shared<DremioDriver>(ds);
    // Logging in at once makes wrong credentials or an unreachable server fail here instead of at
    // the first query.
    if (auto r = driver->authenticate(); !r.ok())
      return Wrapf(r.error(), "erro ao autenticar no Dremio: {}", r.error().Text());
    LOGF("Dremio: Connection established with {}:{}", ds.Host, ds.Port);
    return DriverPtr(std::move(driver));
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao autenticar no Dremio: {}", e.what()));
  }
}

}  // namespace connector::datasources
