#pragma once
// Shared by the link benchmarks: the agent signed in to the fake backend of the tests (connector
// token, group g1), with the demonstration functions registered and the link up.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "connector/core/backend_link.hpp"
#include "connector/core/config.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/runtime.hpp"
#include "tests/support/fake_backend.hpp"

namespace connector::bench {

/// Connects the agent to `backend`; false (and a line on standard error) when the link did not
/// come up.
inline bool ConnectAgentTo(testing::FakeBackend& backend) {
  core::setBackendURL(backend.BaseUrl());
  core::ConnectorConfig id;
  id.ConnectorToken = "bc_bench";
  id.GroupID = "g1";
  core::resetIdentityForTests(id);
  core::setCurrentConnectorID("connector-g1");
  core::setCurrentGroupID("g1");
  core::registerFunctions();
  core::connectToBackend();
  if (!core::isLinkConnected() || !backend.WaitForWsConnections(1)) {
    std::fprintf(stderr, "link did not connect\n");
    return false;
  }
  return true;
}

/// CPU time of the whole process so far (user and system), in seconds.
inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/// Context switches of the whole process so far (threads that slept or were preempted): on a
/// virtual machine each one costs several microseconds of CPU.
inline std::uint64_t ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_nvcsw + u.ru_nivcsw);
}

/// Counts responses as the fake receives them; the waiter is woken only when its count is reached.
struct Completions {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t done = 0;
  std::uint64_t target = 0;  // what the waiter waits for; 0 when nobody waits
  void Add() {
    bool wake;
    {
      std::lock_guard lock(mu);
      ++done;
      wake = target != 0 && done >= target;
    }
    if (wake) cv.notify_all();
  }
  bool WaitFor(std::uint64_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu);
    target = n;
    bool ok = cv.wait_for(lock, limit, [&] { return done >= n; });
    target = 0;
    return ok;
  }
};

}  // namespace connector::bench
