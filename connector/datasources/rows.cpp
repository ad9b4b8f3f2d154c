#include "connector/datasources/rows.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "connector/support/json.hpp"
#include "connector/support/limits.hpp"
#include "connector/support/log.hpp"


namespace connector::datasources {

namespace json = boost::json;

namespace {

// The memory of one result: bump allocation in 1 MiB chunks, all released at once when the
// result's last value is gone. Released chunks are kept (up to kKeptBytes in the process) for the
// next results, so a large result does not fault fresh pages in on every call.
class RecyclingArena final : public json::memory_resource {
 public:
  static constexpr std::size_t kChunk = 1u << 20;
  static constexpr std::size_t kKeptBytes = 64u << 20;

  RecyclingArena() = default;
  RecyclingArena(const RecyclingArena&) = delete;
  RecyclingArena& operator=(const RecyclingArena&) = delete;
  ~RecyclingArena() override {
    for (void* c : chunks_) Give(c);
    for (void* b : big_) std::free(b);
  }

 private:
  struct Kept {
    std::mutex mu;
    std::vector<void*> chunks;  // guarded by mu
  };
  static Kept& kept() {
    static Kept* k = new Kept();  // lives to the end of the process
    return *k;
  }
  static void* Take() {
    {
      std::lock_guard lock(kept().mu);
      if (!kept().chunks.empty()) {
        void* c = kept().chunks.back();
        kept().chunks.pop_back();
        return c;
      }
    }
    void* c = std::malloc(kChunk);
    if (!c) throw std::bad_alloc();
    return c;
  }
  static void Give(void* c) {
    {
      std::lock_guard lock(kept().mu);
      if (kept().chunks.size() * kChunk < kKeptBytes) {
        kept().chunks.push_back(c);
        return;
      }
    }
    std::free(c);
  }

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (n > kChunk / 2) {  // a large buffer (a long array or text) gets a block of its own
      void* b = std::aligned_alloc(std::max(align, alignof(std::max_align_t)), (n + 63) & ~std::size_t{63});
      if (!b) throw std::bad_alloc();
      big_.push_back(b);
      return b;
    }
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (chunks_.empty() || at + n > kChunk) {
      chunks_.push_back(Take());
      at = 0;
    }
    used_ = at + n;
    return static_cast<char*>(chunks_.back()) + at;
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const json::memory_resource& o) const noexcept override { return this == &o; }

  std::vector<void*> chunks_;
  std::vector<void*> big_;
  std::size_t used_ = 0;
};

// One row's values when rows are written as text: bump allocation in a buffer kept from row to
// row, emptied by Reset() once the row is written (its values are gone by then). What does not
// fit gets a block of its own, freed at the reset.
class RowScratch final : public json::memory_resource {
 public:
  static constexpr std::size_t kSize = 16u << 10;

  RowScratch() : buf_(new char[kSize]) {}
  RowScratch(const RowScratch&) = delete;
  RowScratch& operator=(const RowScratch&) = delete;
  ~RowScratch() override { Reset(); }

  void Reset() {
    used_ = 0;
    for (void* b : big_) std::free(b);
    big_.clear();
  }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    const std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + n <= kSize) {
      used_ = at + n;
      return buf_.get() + at;
    }
    void* b = std::aligned_alloc(std::max(align, alignof(std::max_align_t)), (n + 63) & ~std::size_t{63});
    if (!b) throw std::bad_alloc();
    big_.push_back(b);
    return b;
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const json::memory_resource& o) const noexcept override { return this == &o; }

  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  std::vector<void*> big_;
};

// Appends a cell's JSON text as json::Append writes it, scalars without its set-up.
Result<void> appendCell(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out.append("null");
      return Ok();
    case json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return Ok();
    case json::kind::int64:
      connector::json::AppendInteger(out, v.get_int64());
      return Ok();
    case json::kind::uint64:
      connector::json::AppendInteger(out, v.get_uint64());
      return Ok();
    case json::kind::string: {
      const json::string& t = v.get_string();
      connector::json::AppendString(out, std::string_view(t.data(), t.size()));
      return Ok();
    }
    case json::kind::double_:
      if (std::isfinite(v.get_double())) {
        connector::json::AppendDouble(out, v.get_double());
        return Ok();
      }
      [[fallthrough]];
    default:
      return connector::json::Append(out, v);
  }
}

// Room left under the cap for the object around the rows ({"data":...,"timestamp":...,"total":...}).
constexpr std::size_t kEnvelopeRoom = 4096;
std::atomic<std::size_t> max_json_bytes_for_tests{0};

std::size_t maxRowsJsonBytes() {
  const std::size_t forced = max_json_bytes_for_tests.load(std::memory_order_relaxed);
  return forced != 0 ? forced : kMaxResultJsonBytes - kEnvelopeRoom;
}

// The cap as the error names it: "64 MiB" for the agent's own, else the rows' bytes.
std::string limitText(std::size_t max_json_bytes) {
  const std::size_t whole = max_json_bytes + kEnvelopeRoom;
  return whole % (std::size_t{1} << 20) == 0 ? fmt::format("{} MiB", whole >> 20) : fmt::format("{} bytes", max_json_bytes);
}

Error tooLarge(const std::string& limit) {
  return Error::Make(Errc::kInvalidInput,
                     fmt::format("resultado grande demais: o JSON das linhas passa de {} (limite do agente); "
                                 "filtre ou pagine a consulta",
                                 limit));
}

// The most bytes a value can take as JSON text, without writing it: each byte of a text can grow
// to a six-byte escape; a number has at most 24 characters.
std::size_t jsonUpperBound(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return 4;
    case json::kind::bool_:
      return 5;
    case json::kind::int64:
    case json::kind::uint64:
      return 20;
    case json::kind::double_:
      return 24;
    case json::kind::string:
      return 6 * v.get_string().size() + 2;
    default: {  // lists and objects are rare in rows: measure them
      std::string text;
      (void)connector::json::Append(text, v, {.sort_keys = false});
      return text.size();
    }
  }
}

}  // namespace

void RowsBuilder::SetMaxJsonBytesForTests(std::size_t bytes) { max_json_bytes_for_tests.store(bytes); }

std::size_t MaxRowsJsonBytes() { return maxRowsJsonBytes(); }

Error ResultTooLargeError() { return tooLarge(limitText(maxRowsJsonBytes())); }

RowsBuilder::RowsBuilder(std::vector<std::string> columns, std::size_t max_rows, bool log, RowsJson* rows_json)
    : scratch_(rows_json ? std::make_shared<RowScratch>() : nullptr),
      columns_(std::move(columns)),
      storage_(scratch_ ? json::storage_ptr(scratch_.get()) : json::make_shared_resource<RecyclingArena>()),
      prototype_(storage_),
      slot_(columns_.size(), -1),
      shadowed_(storage_),
      max_rows_(max_rows),
      log_(log),
      rows_(storage_),
      json_(rows_json),
      scratch_cell_(storage_) {
  if (log_) {
    std::string names = "[";
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i) names.push_back(' ');
      names += columns_[i];
    }
    names.push_back(']');
    LOGF("🔍 rowsToMaps: Colunas = {}", names);
  }

  // Distinct names in byte order; a repeated name belongs to its last column.
  std::vector<std::size_t> idx(columns_.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return columns_[a] < columns_[b]; });
  std::vector<std::size_t> owner;  // per distinct name: its last column
  for (std::size_t i : idx) {
    if (!owner.empty() && columns_[owner.back()] == columns_[i])
      owner.back() = i;
    else
      owner.push_back(i);
  }
  max_json_bytes_ = maxRowsJsonBytes();
  if (json_) {
    for (std::size_t pos = 0; pos < owner.size(); ++pos) slot_[owner[pos]] = static_cast<int>(pos);
    StartText(owner);
    return;
  }
  prototype_.reserve(owner.size());
  for (std::size_t pos = 0; pos < owner.size(); ++pos) {
    prototype_.emplace(columns_[owner[pos]], nullptr);
    slot_[owner[pos]] = static_cast<int>(pos);
  }
  std::string frame;
  for (const auto& kv : prototype_) {
    connector::json::AppendString(frame, kv.key());
    frame.push_back(':');
  }
  row_frame_bytes_ = frame.size() + 2 + (prototype_.empty() ? 0 : prototype_.size() - 1) + 1;  // {} , and the row's comma
  StartRow();
}

void RowsBuilder::StartRow() {
  rows_.emplace_back(prototype_);
  row_ = &rows_.back().get_object();
}

void RowsBuilder::StartText(const std::vector<std::size_t>& owner) {
  RowsJson& j = *json_;
  std::string& out = *j.out;
  if (j.begin == std::string::npos) j.begin = out.size();
  out.resize(j.begin);  // an earlier result of the same query (a retry) is replaced
  j.written = false;
  j.count = 0;
  j.columns.clear();
  j.unwritable.reset();
  cells_.reserve(owner.size());
  key_text_.reserve(owner.size());
  key_columns_ = owner;
  for (std::size_t pos = 0; pos < owner.size(); ++pos) {
    cells_.emplace_back(storage_);
    std::string key(1, pos == 0 ? '{' : ',');
    connector::json::AppendString(key, columns_[owner[pos]]);
    key.push_back(':');
    key_text_.push_back(std::move(key));
    j.columns.push_back(columns_[owner[pos]]);
  }
  out.push_back('[');
}

void RowsBuilder::WriteRow() {
  std::string& out = *json_->out;
  if (written_rows_ != 0) out.push_back(',');
  if (cells_.empty()) out.append("{}");
  for (std::size_t pos = 0; pos < cells_.size(); ++pos) {
    out.append(key_text_[pos]);
    if (auto w = appendCell(out, cells_[pos]); !w.ok() && !json_->unwritable) json_->unwritable = w.error();
    cells_[pos].emplace_null();
  }
  if (!cells_.empty()) out.push_back('}');
  if (!shadowed_.is_null()) shadowed_.emplace_null();
  EndTextRow();
}

void RowsBuilder::EndTextRow() {
  static_cast<RowScratch*>(scratch_.get())->Reset();
  ++written_rows_;
  if (json_->out->size() - json_->begin + 1 > max_json_bytes_) too_large_ = true;  // with the closing "]"
}

void RowsBuilder::AppendCellText(std::string& out, json::value& v) {
  if (auto w = appendCell(out, v); !w.ok() && !json_->unwritable) json_->unwritable = w.error();
  v.emplace_null();
}

void RowsBuilder::EndRow() {
  if (json_) return WriteRow();
  if (!shadowed_.is_null()) shadowed_.emplace_null();
  std::size_t bound = row_frame_bytes_;
  for (const auto& kv : *row_) bound += jsonUpperBound(kv.value());
  bound_bytes_ += bound;
  if (exact_bytes_ + bound_bytes_ > max_json_bytes_) {
    MeasureExactly();  // the row being ended is included
    if (exact_bytes_ > max_json_bytes_) too_large_ = true;  // Full() from now on
  }
  StartRow();
}

void RowsBuilder::MeasureExactly() {
  std::string text;
  for (std::size_t i = measured_rows_; i < rows_.size(); ++i) {
    text.clear();
    (void)connector::json::Append(text, rows_[i], {.sort_keys = false});
    exact_bytes_ += text.size() + 1;  // and its comma
  }
  measured_rows_ = rows_.size();
  bound_bytes_ = 0;
}

void RowsBuilder::Reserve(std::size_t rows) {
  if (json_) return;
  if (max_rows_ != 0) rows = std::min(rows, max_rows_);
  rows_.reserve(rows + 1);
  row_ = &rows_.back().get_object();
}

Result<Rows> RowsBuilder::TakeRows() {
  if (too_large_) {
    const std::string limit = limitText(max_json_bytes_);
    LOGF("🔍 rowsToMaps: resultado interrompido em {} linhas: passa de {} em JSON", RowCount(), limit);
    return tooLarge(limit);
  }
  return Finish();
}

Rows RowsBuilder::Finish() {
  if (json_) {
    for (auto& cell : cells_) cell.emplace_null();  // a row started but never ended
    json_->out->push_back(']');
    json_->written = true;
    json_->count = written_rows_;
    if (log_) LOGF("🔍 rowsToMaps: Total = {} linhas", written_rows_);
    return Rows();
  }
  rows_.pop_back();  // the row started but never filled
  row_ = nullptr;
  if (log_) LOGF("🔍 rowsToMaps: Total = {} linhas", rows_.size());
  return std::move(rows_);
}

std::vector<std::string> RowKeys(const Rows& rows) {
  std::vector<std::string> keys;
  if (rows.empty()) return keys;
  if (const json::object* first = rows.front().if_object()) {
    keys.reserve(first->size());
    for (const auto& m : *first) keys.emplace_back(m.key());
  }
  return keys;
}

Result<RowsText> QueryRowsJson(DataSourceDriver& driver, std::string_view query, const Args& args,
                               QueryOptions opts, std::string& out) {
  const std::size_t mark = out.size();
  RowsJson sink;
  sink.out = &out;
  opts.rows_json = &sink;
  auto rows = driver.Query(query, args, opts);
  if (!rows.ok()) {
    out.resize(mark);
    return rows.error();
  }
  RowsText text;
  if (sink.written) {
    text.count = sink.count;
    if (text.count != 0) text.columns = std::move(sink.columns);
    text.unwritable = std::move(sink.unwritable);
    return text;
  }
  // A driver that returns values (or a builder of its own making).
  out.resize(mark);
  text.count = rows->size();
  text.columns = RowKeys(*rows);
  if (auto w = connector::json::Append(out, *rows, {.max_bytes = kMaxResultJsonBytes}); !w.ok()) {
    text.unwritable = w.error();
  }
  return text;
}

// ---------------------------------------------------------------------------------------------

void SetDouble(json::value& out, double d) {
  if (std::isnan(d)) {
    out.emplace_string() = "NaN";
  } else if (std::isinf(d)) {
    out.emplace_string() = d > 0 ? "+Inf" : "-Inf";
  } else {
    out.emplace_double() = d;
  }
}

namespace {

// A decimal text as SetDecimalText reads it: the nearest double, or the text it stays as (a
// non-finite number's own text, or the whole text when it is not a number).
struct DecimalReading {
  bool number = false;
  double d = 0;
  std::string_view text;
};

DecimalReading readDecimal(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (t == "NaN" || t == "nan") return {false, 0, "NaN"};
  if (t == "Infinity" || t == "inf" || t == "+Infinity") return {false, 0, "+Inf"};
  if (t == "-Infinity" || t == "-inf") return {false, 0, "-Inf"};
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (digits.empty() || p != digits.data() + digits.size()) return {false, 0, text};
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves d untouched here; strtod gives the rounded infinity or zero.
    std::string copy(digits);
    d = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return {false, 0, text};
  }
  return {true, d, {}};
}

// An integer text as SetIntegerText reads it; neither kind when it is read as a decimal.
struct IntegerReading {
  enum Kind { kInt64, kUint64, kDecimal } kind = kDecimal;
  std::int64_t i = 0;
  std::uint64_t u = 0;
};

IntegerReading readInteger(std::string_view text) {
  IntegerReading r;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), r.i);
  if (ec == std::errc() && p == text.data() + text.size()) {
    r.kind = IntegerReading::kInt64;
    return r;
  }
  auto [p2, ec2] = std::from_chars(text.data(), text.data() + text.size(), r.u);
  if (ec2 == std::errc() && p2 == text.data() + text.size()) r.kind = IntegerReading::kUint64;
  return r;
}

// The JSON text of SetDouble's value.
void appendDoubleJson(std::string& out, double d) {
  if (std::isnan(d)) return connector::json::AppendString(out, "NaN");
  if (std::isinf(d)) return connector::json::AppendString(out, d > 0 ? "+Inf" : "-Inf");
  connector::json::AppendDouble(out, d);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal "[-]int[.frac]" (int "0" or without leading zeros) of at most 15 significant
// digits and not zero, whose value lies where floats are written without an exponent (1e-6 up to
// 1e21): its nearest double is written as the same digits, less the fraction's trailing zeros.
// (Two decimals of at most 15 significant digits never share a nearest double, so no shorter
// text reads back as that double.) Appends that and returns true; false, with nothing appended,
// for any other text.
bool appendShortDecimal(std::string& out, std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < n && isDigit(t[i])) ++i;
  const std::size_t int_len = i - int_start;
  if (int_len == 0 || int_len > 21 || (int_len > 1 && t[int_start] == '0')) return false;
  const bool int_zero = int_len == 1 && t[int_start] == '0';
  std::size_t end = i;  // the text written ends here
  std::size_t significant = int_zero ? 0 : int_len;
  if (i < n) {
    if (t[i] != '.') return false;
    const std::size_t frac_start = ++i;
    while (i < n && isDigit(t[i])) ++i;
    if (i != n || i == frac_start) return false;
    std::size_t frac_end = n;
    while (frac_end > frac_start && t[frac_end - 1] == '0') --frac_end;
    if (frac_end > frac_start) {
      std::size_t first = frac_start;  // the fraction's first significant digit, for a value below 1
      if (int_zero) {
        while (t[first] == '0') ++first;
        if (first - frac_start > 5) return false;  // below 1e-6
      }
      significant += frac_end - first;
      end = frac_end;
    }
  }
  if (significant == 0 || significant > 15) return false;  // zero (and "-0") or too many digits
  out.append(t.data(), end);
  return true;
}

}  // namespace

void SetDecimalText(json::value& out, std::string_view text) {
  const DecimalReading r = readDecimal(text);
  if (r.number) return SetDouble(out, r.d);
  SetText(out, r.text);
}

void SetIntegerText(json::value& out, std::string_view text) {
  const IntegerReading r = readInteger(text);
  if (r.kind == IntegerReading::kInt64) {
    out.emplace_int64() = r.i;
  } else if (r.kind == IntegerReading::kUint64) {
    out.emplace_uint64() = r.u;
  } else {
    SetDecimalText(out, text);
  }
}

void SetText(json::value& out, std::string_view text) { out.emplace_string().assign(text.data(), text.size()); }

void AppendDecimalTextJson(std::string& out, std::string_view text) {
  if (appendShortDecimal(out, text)) return;
  const DecimalReading r = readDecimal(text);
  if (r.number) return appendDoubleJson(out, r.d);
  AppendTextJson(out, r.text);
}

void AppendIntegerTextJson(std::string& out, std::string_view text) {
  // The usual text of an integer ("-12", "0"; no sign on zero, no leading zeros, at most 18 digits:
  // it fits in an int64) is its JSON text as it stands.
  const std::size_t digits = text.size() - (!text.empty() && text[0] == '-' ? 1 : 0);
  if (digits >= 1 && digits <= 18) {
    const std::string_view d = text.substr(text.size() - digits);
    bool plain = d[0] != '0' || digits == 1;
    for (std::size_t i = 0; plain && i < digits; ++i) plain = isDigit(d[i]);
    if (plain && !(d == "0" && digits != text.size())) {
      out.append(text);
      return;
    }
  }
  const IntegerReading r = readInteger(text);
  if (r.kind == IntegerReading::kInt64) return connector::json::AppendInteger(out, r.i);
  if (r.kind == IntegerReading::kUint64) return connector::json::AppendInteger(out, r.u);
  AppendDecimalTextJson(out, text);
}

void AppendTextJson(std::string& out, std::string_view text) { connector::json::AppendString(out, text); }

json::value JsonSafeDouble(double d, const json::storage_ptr& sp) {
  json::value v(sp);
  SetDouble(v, d);
  return v;
}

json::value DecimalTextToJson(std::string_view text, const json::storage_ptr& sp) {
  json::value v(sp);
  SetDecimalText(v, text);
  return v;
}

json::value IntegerTextToJson(std::string_view text, const json::storage_ptr& sp) {
  json::value v(sp);
  SetIntegerText(v, text);
  return v;
}

namespace {

char* put2(char* p, int v) {
  *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// "Z" for offset 0, else "+hh:mm" or "-hh:mm" (Go's RFC 3339 prints hours and minutes only).
char* putZone(char* p, int offset_seconds) {
  if (offset_seconds == 0) {
    *p++ = 'Z';
    return p;
  }
  int off = offset_seconds / 60;
  *p++ = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  p = put2(p, off / 60);
  *p++ = ':';
  return put2(p, off % 60);
}

}  // namespace

std::size_t FormatRFC3339To(char* out, int year, int month, int day, int hour, int minute, int second,
                            int offset_seconds, std::string_view fraction) {
  char* p = out;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  if (year > 9999) {
    char digits[12];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, year);
    for (char* d = digits; d < end; ++d) *p++ = *d;
  } else {
    p = put2(p, year / 100);
    p = put2(p, year % 100);
  }
  *p++ = '-';
  p = put2(p, month);
  *p++ = '-';
  p = put2(p, day);
  *p++ = 'T';
  p = put2(p, hour);
  *p++ = ':';
  p = put2(p, minute);
  *p++ = ':';
  p = put2(p, second);
  if (!fraction.empty()) {
    *p++ = '.';
    for (std::size_t i = 0; i < fraction.size() && i < 9; ++i) *p++ = fraction[i];
  }
  p = putZone(p, offset_seconds);
  return static_cast<std::size_t>(p - out);
}

std::string FormatRFC3339(int year, int month, int day, int hour, int minute, int second, int offset_seconds) {
  char buf[kRFC3339Max];
  return std::string(buf, FormatRFC3339To(buf, year, month, day, hour, minute, second, offset_seconds));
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
  } else if (pos + 2 <= s.size() && s[pos] >= '0' && s[pos] <= '9') {  // "+hhmm"; "+hh BC" is hours only
    if (!readDigits(s, pos, 2, mm)) return false;
  }
  offset = sign * (hh * 3600 + mm * 60 + ss);
  pos_io = pos;
  return true;
}

// Reads "HH:MM:SS[.frac]"; `fraction` gets the fraction's digits, at most nine, without trailing zeros.
bool readClock(std::string_view s, std::size_t& pos, int& h, int& m, int& sec, std::string_view& fraction) {
  if (!readDigits(s, pos, 2, h) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!readDigits(s, pos, 2, m) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!readDigits(s, pos, 2, sec)) return false;
  fraction = {};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::string_view digits = s.substr(start, std::min<std::size_t>(pos - start, 9));
    while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
    fraction = digits;
  }
  return true;
}

}  // namespace

std::string DateTimeTextToRFC3339(std::string_view text) {
  char buf[kRFC3339Max];
  std::size_t n = 0;
  if (!DateTimeTextToRFC3339To(text, buf, n)) return std::string(text);
  return std::string(buf, n);
}

void SetDateTimeText(json::value& out, std::string_view text, bool keep_fraction) {
  char buf[kRFC3339Max];
  std::size_t n = 0;
  if (!DateTimeTextToRFC3339To(text, buf, n, keep_fraction)) return SetText(out, text);
  SetText(out, std::string_view(buf, n));
}

void AppendDateTimeTextJson(std::string& out, std::string_view text, bool keep_fraction) {
  char buf[kRFC3339Max];
  std::size_t n = 0;
  if (!DateTimeTextToRFC3339To(text, buf, n, keep_fraction)) return AppendTextJson(out, text);
  // Digits, "-", ":", ".", "T", "Z" and "+" only: nothing to escape.
  out.push_back('"');
  out.append(buf, n);
  out.push_back('"');
}

json::value DateTimeTextToJson(std::string_view text, const json::storage_ptr& sp) {
  json::value v(sp);
  SetDateTimeText(v, text);
  return v;
}

namespace {

// The form databases write most, "YYYY-MM-DD HH:MM:SS[.frac][zone]" with a four-digit year, in one
// pass: its RFC 3339 text is the same 19 characters with "T" between date and time, then the
// fraction (when kept) and the zone. False, with nothing decided, for any other form.
bool usualDateTimeToRFC3339(std::string_view s, char* out, std::size_t& len, bool keep_fraction) {
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' ||
      s[16] != ':')
    return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (s[i] < '0' || s[i] > '9') return false;
  const int month = (s[5] - '0') * 10 + (s[6] - '0'), day = (s[8] - '0') * 10 + (s[9] - '0');
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  std::size_t pos = 19;
  std::string_view fraction;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    fraction = s.substr(start, std::min<std::size_t>(pos - start, 9));
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  }
  int offset = 0;
  if (pos < s.size() && (s.substr(pos) == " BC" || !readZone(s, pos, offset) || pos != s.size())) return false;
  std::memcpy(out, s.data(), 19);
  out[10] = 'T';
  char* p = out + 19;
  if (keep_fraction && !fraction.empty()) {
    *p++ = '.';
    std::memcpy(p, fraction.data(), fraction.size());
    p += fraction.size();
  }
  p = putZone(p, offset);
  len = static_cast<std::size_t>(p - out);
  return true;
}

}  // namespace

bool DateTimeTextToRFC3339To(std::string_view text, char* out, std::size_t& len, bool keep_fraction) {
  if (usualDateTimeToRFC3339(text, out, len, keep_fraction)) return true;
  std::string_view s = text;
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0, offset = 0;
  std::string_view fraction;
  // A time of day alone: "HH:MM:SS[.frac][zone]".
  if (s.size() >= 8 && s[2] == ':') {
    if (!readClock(s, pos, h, m, sec, fraction)) return false;
    if (pos < s.size() && !readZone(s, pos, offset)) return false;
    if (pos != s.size()) return false;
    len = FormatRFC3339To(out, 0, 1, 1, h, m, sec, offset, keep_fraction ? fraction : std::string_view());
    return true;
  }
  bool negative_year = false;
  if (!s.empty() && s[0] == '-') {
    negative_year = true;
    ++pos;
  }
  std::size_t year_start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  std::size_t year_len = pos - year_start;
  if (year_len < 4 || year_len > 6) return false;
  for (std::size_t i = year_start; i < pos; ++i) year = year * 10 + (s[i] - '0');
  if (negative_year) year = -year;
  if (pos >= s.size() || s[pos] != '-') return false;
  ++pos;
  if (!readDigits(s, pos, 2, month) || pos >= s.size() || s[pos] != '-') return false;
  ++pos;
  if (!readDigits(s, pos, 2, day)) return false;
  if (month < 1 || month > 12 || day < 1 || day > 31) {
    if (!(month == 0 && day == 0)) return false;
  }
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T') && s.substr(pos) != " BC") {  // a date alone may end in " BC"
    ++pos;
    if (!readClock(s, pos, h, m, sec, fraction)) return false;
  }
  if (pos < s.size() && s.substr(pos) != " BC" && !readZone(s, pos, offset)) return false;
  if (pos < s.size()) {
    if (s.substr(pos) != " BC") return false;
    year = 1 - year;  // PostgreSQL writes years before Christ as "... BC"
  }
  len = FormatRFC3339To(out, year, month, day, h, m, sec, offset, keep_fraction ? fraction : std::string_view());
  return true;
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
