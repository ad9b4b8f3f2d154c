/*
 * Checks that the logger writes whole lines in order to standard error, and that it formats
 * nothing when no output wants the text. The stderr tests switch that output on, point descriptor
 * 2 at a temporary file, log, and read the file back after a Flush or by polling. The switch and
 * the descriptor belong to the whole process, so these tests must not run at the same time within
 * one process.
 */
#include "connector/support/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_env.hpp"

struct CountedFormat {
  static inline int formatted = 0;
};
// Counts the calls that really format the value, then hands the fixed text "counted" to the string
// formatter. The counter is a plain int, so just one thread at a time may format this type.
template <>
struct fmt::formatter<CountedFormat> : fmt::formatter<std::string_view> {
  auto format(const CountedFormat&, fmt::format_context& ctx) const {
    ++CountedFormat::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace connector::log {
namespace {

// Points standard error at a file for the life of the object.
class StderrToFile {
 public:
  StderrToFile() {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char name[] = "/tmp/connector-log-test-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    // The old descriptor has to be saved before dup2 replaces it, or the destructor would have
    // nothing to restore.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::remove(path_.c_str());
  }
  // Opens the file anew, so each call sees what has been written up to then.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(Log, LinesFromManyThreadsAreWholeInOrderAndAllOutAfterFlush) {
  SetStderrEnabled(true);
  StderrToFile file;
  constexpr int kThreads = 6, kLines = 5'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logf("thread {} line {} {}", t, i, std::string(i % 97, 'x'));
    });
  for (auto& th : threads) th.join();
  Flush();

  const auto lines = file.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // Holds the next line number due from each thread. Order is checked within a thread, as lines of
  // different threads may mix freely.
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    ASSERT_GT(l.size(), 27u) << l;  // "YYYY/MM/DD HH:MM:SS thread "
    // The time stamp and its blank take 20 bytes and "thread " takes 7, which puts the thread
    // number at index 27. Reading one digit limits kThreads to ten.
    const int t = l[27] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    const int i = next[t]++;
    ASSERT_EQ(l.substr(20), fmt::format("thread {} line {} {}", t, i, std::string(i % 97, 'x')))
        << "a line lost, cut or out of its thread's order";
  }
}

// The writer gathers lines for a moment before it writes them: lines logged in bursts, with pauses
// in between and while a Flush runs, all leave by themselves, in order, without a Flush.
TEST(Log, LinesLeaveWithoutFlushAfterBurstsAndPauses) {
  SetStderrEnabled(true);
  StderrToFile file;
  std::vector<std::string> want;
  for (int burst = 0; burst < 20; ++burst) {
    // Bursts vary from one to four lines.
    for (int i = 0; i <= burst % 4; ++i) {
      want.push_back(fmt::format("burst {} line {}", burst, i));
      Line(want.back());
    }
    if (burst == 10) Flush();
    // Wait for this burst to be out before the next: the writer goes back to sleep in between.
    ASSERT_TRUE(testing::WaitFor([&] { return file.Lines().size() == want.size(); }, std::chrono::seconds(10)))
        << "burst " << burst << " never left";
  }
  const auto lines = file.Lines();
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i].substr(20), want[i]);
}

TEST(Log, FlushWritesALineLoggedJustBefore) {
  SetStderrEnabled(true);
  StderrToFile file;
  Line("last words");
  Flush();
  const auto lines = file.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(20), "last words");
}

TEST(Log, NothingIsFormattedWhenNoOutputWantsIt) {
  SetStderrEnabled(false);
  CountedFormat::formatted = 0;
  LOGF("{}", CountedFormat{});
  EXPECT_EQ(CountedFormat::formatted, 0);

  std::vector<std::string> seen;
  // With standard error off, the observer alone makes the line wanted. It receives the text
  // without the time stamp.
  const int id = AddObserver([&](std::string_view l) { seen.emplace_back(l); });
  LOGF("{}", CountedFormat{});
  // The observer refers to the local vector, so it has to be removed before that vector goes out
  // of scope.
  RemoveObserver(id);
  SetStderrEnabled(true);
  EXPECT_EQ(CountedFormat::formatted, 1);
  EXPECT_EQ(seen, std::vector<std::string>{"counted"});
}

}  // namespace
}  // namespace connector::log
