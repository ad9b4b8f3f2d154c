/*
 * Runs SQL statements through the Databricks HTTP statement API and turns the JSON results into
 * rows. RunDatabricksStatement submits the text, polls until the state is final, and then lets a
 * ResultReader walk the chain of result chunks and convert each cell by its column's type. One
 * absolute deadline, held by Api, is shared by the submission, the polls and the downloads; if it
 * runs out while polling or reading, the statement is cancelled by a request with its own timeout.
 * The session methods build a statement, choose its deadline and pick what they need from the
 * result. Failures travel as Error values.
 */
#include "connector/datasources/detail/databricks_client.hpp"

#include <algorithm>
#include <thread>

#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "connector/datasources/rows.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/timings.hpp"

namespace connector::datasources::detail {

namespace bj = boost::json;
using Millis = std::chrono::milliseconds;

namespace {

constexpr std::string_view kStatements = "/api/2.0/sql/statements/";
// Bounds the walk along the chunk links, so that links forming a circle cannot keep a reader busy
// forever.
constexpr int kMaxChunks = 100'000;

// Zero or negative once the deadline has passed. The cast drops fractions, so less than one
// millisecond counts as nothing left.
Millis left(Clock::time_point deadline) { return std::chrono::duration_cast<Millis>(deadline - Clock::now()); }

// RunDatabricksStatement looks for this error's kind, kTimeout, to decide whether the statement
// has to be cancelled.
Error timedOut() {
  return Error::Make(Errc::kTimeout, "databricks: context deadline exceeded (the statement did not finish in time)");
}

// ---- Values.

int base64Value(char c) {
  // Both alphabets are accepted at once, even mixed in one text; they differ only in the
  // characters for 62 and 63.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Standard or URL-safe base64, padding optional; nullopt when it is not base64.
std::optional<std::string> fromBase64(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = base64Value(c);
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc, because just the lowest ones are read again. For "TWE":
    // T and W give 19 * 64 + 22 = 1238, and 1238 >> 4 = 77 is "M"; E (4) then completes "a" and
    // leaves 2 bits over.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Behind whole groups of four, two more characters leave 4 bits and three leave 2. A single one
  // leaves 6, too few to make a byte.
  if (bits >= 6) return std::nullopt;  // a dangling character
  return out;
}

enum class Kind { kText, kBool, kInteger, kFloat, kDecimal, kBinary, kDate, kTimestamp, kNested, kNull };

// The comparison ignores case. A column without a type name arrives as an empty string and ends as
// text.
Kind kindOf(std::string_view type_name) {
  const std::string t = ToLowerAscii(type_name);
  if (t == "boolean") return Kind::kBool;
  if (t == "byte" || t == "short" || t == "int" || t == "long" || t == "tinyint" || t == "smallint" ||
      t == "bigint" || t == "integer")
    return Kind::kInteger;
  if (t == "float" || t == "double") return Kind::kFloat;
  if (t == "decimal") return Kind::kDecimal;
  if (t == "binary") return Kind::kBinary;
  if (t == "date") return Kind::kDate;
  if (t == "timestamp" || t == "timestamp_ntz") return Kind::kTimestamp;
  if (t == "array" || t == "map" || t == "struct") return Kind::kNested;
  if (t == "null" || t == "void") return Kind::kNull;
  return Kind::kText;  // STRING, CHAR, VARCHAR, INTERVAL, USER_DEFINED_TYPE, ...
}

// One cell of a JSON_ARRAY result (the values come as texts or null).
void setCell(bj::value& out, Kind kind, const bj::value& v, bool exact) {
  if (v.is_null()) return static_cast<void>(out.emplace_null());
  if (!v.is_string()) return static_cast<void>(out = v);  // not a text: as the server sent it
  std::string_view s = v.get_string();
  switch (kind) {
    case Kind::kBool:
      // Texts other than the two literals are kept instead of being forced to a boolean.
      if (s == "true" || s == "false") return static_cast<void>(out.emplace_bool() = s == "true");
      return SetText(out, s);
    case Kind::kInteger:
      return SetIntegerText(out, s);
    case Kind::kFloat:
      return SetDecimalText(out, s);
    case Kind::kDecimal:
      // With exact set, decimals, dates and timestamps keep the server's text and skip the
      // conversion.
      return exact ? SetText(out, s) : SetDecimalText(out, s);
    case Kind::kBinary:
      // A value that does not decode is passed on as the text that came.
      if (auto bytes = fromBase64(s)) return SetText(out, *bytes);
      return SetText(out, s);
    case Kind::kDate:
    case Kind::kTimestamp:
      return exact ? SetText(out, s) : SetDateTimeText(out, s);
    case Kind::kNested: {
      // Arrays, maps and structs come as their JSON text.
      auto parsed = json::Parse(s);
      // The cell holds the parsed array or object itself, not a quoted string; text that does not
      // parse is kept as text.
      if (parsed.ok()) return static_cast<void>(out = *parsed);
      return SetText(out, s);
    }
    case Kind::kNull:
      return static_cast<void>(out.emplace_null());
    case Kind::kText:
      return SetText(out, s);
  }
}

// ---- Requests.

Error httpError(const http::Response& r) {
  std::string code, message;
  auto parsed = json::Parse(r.body);
  if (parsed.ok() && parsed->is_object()) {
    const bj::object& o = parsed->get_object();
    if (auto* c = o.if_contains("error_code"); c && c->is_string()) code = std::string(c->get_string());
    if (auto* m = o.if_contains("message"); m && m->is_string()) message = std::string(m->get_string());
  }
  // Used when the reply is not JSON or has no message, for instance an HTML page from a proxy. The
  // cut keeps a long page out of the error text.
  if (message.empty()) message = r.body.substr(0, 512);
  const std::string text = code.empty() ? fmt::format("databricks: HTTP {}: {}", r.status, message)
                                        : fmt::format("databricks: HTTP {}: {}: {}", r.status, code, message);
  // The kind tells callers how to react: 401 and 403 are a matter of credentials, 429 and 5xx mean
  // that the service cannot answer now, and the rest counts as a driver error. The HTTP status is
  // attached as well.
  Errc kind = Errc::kDriver;
  if (r.status == 401 || r.status == 403) kind = Errc::kAuth;
  else if (r.status == 429 || r.status >= 500) kind = Errc::kUnavailable;
  return Error::Make(kind, text).WithStatus(static_cast<int>(r.status));
}

// Sends the HTTP requests for one statement. The target is held by reference and must outlive this
// object. Because the deadline is a point in time, each request gets just what the earlier ones
// left over.
class Api {
 public:
  Api(const DatabricksTarget& t, Clock::time_point deadline) : t_(t), deadline_(deadline) {}

  // A call to the workspace (token sent). `path` begins with "/".
  Result<bj::object> Call(const std::string& method, const std::string& path, const std::string& body,
                          std::optional<Millis> timeout = std::nullopt) {
    http::Request req;
    req.method = method;
    req.url = t_.base_url + path;
    req.headers = {{"Authorization", "Bearer " + t_.token},
                   {"Accept", "application/json"},
                   {"User-Agent", "BrevandorConnector/" CONNECTOR_VERSION}};
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body;
    }
    // An explicit timeout replaces the deadline altogether. The cancel request needs that, as it
    // goes out when the deadline is used up or nearly so.
    req.timeout = timeout ? *timeout : left(deadline_);
    // Checked before sending, so that a zero or negative timeout never reaches the HTTP client.
    if (req.timeout.count() <= 0) return timedOut();
    req.max_redirects = -1;  // the API does not redirect; the token goes nowhere else
    auto r = http::Do(req);
    if (!r.ok()) {
      // A time-out inside the HTTP client gets the same error as one noticed here, so callers need
      // to test for one kind only.
      if (r.error().Is(Errc::kTimeout)) return timedOut();
      return r.error();
    }
    if (r->status != 200) return httpError(*r);
    auto parsed = json::Parse(r->body);
    if (!parsed.ok() || !parsed->is_object())
      return Error::Make(Errc::kDriver, fmt::format("databricks: reply of {} {} is not a JSON object", method, path));
    return std::move(parsed->get_object());
  }

  // A chunk behind an external link (cloud storage): https only, without the token.
  Result<bj::array> External(const bj::object& link) {
    const auto* url = link.if_contains("external_link");
    if (!url || !url->is_string()) return Error::Make(Errc::kDriver, "databricks: external link without an address");
    const std::string address(url->get_string());
    if (!address.starts_with("https://"))
      return Error::Make(Errc::kDriver, "databricks: external link is not an https address");
    http::Request req;
    req.url = address;
    // The link can bring headers for its own download. They are copied as they stand, and values
    // that are not strings are left out.
    if (const auto* h = link.if_contains("http_headers"); h && h->is_object())
      for (const auto& kv : h->get_object())
        if (kv.value().is_string()) req.headers.emplace_back(std::string(kv.key()), std::string(kv.value().get_string()));
    req.timeout = left(deadline_);
    if (req.timeout.count() <= 0) return timedOut();
    auto r = http::Do(req);
    if (!r.ok()) return r.error().Is(Errc::kTimeout) ? timedOut() : r.error();
    if (r->status != 200)
      return Error::Make(Errc::kUnavailable, fmt::format("databricks: external link answered HTTP {}", r->status));
    auto parsed = json::Parse(r->body);
    if (!parsed.ok() || !parsed->is_array())
      return Error::Make(Errc::kDriver, "databricks: external result is not a JSON_ARRAY chunk");
    return std::move(parsed->get_array());
  }

  Clock::time_point deadline() const { return deadline_; }

 private:
  const DatabricksTarget& t_;
  Clock::time_point deadline_;
};

// Returns an empty string when the reply has no readable state. The polling loop treats that as
// neither finished nor running, so a malformed reply ends in statementError instead of being
// polled again.
std::string stateOf(const bj::object& st) {
  if (const auto* s = st.if_contains("status"); s && s->is_object())
    if (const auto* state = s->get_object().if_contains("state"); state && state->is_string())
      return std::string(state->get_string());
  return "";
}

// Expects a state other than SUCCEEDED, PENDING and RUNNING, which the polling loop handles
// itself. Details from the server are used for FAILED alone.
Error statementError(const bj::object& st, const std::string& state) {
  std::string code, message;
  if (const auto* s = st.if_contains("status"); s && s->is_object())
    if (const auto* e = s->get_object().if_contains("error"); e && e->is_object()) {
      const bj::object& eo = e->get_object();
      if (const auto* c = eo.if_contains("error_code"); c && c->is_string()) code = std::string(c->get_string());
      if (const auto* m = eo.if_contains("message"); m && m->is_string()) message = std::string(m->get_string());
    }
  if (state == "FAILED") {
    std::string text = "databricks: statement failed";
    if (!code.empty()) text += ": [" + code + "]";
    // With a code the text reads "statement failed: [CODE] message"; without one it reads
    // "statement failed: message".
    if (!message.empty()) text += (code.empty() ? ": " : " ") + message;
    return Error::Make(Errc::kDriver, text);
  }
  if (state == "CANCELED") return Error::Make(Errc::kCancelled, "databricks: statement was canceled");
  if (state == "CLOSED") return Error::Make(Errc::kDriver, "databricks: statement was closed");
  return Error::Make(Errc::kDriver, fmt::format("databricks: unexpected statement state \"{}\"", state));
}

// "wait_timeout": 0 (answer at once) or 5 to 50 seconds, within what is left.
std::string waitTimeout(Clock::time_point deadline) {
  // One second is held back so that the reply can arrive before the deadline. With 29,500 ms left
  // the result is "28s", with 5,900 ms it is "0s" because 4 is below the minimum, and with 90,000
  // ms it is capped at "50s".
  const auto seconds = (left(deadline).count() - 1000) / 1000;
  if (seconds < 5) return "0s";
  return fmt::format("{}s", std::min<long long>(seconds, 50));
}

bj::object requestBody(const DatabricksTarget& t, const DatabricksStatement& st, Clock::time_point deadline) {
  bj::object body;
  body["statement"] = st.text;
  body["warehouse_id"] = t.warehouse_id;
  // An empty catalog or schema is left out rather than sent as an empty name.
  if (!t.catalog.empty()) body["catalog"] = t.catalog;
  if (!t.schema.empty()) body["schema"] = t.schema;
  if (!st.params.empty()) {
    bj::array params;
    for (const auto& p : st.params) {
      bj::object o{{"name", p.name}, {"type", p.type}};
      // A null argument has no value here, so the field is omitted and the entry carries just its
      // name and type.
      if (p.value) o["value"] = *p.value;
      params.push_back(std::move(o));
    }
    body["parameters"] = std::move(params);
  }
  body["wait_timeout"] = waitTimeout(deadline);
  // When the wait ends first, the statement keeps running and the reply carries its ID and state,
  // from which RunDatabricksStatement goes on polling.
  body["on_wait_timeout"] = "CONTINUE";
  body["disposition"] = t.disposition;
  body["format"] = "JSON_ARRAY";
  // The server then stops at the limit itself, and rows that RowsBuilder would refuse are not
  // transferred. Zero sends no limit.
  if (st.max_rows > 0) body["row_limit"] = st.max_rows;
  return body;
}

// Reads the rows of a finished statement: its first result, then the chunks it points to.
class ResultReader {
 public:
  // The ID lets NextLink recognise this statement's own chunks; without it no link is followed. A
  // reader serves a single Read, because kinds_ is appended to and not cleared.
  ResultReader(Api& api, const bj::object& st, const DatabricksStatement& req) : api_(api), req_(req) {
    if (const auto* id = st.if_contains("statement_id"); id && id->is_string()) id_ = std::string(id->get_string());
  }

  Result<DatabricksResult> Read(const bj::object& st) {
    std::vector<std::string> names;
    const auto* manifest = st.if_contains("manifest");
    if (manifest && manifest->is_object()) {
      if (const auto* schema = manifest->get_object().if_contains("schema"); schema && schema->is_object())
        if (const auto* cols = schema->get_object().if_contains("columns"); cols && cols->is_array())
          for (const auto& c : cols->get_array()) {
            // A malformed column entry still adds an empty name and a text kind, so that names and
            // kinds_ stay in step with the cell positions.
            const bj::object* co = c.if_object();
            std::string name, type;
            if (co) {
              if (const auto* n = co->if_contains("name"); n && n->is_string()) name = std::string(n->get_string());
              if (const auto* t = co->if_contains("type_name"); t && t->is_string()) type = std::string(t->get_string());
            }
            names.push_back(std::move(name));
            kinds_.push_back(kindOf(type));
          }
    }
    // Built here and not in the constructor because it needs the column names.
    rows_.emplace(names, req_.max_rows, req_.log_rows, req_.rows_json);
    const bj::value* result = st.if_contains("result");
    // The first chunk is the "result" object, while later ones are whole replies to the link
    // requests; AddChunk reads the same fields in both. A statement without a result starts from
    // an empty object and yields no rows.
    bj::object next = result && result->is_object() ? result->get_object() : bj::object{};
    for (int chunks = 0; chunks < kMaxChunks; ++chunks) {
      // Has to run before NextLink, which may take the next address from the external link that
      // this call remembers.
      if (auto r = AddChunk(next); !r.ok()) return r.error();
      // Tested before the next request, so no chunk is fetched whose rows would be dropped.
      if (rows_->Full()) break;
      auto link = NextLink(next);
      if (!link) break;
      auto fetched = api_.Call("GET", *link, "");
      if (!fetched.ok()) return fetched.error();
      next = std::move(*fetched);
    }
    DatabricksResult out;
    // A data-changing statement answers with one row that counts the rows it changed.
    if (affected_) out.affected = *affected_;
    auto taken = rows_->TakeRows();
    if (!taken.ok()) return taken.error();
    out.rows = std::move(*taken);
    return out;
  }

 private:
  // The rows of one chunk: inline, or behind its external links.
  Result<void> AddChunk(const bj::object& chunk) {
    if (const auto* data = chunk.if_contains("data_array"); data && data->is_array()) AddRows(data->get_array());
    if (const auto* links = chunk.if_contains("external_links"); links && links->is_array()) {
      for (const auto& l : links->get_array()) {
        // Once the row limit is reached, the remaining links are passed over without a download.
        if (!l.is_object() || rows_->Full()) continue;
        auto data = api_.External(l.get_object());
        if (!data.ok()) return data.error();
        AddRows(*data);
        // Remembered after its rows are in; with several links the last one wins, as it leads on
        // to the following chunk.
        last_link_ = l.get_object();
      }
    }
    return Ok();
  }

  void AddRows(const bj::array& data) {
    // Bounds the index for both kinds_ and the builder's cells. Extra cells in a row are ignored,
    // and a shorter row simply ends the loop early.
    const std::size_t width = std::min(kinds_.size(), rows_->ColumnCount());
    for (const auto& r : data) {
      if (rows_->Full()) return;
      const bj::array* cells = r.if_array();
      if (!cells) continue;
      for (std::size_t i = 0; i < width && i < cells->size(); ++i) {
        setCell(rows_->Cell(i), kinds_[i], (*cells)[i], req_.exact_values);
        // Tested after setCell, so it sees the converted value and not the server's text. The
        // first integer found is kept and later rows do not change it.
        if (!affected_ && rows_->Columns()[i] == "num_affected_rows" && rows_->Cell(i).is_int64())
          affected_ = rows_->Cell(i).get_int64();
      }
      rows_->EndRow();
    }
  }

  // The path of the next chunk: the chunk's own link or that of its last external link. Only a
  // chunk of this statement on the workspace is followed (the token goes along).
  std::optional<std::string> NextLink(const bj::object& chunk) {
    std::optional<bj::object> external = std::move(last_link_);
    // A moved-from optional still counts as filled, so without the reset the next chunk would find
    // a stale link here.
    last_link_.reset();
    // A link on the chunk itself takes precedence over the one from its external link.
    const bj::object& holder = chunk.contains("next_chunk_internal_link") || !external ? chunk : *external;
    const auto* link = holder.if_contains("next_chunk_internal_link");
    if (!link || !link->is_string()) return std::nullopt;
    std::string path(link->get_string());
    const std::string own = std::string(kStatements) + id_ + "/";
    // For the ID "abc" the path must continue with "abc/" behind the statements prefix, so
    // "abcd/..." does not match. The ".." test stops a path that begins correctly and then climbs
    // out of that prefix.
    if (id_.empty() || !path.starts_with(own) || path.find("..") != std::string::npos) return std::nullopt;
    return path;
  }

  Api& api_;
  const DatabricksStatement& req_;
  std::string id_;
  std::vector<Kind> kinds_;
  std::optional<RowsBuilder> rows_;
  std::optional<bj::object> last_link_;
  std::optional<std::int64_t> affected_;
};

}  // namespace

Result<DatabricksResult> RunDatabricksStatement(const DatabricksTarget& target, const DatabricksStatement& st,
                                                Clock::time_point deadline) {
  // JSON building and string handling can throw, for instance when memory runs out; callers are
  // meant to see Error values only.
  try {
    Api api(target, deadline);
    auto submitted = api.Call("POST", std::string(kStatements), bj::serialize(requestBody(target, st, deadline)));
    if (!submitted.ok()) return submitted.error();
    bj::object statement = std::move(*submitted);
    std::string id;
    if (const auto* v = statement.if_contains("statement_id"); v && v->is_string()) id = std::string(v->get_string());
    // Out of time (while waiting or while reading): the warehouse is told to stop the statement;
    // its answer does not matter.
    auto give_up = [&] {
      // Without an ID there is nothing to cancel. The request has a timeout of its own, so the
      // caller may get its answer that much later than the deadline.
      if (!id.empty())
        (void)api.Call("POST", std::string(kStatements) + id + "/cancel", "{}", timings().databricks_ping_timeout);
      return timedOut();
    };
    Millis pause = timings().databricks_poll_interval;
    for (;;) {
      const std::string state = stateOf(statement);
      if (state == "SUCCEEDED") {
        auto read = ResultReader(api, statement, st).Read(statement);
        // Only a time-out leads to a cancel request; other reading errors go straight back to the
        // caller.
        if (!read.ok() && read.error().Is(Errc::kTimeout)) return give_up();
        return read;
      }
      // This also catches an empty state, so the lines below deal with nothing but a statement
      // still in progress.
      if (state != "PENDING" && state != "RUNNING") return statementError(statement, state);
      if (id.empty()) return Error::Make(Errc::kDriver, "databricks: running statement without an ID");
      // Gives up before sleeping when the pause would reach the deadline, since no time would be
      // left to ask for the state afterwards.
      if (Clock::now() + pause >= deadline) return give_up();
      std::this_thread::sleep_for(pause);
      // Doubles from poll to poll up to the configured maximum: short statements are noticed
      // quickly, and long ones cause few requests.
      pause = std::min(pause * 2, timings().databricks_poll_max_interval);
      auto polled = api.Call("GET", std::string(kStatements) + id, "");
      if (!polled.ok()) return polled.error().Is(Errc::kTimeout) ? give_up() : polled.error();
      statement = std::move(*polled);
    }
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("databricks: {}", e.what()));
  }
}

namespace {

// The SQL type of an argument, as the Go driver infers it when none is given.
DatabricksParam paramOf(std::string name, const bj::value& v) {
  DatabricksParam p;
  p.name = std::move(name);
  switch (v.kind()) {
    case bj::kind::null:
      // The value stays unset, which requestBody turns into a parameter without a "value" field.
      p.type = "VOID";
      break;
    case bj::kind::bool_:
      p.type = "BOOLEAN";
      p.value = v.get_bool() ? "true" : "false";
      break;
    case bj::kind::int64:
      p.type = "BIGINT";
      p.value = std::to_string(v.get_int64());
      break;
    case bj::kind::uint64:
      // An unsigned number can exceed the BIGINT range. The largest, 18446744073709551615, has 20
      // digits, which is exactly what this type holds.
      p.type = "DECIMAL(20,0)";
      p.value = std::to_string(v.get_uint64());
      break;
    case bj::kind::double_:
      p.type = "DOUBLE";
      p.value = FloatParamText(v.get_double());
      break;
    case bj::kind::string:
      p.type = "STRING";
      p.value = std::string(v.get_string());
      break;
    default:
      // Arrays and objects are sent as their JSON text.
      p.type = "STRING";
      p.value = bj::serialize(v);
  }
  return p;
}

}  // namespace

Result<void> DatabricksSession::Ping() { return PingWithin(timings().databricks_ping_timeout); }

// Takes the same path as a query, so success shows that the statement was accepted, run and read
// back. The timeout covers all three together.
Result<void> DatabricksSession::PingWithin(Millis timeout) {
  DatabricksStatement st;
  st.text = "SELECT 1";
  st.log_rows = false;
  auto r = RunDatabricksStatement(target_, st, Clock::now() + timeout);
  if (!r.ok()) return r.error();
  return Ok();
}

Result<Rows> DatabricksSession::Query(const std::string& sql, const Args& args, const QueryOptions& opts) {
  DatabricksStatement st;
  st.text = sql;
  // Arguments are named by position, counted from 1: args[0] becomes "p1", and the SQL text has to
  // use these names.
  for (std::size_t i = 0; i < args.size(); ++i) st.params.push_back(paramOf("p" + std::to_string(i + 1), args[i]));
  st.max_rows = opts.max_rows;
  st.exact_values = opts.exact_values;
  st.log_rows = opts.log_rows;
  st.rows_json = opts.rows_json;
  // A timeout of zero or less selects the configured default.
  const Millis limit = opts.timeout.count() > 0 ? opts.timeout : timings().databricks_query_timeout;
  auto r = RunDatabricksStatement(target_, st, Clock::now() + limit);
  if (!r.ok()) return r.error();
  return std::move(r->rows);
}

Result<std::int64_t> DatabricksSession::Exec(const std::string& sql, const Args& args) {
  DatabricksStatement st;
  st.text = sql;
  for (std::size_t i = 0; i < args.size(); ++i) st.params.push_back(paramOf("p" + std::to_string(i + 1), args[i]));
  st.log_rows = false;
  auto r = RunDatabricksStatement(target_, st, Clock::now() + timings().databricks_query_timeout);
  if (!r.ok()) return r.error();
  // Filled by ResultReader from a num_affected_rows cell; a statement that returns none leaves the
  // field at its initial value.
  return r->affected;
}

}  // namespace connector::datasources::detail
