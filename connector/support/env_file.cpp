/*
 * Reads a file of NAME=VALUE lines and puts the new names into the process environment.
 * LoadEnvFile takes one line at a time, trims it, splits it at the first equals sign and lets
 * Unquote work out the value. Lines without an equals sign or a name are passed over without an
 * error.
 */
#include "connector/support/env_file.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace connector {
namespace {

// The carriage return is trimmed at the end only, which handles files with CRLF line ends, since
// getline removes just the newline.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string UnescapeDoubleQuoted(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      out.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c);
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Where the quote that opens `v` closes (a double quote escaped by a backslash does not close it);
// npos when it does not.
std::size_t ClosingQuote(std::string_view v) {
  // The caller must pass a non-empty view, as front() is read unchecked.
  const char quote = v.front();
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (quote == '"' && v[i] == '\\') {
      ++i;
      continue;
    }
    if (v[i] == quote) return i;
  }
  return std::string_view::npos;
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return UnescapeDoubleQuoted(v.substr(1, v.size() - 2));
  // A quoted value followed by a comment: the comment is not part of the value, and a "#" inside
  // the quotes is.
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    const std::size_t close = ClosingQuote(v);
    if (close != std::string_view::npos) {
      const std::string_view after = Trim(v.substr(close + 1));
      if (!after.empty() && after.front() == '#') {
        const std::string_view inner = v.substr(1, close - 1);
        return v.front() == '"' ? UnescapeDoubleQuoted(inner) : std::string(inner);
      }
    }
  }
  // The space is required, so a#b # note gives a#b. A value whose opening quote is never closed
  // also ends up here and keeps that quote.
  auto hash = v.find(" #");
  if (hash != std::string_view::npos) v = Trim(v.substr(0, hash));
  return std::string(v);
}

}  // namespace

int LoadEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return 0;
  int set = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s = Trim(line);
    if (s.empty() || s.front() == '#') continue;
    if (s.substr(0, 7) == "export ") s = Trim(s.substr(7));
    auto eq = s.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(Trim(s.substr(0, eq)));
    if (name.empty()) continue;
    std::string value = Unquote(Trim(s.substr(eq + 1)));
    // setenv without overwrite also returns 0 for an existing name, so this check keeps the count
    // right. If a name occurs twice in the file, the first line wins.
    if (std::getenv(name.c_str()) != nullptr) continue;
    if (::setenv(name.c_str(), value.c_str(), 0) == 0) ++set;
  }
  return set;
}

}  // namespace connector
