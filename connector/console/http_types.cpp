/*
 * Decodes the parts of a request on demand, builds replies and runs handlers. Header, cookie and
 * query look-ups scan the stored text at each call and return copies, so nothing is cached.
 * Handler::Serve runs the checks, then the simple or the streaming function, and passes the
 * outcome to a ResponseWriter. Handler::Call takes the same path with a writer that gathers the
 * reply in memory, and waits until that reply is complete, even when another thread writes it.
 */
#include "connector/console/http_types.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "connector/console/status_text.hpp"
#include "connector/support/log.hpp"

namespace connector::console {
namespace {

// Gives 0 to 15, or -1 for a character that is not a hex digit, which PercentDecode takes as
// malformed.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
// Both quotes are replaced, which lets the result stand inside a quoted attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Collects what a handler writes, for Handler::Call.
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  HttpResponse response;  // guarded by mu
  // Set by the first reply; from then on Send and WriteHeaders do nothing.
  bool started = false;   // guarded by mu
  // The condition Handler::Call waits for; the response does not change once it is set.
  bool done = false;      // guarded by mu
};

class CollectingWriter final : public ResponseWriter {
 public:
  explicit CollectingWriter(std::shared_ptr<Collected> c) : c_(std::move(c)) {}
  // A handler may drop its writer without replying. Completing here wakes Handler::Call, which
  // would otherwise wait forever; the response then still has its default status 200 and an empty
  // body.
  ~CollectingWriter() override { Complete(); }

  void Send(HttpResponse response) override {
    std::lock_guard lock(c_->mu);
    if (c_->started) return;
    c_->started = true;
    c_->response = std::move(response);
    c_->done = true;
    c_->cv.notify_all();
  }
  void WriteHeaders(int status, HeaderList headers) override {
    std::lock_guard lock(c_->mu);
    if (c_->started) return;
    c_->started = true;
    c_->response.status = status;
    c_->response.headers = std::move(headers);
  }
  bool WriteChunk(std::string_view data) override {
    std::lock_guard lock(c_->mu);
    if (!c_->started || c_->done) return false;
    c_->response.body.append(data);
    return true;
  }
  void Finish() override { Complete(); }
  bool ClientGone() const override { return false; }

 private:
  void Complete() {
    std::lock_guard lock(c_->mu);
    // Set together with done, so a Send that comes after Finish cannot replace the finished reply.
    c_->started = true;
    c_->done = true;
    c_->cv.notify_all();
  }
  // Shared with Handler::Call, because a handler's thread may hold the writer after Call has
  // returned.
  std::shared_ptr<Collected> c_;
};

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: in "%41" i + 2 is 2 and the size 3, so it decodes; "%4" has
      // size 2 and is malformed.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign. The index then skips both digits, so this plus
      // is not turned into a space even in a query string.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

std::string HttpRequest::Var(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

// Cookie names compare exactly, unlike header names. The search goes on through further Cookie
// headers, and pieces without "=" are skipped: from a=1; b="x y" the name b gives x y, without the
// quotes.
std::optional<std::string> HttpRequest::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!EqualFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = trimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = trimBlanks(part.substr(eq + 1));
      // The size test keeps a value that is a single quote character from counting as both the
      // opening and the closing quote.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string HttpRequest::QueryValue(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = part.find('=');
    // Without "=" eq is npos and the whole piece is the name. A name that does not decode is
    // skipped, while a matching name whose value does not decode ends the search with an empty
    // text.
    auto k = PercentDecode(part.substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return {};
    auto v = PercentDecode(part.substr(eq + 1), true);
    return v ? *v : std::string();
  }
  return {};
}

// The first match keeps its place in the list and later ones are erased. The placed flag also
// ensures that value is moved from only once: with headers A, X, a, setting "a" leaves A with the
// new value, then X.
HttpResponse& HttpResponse::Set(std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (EqualFold(it->first, name)) {
      if (!placed) {
        it->second = std::move(value);
        placed = true;
        ++it;
      } else {
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

HttpResponse& HttpResponse::Add(std::string_view name, std::string value) {
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

std::string HttpResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

HttpResponse HttpResponse::Text(int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body.reserve(text.size() + 1);
  r.body.append(text);
  r.body += '\n';
  return r;
}

HttpResponse HttpResponse::Empty(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse HttpResponse::Redirect(const HttpRequest& req, std::string_view location, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::string(location));
  if (req.method == "GET" || req.method == "HEAD") {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    // The link needs the HTML-escaped location, while the Location header above carries it
    // unchanged.
    r.body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  }
  return r;
}

HttpResponse HttpResponse::NotFound() { return Text(404, "404 page not found"); }

Handler::Handler(SimpleHandler fn) : simple_(std::move(fn)) {}

Handler Handler::Stream(StreamHandler fn) {
  // simple_ stays empty, which is how Serve knows to call the streaming function.
  Handler h;
  h.stream_ = std::move(fn);
  return h;
}

Handler Handler::NonBlocking() const {
  // Works on a copy, as WithCheck and InLane do, so a handler already registered elsewhere keeps
  // its own settings.
  Handler h = *this;
  h.blocking_ = false;
  return h;
}

Handler Handler::WithCheck(Check check) const {
  Handler h = *this;
  h.checks_.insert(h.checks_.begin(), std::move(check));
  return h;
}

Handler Handler::InLane(std::function<TaskPool*(const HttpRequest&)> pick) const {
  Handler h = *this;
  h.lane_ = std::move(pick);
  return h;
}

void Handler::Serve(const HttpRequest& req, const std::shared_ptr<ResponseWriter>& writer) const {
  // Covers the checks as well as the handler, so a check that throws is also answered with 500.
  try {
    for (const auto& check : checks_) {
      // The first check that returns a response ends the call; later checks and the handler do not
      // run.
      if (auto refused = check(req)) {
        writer->Send(std::move(*refused));
        return;
      }
    }
    if (simple_) {
      writer->Send(simple_(req));
    } else if (stream_) {
      stream_(req, writer);
    } else {
      writer->Send(HttpResponse::NotFound());
    }
  } catch (const std::exception& e) {
    log::Logf("❌ handler of {} {} failed: {}", req.method, req.path, e.what());
    // When a streamed reply has already begun, the writer ignores this Send, and the stream ends
    // when its last holder lets go of it.
    writer->Send(HttpResponse::Text(500, "Internal Server Error"));
  } catch (...) {
    log::Logf("❌ handler of {} {} failed", req.method, req.path);
    writer->Send(HttpResponse::Text(500, "Internal Server Error"));
  }
}

HttpResponse Handler::Call(const HttpRequest& req) const {
  auto collected = std::make_shared<Collected>();
  {
    // The inner block drops this reference before the wait. If it lived on, the destructor could
    // not complete a reply that the handler abandoned.
    std::shared_ptr<ResponseWriter> writer = std::make_shared<CollectingWriter>(collected);
    Serve(req, writer);
  }
  std::unique_lock lock(collected->mu);
  collected->cv.wait(lock, [&] { return collected->done; });
  return collected->response;
}

}  // namespace connector::console
