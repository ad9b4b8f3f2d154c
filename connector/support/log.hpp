#pragma once
// The process-wide logger: one line per event on standard error, prefixed with the local date and
// time ("2026/12/17 10:04:05 "). Never pass secrets (tokens, passwords, connection texts) to it.
// Lines are written by a writer thread of their own, in order, many per system call; call Flush()
// before leaving the process without running exit handlers (std::exit runs it by itself).
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace connector::log {

/// Writes one line (the prefix is added; a trailing line feed is added when missing).
void Line(std::string_view text);

/// True when a line would go anywhere (standard error or an observer): Logf formats nothing
/// otherwise.
bool Enabled();

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  if (!Enabled()) return;
  Line(fmt::format(f, std::forward<A>(args)...));
}

/// Writes every line logged so far before it returns.
void Flush();

/// Lines also go to observers (tests use Capture). The observer sees the text without prefix.
using Observer = std::function<void(std::string_view)>;
int AddObserver(Observer o);
void RemoveObserver(int id);

/// When false, lines are not written to standard error (observers still see them). Benchmarks
/// and noisy tests turn it off.
void SetStderrEnabled(bool on);

}  // namespace connector::log

#define LOGF(...) ::connector::log::Logf(__VA_ARGS__)
