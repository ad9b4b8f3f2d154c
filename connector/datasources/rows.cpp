#include "connector/datasources/rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "connector/support/log.hpp"

namespace connector::datasources {

namespace json = boost::json;

RowsBuilder::RowsBuilder(std::vector<std::string> columns, std::size_t max_rows)
    : columns_(std::move(columns)), cells_(columns_.size()), max_rows_(max_rows) {
  std::string names = "[";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i) names.push_back(' ');
    names += columns_[i];
  }
  names.push_back(']');
  LOGF("🔍 rowsToMaps: Colunas = {}", names);

  // Distinct names in byte order; for a repeated name the last column wins.
  std::vector<std::size_t> idx(columns_.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return columns_[a] < columns_[b]; });
  for (std::size_t i : idx) {
    if (!order_.empty() && order_.back().first == columns_[i]) {
      order_.back().second = i;
    } else {
      order_.emplace_back(json::string(columns_[i]), i);
    }
  }
}

void RowsBuilder::EndRow() {
  json::object row(order_.size(), rows_.storage());
  for (auto& [name, i] : order_) row.emplace(name, std::move(cells_[i]));
  rows_.emplace_back(std::move(row));
  for (auto& c : cells_) c = nullptr;
}

Rows RowsBuilder::Finish() {
  LOGF("🔍 rowsToMaps: Total = {} linhas", rows_.size());
  return std::move(rows_);
}

// ---------------------------------------------------------------------------------------------

json::value JsonSafeDouble(double d) {
  if (std::isnan(d)) return json::string("NaN");
  if (std::isinf(d)) return json::string(d > 0 ? "+Inf" : "-Inf");
  return json::value(d);
}

json::value DecimalTextToJson(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (t == "NaN" || t == "nan") return json::string("NaN");
  if (t == "Infinity" || t == "inf" || t == "+Infinity") return json::string("+Inf");
  if (t == "-Infinity" || t == "-inf") return json::string("-Inf");
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (digits.empty() || p != digits.data() + digits.size()) return json::string(text);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves d untouched here; strtod gives the rounded infinity or zero.
    std::string copy(digits);
    d = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return json::string(text);
  }
  return JsonSafeDouble(d);
}

json::value IntegerTextToJson(std::string_view text) {
  std::int64_t i = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && p == text.data() + text.size()) return json::value(i);
  std::uint64_t u = 0;
  auto [p2, ec2] = std::from_chars(text.data(), text.data() + text.size(), u);
  if (ec2 == std::errc() && p2 == text.data() + text.size()) return json::value(u);
  return DecimalTextToJson(text);
}

std::string FormatRFC3339(int year, int month, int day, int hour, int minute, int second, int offset_seconds) {
  std::string out;
  out.reserve(25);
  if (year < 0) {
    fmt::format_to(std::back_inserter(out), "-{:04}", -year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", month, day, hour, minute, second);
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    int off = offset_seconds / 60;  // Go's RFC 3339 prints hours and minutes only
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 60, off % 60);
  }
  return out;
}

namespace {

// Reads exactly n digits at s[pos]; advances pos.
bool readDigits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

// Reads a zone at s[pos..]: "Z", "+hh", "+hhmm", "+hh:mm", "+hh:mm:ss" (after optional blank).
bool readZone(std::string_view s, std::size_t& pos_io, int& offset) {
  std::size_t pos = pos_io;  // pos_io moves only on success
  if (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos_io = pos + 1;
    offset = 0;
    return true;
  }
  if (s[pos] != '+' && s[pos] != '-') return false;
  int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int hh = 0, mm = 0, ss = 0;
  if (!readDigits(s, pos, 2, hh)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!readDigits(s, pos, 2, mm)) return false;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!readDigits(s, pos, 2, ss)) return false;
    }
  } else if (pos + 2 <= s.size()) {
    if (!readDigits(s, pos, 2, mm)) return false;
  }
  offset = sign * (hh * 3600 + mm * 60 + ss);
  pos_io = pos;
  return true;
}

bool readClock(std::string_view s, std::size_t& pos, int& h, int& m, int& sec) {
  if (!readDigits(s, pos, 2, h) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!readDigits(s, pos, 2, m) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!readDigits(s, pos, 2, sec)) return false;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;  // fraction dropped
  }
  return true;
}

}  // namespace

std::string DateTimeTextToRFC3339(std::string_view text) {
  std::string_view s = text;
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0, offset = 0;
  // A time of day alone: "HH:MM:SS[.frac][zone]".
  if (s.size() >= 8 && s[2] == ':') {
    if (!readClock(s, pos, h, m, sec)) return std::string(text);
    if (pos < s.size() && !readZone(s, pos, offset)) return std::string(text);
    if (pos != s.size()) return std::string(text);
    return FormatRFC3339(0, 1, 1, h, m, sec, offset);
  }
  bool negative_year = false;
  if (!s.empty() && s[0] == '-') {
    negative_year = true;
    ++pos;
  }
  std::size_t year_start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  std::size_t year_len = pos - year_start;
  if (year_len < 4 || year_len > 6) return std::string(text);
  for (std::size_t i = year_start; i < pos; ++i) year = year * 10 + (s[i] - '0');
  if (negative_year) year = -year;
  if (pos >= s.size() || s[pos] != '-') return std::string(text);
  ++pos;
  if (!readDigits(s, pos, 2, month) || pos >= s.size() || s[pos] != '-') return std::string(text);
  ++pos;
  if (!readDigits(s, pos, 2, day)) return std::string(text);
  if (month < 1 || month > 12 || day < 1 || day > 31) {
    if (!(month == 0 && day == 0)) return std::string(text);
  }
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    ++pos;
    if (!readClock(s, pos, h, m, sec)) return std::string(text);
  }
  if (pos < s.size() && s.substr(pos) != " BC" && !readZone(s, pos, offset)) return std::string(text);
  if (pos < s.size()) {
    if (s.substr(pos) != " BC") return std::string(text);
    year = 1 - year;  // PostgreSQL writes years before Christ as "... BC"
  }
  return FormatRFC3339(year, month, day, h, m, sec, offset);
}

std::string FloatParamText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, p);
}

}  // namespace connector::datasources
