// Binding named parameters and rebinding "?" placeholders in the style of each database kind.
#include <fmt/format.h>

#include "connector/datasources/database.hpp"

namespace connector::datasources {

namespace json = boost::json;

namespace {

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

struct NameMatch {
  std::size_t start;  // position of the ':'
  std::size_t end;    // one past the name
};

// Every ":name" (colon, letter or underscore, then letters, digits, underscores), left to right,
// without overlaps: inside literals and comments too, and after another colon.
std::vector<NameMatch> findNames(std::string_view q) {
  std::vector<NameMatch> out;
  for (std::size_t i = 0; i + 1 < q.size();) {
    if (q[i] == ':' && isNameStart(q[i + 1])) {
      std::size_t end = i + 2;
      while (end < q.size() && isNameChar(q[end])) ++end;
      out.push_back({i, end});
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<BoundQuery> replaceQueryParameters(std::string_view query, const json::object& args, std::string_view kind) {
  const std::vector<NameMatch> names = findNames(query);
  BoundQuery out;
  if (names.empty()) {
    out.query = std::string(query);
    return out;
  }
  out.values.reserve(names.size());
  for (const NameMatch& m : names) {
    const std::string_view name = query.substr(m.start + 1, m.end - m.start - 1);
    auto it = args.find(name);
    if (it == args.end())
      return Error::Make(Errc::kInvalidInput, fmt::format("parâmetro obrigatório não fornecido: {}", name));
    out.values.push_back(it->value());
  }
  // Each occurrence, in order, gets the next placeholder: the same text as replacing, name by
  // name, the first ":name" still left (placeholders never form a new ":name").
  out.query.reserve(query.size() + names.size() * 3);
  std::size_t from = 0;
  int n = 1;
  for (const NameMatch& m : names) {
    out.query.append(query.substr(from, m.start - from));
    out.query += getPlaceholder(kind, n++);
    from = m.end;
  }
  out.query.append(query.substr(from));
  return out;
}

std::string getPlaceholder(std::string_view kind, int n) {
  if (kind == "postgres" || kind == "postgresql") return fmt::format("${}", n);
  if (kind == "sqlserver" || kind == "mssql") return fmt::format("@p{}", n);
  if (kind == "oracle") return fmt::format(":{}", n);
  return "?";
}

std::string rebindQuery(std::string_view kind, std::string_view q) {
  if (getPlaceholder(kind, 1) == "?") return std::string(q);
  std::string out;
  out.reserve(q.size() + 8);
  int n = 1;
  const std::size_t len = q.size();
  std::size_t i = 0;
  // Copies q[i..] up to and including the first `close` found at or after `from`, or to the end.
  auto copyThrough = [&](std::size_t from, std::string_view close) {
    std::size_t end = q.find(close, from);
    end = end == std::string_view::npos ? len : end + close.size();
    out.append(q.substr(i, end - i));
    i = end;
  };
  while (i < len) {
    const char c = q[i];
    if (c == '\'') {
      // A literal ends at a quote not followed by another; a doubled quote is part of it.
      std::size_t j = i + 1;
      for (;;) {
        j = q.find('\'', j);
        if (j == std::string_view::npos) {
          j = len;
          break;
        }
        if (j + 1 < len && q[j + 1] == '\'') {
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      out.append(q.substr(i, j - i));
      i = j;
    } else if (c == '"') {
      copyThrough(i + 1, "\"");
    } else if (c == '[') {
      copyThrough(i + 1, "]");
    } else if (c == '-' && i + 1 < len && q[i + 1] == '-') {
      copyThrough(i + 2, "\n");
    } else if (c == '/' && i + 1 < len && q[i + 1] == '*') {
      copyThrough(i + 2, "*/");
    } else if (c == '?') {
      out += getPlaceholder(kind, n++);
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace connector::datasources
