#pragma once
// The one router of the local HTTP server. Routes are tried in the order they were added and the
// first whose path and method both match wins:
//  - a path template is literal segments and variables in braces ("/api/data-dictionary/{id}");
//    a variable matches exactly one non-empty path segment, percent-decoded, and reaches the
//    handler under its name (HttpRequest::Var); literal segments are compared decoded too;
//  - a prefix route ("/static/") matches every path that begins with the prefix, any method;
//  - a path that is not clean (doubled "/", "." or ".." segments, also percent-encoded) is
//    answered 301 with the cleaned path (and the query) in Location, before any route is tried;
//  - a path that some route matches, but with no route for the method, is answered 405 with an
//    empty body; a path that no route matches is answered 404 "404 page not found";
//  - a POST, PUT, PATCH or DELETE whose Origin header names another origin than the server's own
//    (the Host it was reached at) is refused 403 before its handler runs, unless the route was
//    opened with AllowCrossOrigin(); requests without Origin (non-browser clients) pass;
//  - with a host check set (SetHostCheck), a request whose Host header the check refuses is
//    answered 403 before anything else, whatever its path (a page of another site that reaches
//    this server through a name of its own, by DNS rebinding, is turned away);
//  - a route given a ConcurrencyLimit is answered 503 while that many of its requests (and of the
//    other routes sharing the limit) are being served or wait for a worker.
// Routes are added once, before the server starts; afterwards the router is read-only and any
// thread may use it.
#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/console/http_types.hpp"

namespace connector::console {

class HandlerLane;

/// How many requests of the routes that share it may be in service at once. Thread-safe.
class ConcurrencyLimit {
 public:
  explicit ConcurrencyLimit(std::size_t max) : max_(max) {}
  /// Takes a place; false when all are taken.
  bool TryAcquire();
  void Release();
  std::size_t InUse() const { return in_use_.load(); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> in_use_{0};
};

class Route {
 public:
  /// Lets pages of other origins drive this route (the origin check is skipped for it).
  Route& AllowCrossOrigin() {
    cross_origin_ = true;
    return *this;
  }

  /// Shares `limit` among this route and any other given it.
  Route& LimitConcurrency(std::shared_ptr<ConcurrencyLimit> limit) {
    limit_ = std::move(limit);
    return *this;
  }

  const std::vector<std::string>& methods() const { return methods_; }  // empty: any method
  const std::string& pattern() const { return pattern_; }
  bool is_prefix() const { return prefix_; }
  bool cross_origin() const { return cross_origin_; }
  const Handler& handler() const { return handler_; }
  const std::shared_ptr<ConcurrencyLimit>& concurrency_limit() const { return limit_; }

 private:
  friend class Router;
  struct Segment {
    std::string text;  // literal text, or the variable's name
    bool variable = false;
  };
  std::vector<std::string> methods_;
  std::string pattern_;
  std::vector<Segment> segments_;
  bool prefix_ = false;
  bool cross_origin_ = false;
  Handler handler_;
  std::shared_ptr<ConcurrencyLimit> limit_;
};

struct RouteDecision {
  enum class Kind { kRoute, kRedirect, kMethodNotAllowed, kNotFound, kBadRequest };
  Kind kind = Kind::kNotFound;
  const Route* route = nullptr;                            // kRoute
  std::map<std::string, std::string, std::less<>> vars;    // kRoute
  std::string location;                                    // kRedirect
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  /// A route that answers exactly `method` on `pattern`.
  Route& Handle(std::string_view method, std::string_view pattern, Handler handler);
  /// A route that answers each of `methods` on `pattern`.
  Route& Handle(std::initializer_list<std::string_view> methods, std::string_view pattern, Handler handler);
  /// A route for every path that begins with `prefix`, whatever the method.
  Route& PathPrefix(std::string_view prefix, Handler handler);

  /// Requests whose Host header (the whole value, port included; empty when absent) `check`
  /// refuses are answered 403.
  void SetHostCheck(std::function<bool(std::string_view host)> check) { host_check_ = std::move(check); }
  bool HostAllowed(std::string_view host) const { return !host_check_ || host_check_(host); }

  /// Which route (or which refusal) a request with this method and raw path gets.
  RouteDecision Resolve(std::string_view method, std::string_view raw_path, std::string_view query) const;

  std::size_t size() const { return routes_.size(); }
  const Route& route(std::size_t i) const { return *routes_[i]; }

 private:
  std::vector<std::unique_ptr<Route>> routes_;
  std::function<bool(std::string_view)> host_check_;
};

/// True when the request names an Origin other than the server's own ("http://" or "https://"
/// followed by its Host header). No Origin header: false.
bool isForeignOrigin(const HttpRequest& req);

/// The reply to a request refused for want of capacity (503, with Retry-After).
HttpResponse BusyReply();

/// Answers `req` through `router`: 403 for a refused host, redirect, 404, 405, 400 for a
/// malformed path, 403 for a foreign origin, 503 beyond the route's concurrency limit, else the
/// route's handler with the path variables filled in. A blocking handler runs on `lane` (503 when
/// the lane refuses it); a non-blocking one on the calling thread.
void Dispatch(const std::shared_ptr<const Router>& router, HttpRequest req,
              std::shared_ptr<ResponseWriter> writer, HandlerLane& lane);

/// Dispatch, waiting for the reply (a streamed body is collected). For tests and tools.
HttpResponse ServeNow(const std::shared_ptr<const Router>& router, HttpRequest req);

}  // namespace connector::console
