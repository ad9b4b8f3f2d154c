/*
 * Turns a method, path and query into either a route or a ready refusal, then runs the chosen
 * handler. Registration splits each template into segments once, and Resolve compares those with
 * the decoded segments of a request, taking routes in the order they were added. Dispatch puts its
 * checks in sequence: host, route, origin, concurrency limit, and only then the handler, on the
 * calling thread or on the lane. Routes are not locked, so adding them must be finished before
 * requests arrive; the one thing that changes while serving is the atomic counter in each
 * ConcurrencyLimit.
 */
#include "connector/console/router.hpp"

#include <algorithm>
#include <utility>

#include "connector/console/handler_lane.hpp"

namespace connector::console {
namespace {

// The pieces are views into the caller's text and must not outlive it. Empty pieces are kept, so
// "/a//b" gives {"a", "", "b"}, which lets Resolve notice doubled and trailing slashes; the result
// always has at least one element.
std::vector<std::string_view> splitSegments(std::string_view path) {
  // "/a/b/" -> {"a", "b", ""}; "/" -> {""}. The leading "/" is not a separator.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isStateChanging(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

HttpResponse unknownHostReply() { return HttpResponse::Text(403, "Forbidden: unknown host"); }

HttpResponse foreignOriginReply() {
  return HttpResponse::Text(403, "Forbidden: request from another origin");
}

// The reply for a decision that does not reach a handler.
HttpResponse refusal(const RouteDecision& d) {
  switch (d.kind) {
    case RouteDecision::Kind::kRedirect: {
      HttpResponse r = HttpResponse::Empty(301);
      r.headers.emplace_back("Location", d.location);
      return r;
    }
    case RouteDecision::Kind::kMethodNotAllowed: return HttpResponse::Empty(405);
    case RouteDecision::Kind::kBadRequest: return HttpResponse::Text(400, "400 Bad Request: invalid URL escape");
    default: return HttpResponse::NotFound();
  }
}

// Releases a place of a route's concurrency limit when the request is done with it.
class LimitPlace {
 public:
  explicit LimitPlace(std::shared_ptr<ConcurrencyLimit> limit) : limit_(std::move(limit)) {}
  // Moving empties the source pointer, so the destructor of the moved-from object releases
  // nothing. A null limit, for a route without one, is likewise ignored.
  LimitPlace(LimitPlace&& o) noexcept : limit_(std::move(o.limit_)) {}
  LimitPlace& operator=(LimitPlace&&) = delete;
  ~LimitPlace() {
    if (limit_) limit_->Release();
  }

 private:
  std::shared_ptr<ConcurrencyLimit> limit_;
};

}  // namespace

// A plain increment followed by a check could overshoot the maximum for a moment. Here a failed
// exchange reloads n and the bound is tested again, so with a maximum of 4 and 3 in use, two
// racing callers end with one place taken and one refusal.
bool ConcurrencyLimit::TryAcquire() {
  std::size_t n = in_use_.load();
  do {
    if (n >= max_) return false;
  } while (!in_use_.compare_exchange_weak(n, n + 1));
  return true;
}

void ConcurrencyLimit::Release() { in_use_.fetch_sub(1); }

HttpResponse BusyReply() {
  HttpResponse r = HttpResponse::Text(503, "503 Service Unavailable: server busy, try again shortly");
  r.Set("Retry-After", "1");
  return r;
}

Route& Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  return Handle({method}, pattern, std::move(handler));
}

Route& Router::Handle(std::initializer_list<std::string_view> methods, std::string_view pattern,
                      Handler handler) {
  auto r = std::make_unique<Route>();
  for (auto m : methods) r->methods_.emplace_back(m);
  r->pattern_ = std::string(pattern);
  for (auto seg : splitSegments(pattern)) {
    Route::Segment s;
    // "{id}" becomes a variable named "id". The size test keeps a lone "{" or "}" literal and the
    // substr length from wrapping.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.variable = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
    }
    r->segments_.push_back(std::move(s));
  }
  r->handler_ = std::move(handler);
  routes_.push_back(std::move(r));
  // Each route has its own heap allocation, so this reference stays valid when later additions
  // make the vector grow, and the caller can chain route options on it.
  return *routes_.back();
}

Route& Router::PathPrefix(std::string_view prefix, Handler handler) {
  auto r = std::make_unique<Route>();
  r->pattern_ = std::string(prefix);
  // methods_ stays empty, which Resolve takes as any method, and segments_ is unused because
  // prefixes are compared with the whole decoded path.
  r->prefix_ = true;
  r->handler_ = std::move(handler);
  routes_.push_back(std::move(r));
  return *routes_.back();
}

RouteDecision Router::Resolve(std::string_view method, std::string_view raw_path, std::string_view query) const {
  RouteDecision d;
  if (raw_path.empty() || raw_path.front() != '/') {
    d.kind = RouteDecision::Kind::kBadRequest;
    return d;
  }

  // Decode every segment, and clean the path the way path.Clean does, on decoded segments (so an
  // encoded "%2e%2e" is a dot segment too) while keeping the kept segments' raw spelling.
  std::vector<std::string_view> raw = splitSegments(raw_path);
  std::vector<std::string> decoded;
  decoded.reserve(raw.size());
  for (auto seg : raw) {
    auto dec = PercentDecode(seg);
    if (!dec) {
      d.kind = RouteDecision::Kind::kBadRequest;
      return d;
    }
    decoded.push_back(std::move(*dec));
  }
  std::vector<std::size_t> kept;  // indexes into raw/decoded
  kept.reserve(raw.size());
  // For "/a/./b//c/../d/" the kept segments are a, b and d. A ".." at the root has nothing to pop
  // and is dropped, so the path cannot climb above "/".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string& s = decoded[i];
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(i);
  }
  // The final empty segment was dropped by the loop, so the slash is restored from the raw path:
  // "/a/b/" and "/a/b" remain different paths, and the former is not redirected to the latter.
  bool trailing_slash = raw_path.size() > 1 && raw_path.back() == '/';
  std::string clean = "/";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) clean += '/';
    clean.append(raw[kept[k]]);
  }
  if (trailing_slash && clean != "/") clean += '/';
  // The comparison uses raw spelling, so a path with harmless escapes such as "/a%20b" is already
  // clean and is not redirected to itself.
  if (clean != raw_path) {
    d.kind = RouteDecision::Kind::kRedirect;
    d.location = clean;
    if (!query.empty()) {
      d.location += '?';
      d.location.append(query);
    }
    return d;
  }

  // The path is clean: `decoded` lines up with the request's segments.
  std::string decoded_path;
  for (const auto& s : decoded) {
    decoded_path += '/';
    decoded_path += s;
  }

  bool path_matched = false;
  for (const auto& r : routes_) {
    bool match = false;
    if (r->prefix_) {
      // "/static/" and "/static/x" both match the prefix "/static/", while "/static" is shorter
      // and does not.
      match = decoded_path.compare(0, r->pattern_.size(), r->pattern_) == 0;
    } else if (r->segments_.size() == decoded.size()) {
      match = true;
      for (std::size_t i = 0; i < decoded.size() && match; ++i) {
        const auto& seg = r->segments_[i];
        match = seg.variable ? !decoded[i].empty() : seg.text == decoded[i];
      }
    }
    if (!match) continue;
    if (!r->methods_.empty() &&
        std::find(r->methods_.begin(), r->methods_.end(), method) == r->methods_.end()) {
      // The search goes on, because a later route may serve the same path with this method. The
      // flag only decides between 405 and 404 once no route is left.
      path_matched = true;
      continue;
    }
    d.kind = RouteDecision::Kind::kRoute;
    d.route = r.get();
    if (!r->prefix_) {
      for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (r->segments_[i].variable) d.vars[r->segments_[i].text] = decoded[i];
      }
    }
    return d;
  }
  d.kind = path_matched ? RouteDecision::Kind::kMethodNotAllowed : RouteDecision::Kind::kNotFound;
  return d;
}

bool isForeignOrigin(const HttpRequest& req) {
  if (!req.HasHeader("Origin")) return false;
  std::string origin = req.Header("Origin");
  std::string host = req.Header("Host");
  if (host.empty()) return true;
  return !EqualFold(origin, "http://" + host) && !EqualFold(origin, "https://" + host);
}

void Dispatch(const std::shared_ptr<const Router>& router, HttpRequest req,
              std::shared_ptr<ResponseWriter> writer, HandlerLane& lane) {
  if (!router->HostAllowed(req.Header("Host"))) {
    writer->Send(unknownHostReply());
    return;
  }
  RouteDecision d = router->Resolve(req.method, req.path, req.query);
  if (d.kind != RouteDecision::Kind::kRoute) {
    writer->Send(refusal(d));
    return;
  }
  const Route* route = d.route;
  // This needs the resolved route, because the exemption is set per route. It comes before the
  // limit so that a refused request takes no place.
  if (!route->cross_origin() && isStateChanging(req.method) && isForeignOrigin(req)) {
    writer->Send(foreignOriginReply());
    return;
  }
  req.vars = std::move(d.vars);
  const auto& limit = route->concurrency_limit();
  if (limit && !limit->TryAcquire()) {
    writer->Send(BusyReply());
    return;
  }
  // From here the place is given back on every way out, including an exception from a handler run
  // on this thread.
  LimitPlace place(limit);
  if (!route->handler().blocking()) {
    route->handler().Serve(req, writer);
    return;
  }
  // The job keeps the router alive: the route pointer stays valid while the handler runs. The
  // request's place in the route's limit is held until the handler returns or the job is refused.
  auto shared_place = std::make_shared<LimitPlace>(std::move(place));
  // Chosen before Submit, because the first callback moves req away.
  TaskPool* pool = route->handler().LaneFor(req);
  lane.Submit(
      [router, route, req = std::move(req), writer, shared_place]() mutable {
        route->handler().Serve(req, writer);
        shared_place.reset();
      },
      [writer, shared_place]() mutable {
        writer->Send(BusyReply());
        shared_place.reset();
      },
      pool);
}

// Runs the handler on the calling thread through Call, without taking a place in the route's limit
// or using a lane.
HttpResponse ServeNow(const std::shared_ptr<const Router>& router, HttpRequest req) {
  if (!router->HostAllowed(req.Header("Host"))) return unknownHostReply();
  RouteDecision d = router->Resolve(req.method, req.path, req.query);
  if (d.kind != RouteDecision::Kind::kRoute) return refusal(d);
  if (!d.route->cross_origin() && isStateChanging(req.method) && isForeignOrigin(req)) {
    return foreignOriginReply();
  }
  req.vars = std::move(d.vars);
  return d.route->handler().Call(req);
}

}  // namespace connector::console
