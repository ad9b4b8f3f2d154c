// Shrunk timings for every test of this binary, set once before any test starts a thread.
#include <gtest/gtest.h>

#include "connector/support/timings.hpp"

namespace {

class TimingsEnv : public ::testing::Environment {
 public:
  void SetUp() override { connector::SetTimings(connector::Timings::ForTests()); }
};

const auto* const kTestTimings = ::testing::AddGlobalTestEnvironment(new TimingsEnv);

}  // namespace
