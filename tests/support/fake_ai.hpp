#pragma once
// The backend's AI analysis endpoint (POST /api/data-dictionary/analyze) on a FakeBackend, with
// scripted replies per call:
//   kValid      every table of the request described: "IA: <table>", columns "IA: <column>",
//               ai_generated true, the sample values of the request's rows as texts;
//   kMalformed  status 200 with a body that is not the reply's JSON;
//   kSlow       the valid reply after SetSlowDelay (default 200 ms), without holding a thread;
//   kFailing    status 500 "AI indisponível".
// Hold() makes every call wait (on the fake's thread) until Release(), so a test can act while an
// AI stage is known to run; the fake releases held calls when it is destroyed.
//
//   FakeBackend backend;
//   FakeAI ai(backend);            // declared after the backend
//   ai.OnCall(2, AIReply::kFailing);
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_backend.hpp"

namespace connector::testing {

enum class AIReply { kValid, kMalformed, kSlow, kFailing };

class FakeAI {
 public:
  static constexpr const char* kPath = "/api/data-dictionary/analyze";

  explicit FakeAI(FakeBackend& backend);
  ~FakeAI();
  FakeAI(const FakeAI&) = delete;
  FakeAI& operator=(const FakeAI&) = delete;

  /// The reply of every call without a reply of its own (default kValid).
  void Always(AIReply r);
  /// The reply of the n-th call (1-based).
  void OnCall(int n, AIReply r);
  void SetSlowDelay(std::chrono::milliseconds d);

  /// Calls from now on wait until Release(), or ReleaseCall() of their number.
  void Hold();
  void Release();
  void ReleaseCall(int n);

  /// Calls received so far (held ones included).
  int Calls() const;
  bool WaitForCalls(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  /// The table names of each call, in the order of the calls.
  std::vector<std::vector<std::string>> Batches() const;
  /// The raw request bodies, in order.
  std::vector<std::string> Bodies() const;

  /// The valid reply to a request body (exposed for benchmarks that script their own timing).
  static std::string ValidReply(const std::string& request_body);

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    AIReply always = AIReply::kValid;
    std::map<int, AIReply> per_call;
    std::set<int> released;  // calls let through while holding
    std::chrono::milliseconds slow_delay{200};
    bool holding = false;
    bool closing = false;
    int calls = 0;
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> bodies;
  };
  std::shared_ptr<State> state_;
};

}  // namespace connector::testing
