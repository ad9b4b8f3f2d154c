/*
 * Reads the tables of a SQL data source with their columns, indexes and sample rows, using
 * statements worded by a SqlCatalogue. The table list comes first and fixes the slots; column and
 * index rows are then matched to those slots by table name, and samples come last because they
 * select the columns found. Runner sends the statements one after another over a pooled lease, and
 * runDetails groups the names into batches. Failures to get the driver or the table list end the
 * reading, while later ones cost only a table, its indexes or its samples. Exceptions derived from
 * std::exception are turned into an error at readSqlSchema.
 */
#include "connector/datasources/detail/sql_schema_reader.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "connector/datasources/detail/pool.hpp"
#include "connector/datasources/driver_sql.hpp"
#include "connector/datasources/database.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/timings.hpp"

namespace connector::datasources::detail {

namespace bj = boost::json;

namespace {

// Relaxed order is enough: the number is only a count, and no other data is published through it.
std::atomic<std::uint64_t> statements_sent{0};

// ---- Reading the cells of a catalogue row.

const bj::value* field(const bj::object& row, std::string_view key) {
  // The exact key is tried first; the scan that ignores case then covers servers that return a
  // column name in another case, such as TABLE_NAME for table_name.
  if (auto it = row.find(key); it != row.end()) return &it->value();
  for (const auto& kv : row)
    if (EqualFold(kv.key(), key)) return &kv.value();
  return nullptr;
}

Error scanError(std::string_view key, std::string_view why) {
  return Error::Make(Errc::kDriver, fmt::format("sql: Scan error on column \"{}\": {}", key, why));
}

// Integers and booleans are accepted as text too, but NULL and a double are errors, so a missing
// name never turns into an empty string.
Result<std::string> textOf(const bj::object& row, std::string_view key) {
  const bj::value* v = field(row, key);
  if (!v) return scanError(key, "no such column in the result");
  switch (v->kind()) {
    case bj::kind::string:
      return std::string(v->get_string());
    case bj::kind::int64:
      return std::to_string(v->get_int64());
    case bj::kind::uint64:
      return std::to_string(v->get_uint64());
    case bj::kind::bool_:
      return std::string(v->get_bool() ? "true" : "false");
    case bj::kind::null:
      return scanError(key, "converting NULL to string is unsupported");
    default:
      return scanError(key, fmt::format("unsupported value of kind {}", static_cast<int>(v->kind())));
  }
}

// An integer cell; null gives `if_null` when it has a value, else an error.
Result<std::int64_t> intOf(const bj::object& row, std::string_view key, std::optional<std::int64_t> if_null) {
  const bj::value* v = field(row, key);
  if (!v) return scanError(key, "no such column in the result");
  switch (v->kind()) {
    case bj::kind::int64:
      return v->get_int64();
    case bj::kind::uint64:
      // A value above the int64 maximum is refused, since the cast would turn it into a negative
      // number.
      if (v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return scanError(key, fmt::format("converting {} to int64: value out of range", v->get_uint64()));
      return static_cast<std::int64_t>(v->get_uint64());
    case bj::kind::double_: {
      double d = v->get_double();
      // The bound lies just below 2^63 (about 9.223e18), so the cast cannot overflow. Fractions,
      // infinities and NaN are refused: 255.0 gives 255, 255.5 an error.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
      return scanError(key, fmt::format("converting {} to int64", d));
    }
    case bj::kind::string: {
      std::string_view s = v->get_string();
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      // The whole text must be consumed. For "255.0" the integer parse stops at the dot, so the
      // text goes on to the parse as a double; "12ab" fails both.
      if (ec == std::errc() && p == s.data() + s.size()) return n;
      // Decimal text of a whole number ("255" typed decimal may arrive as "255.0").
      double d = 0;
      auto [p2, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ec2 == std::errc() && p2 == s.data() + s.size() && d == std::trunc(d) && std::fabs(d) < 9.2e18)
        return static_cast<std::int64_t>(d);
      return scanError(key, fmt::format("converting \"{}\" to int64: invalid syntax", s));
    }
    case bj::kind::null:
      if (if_null) return *if_null;
      return scanError(key, "converting NULL to int64 is unsupported");
    default:
      return scanError(key, "unsupported value for int64");
  }
}

// A yes/no cell: "YES" (information_schema), a bit or a number.
Result<bool> flagOf(const bj::object& row, std::string_view key) {
  const bj::value* v = field(row, key);
  if (!v) return scanError(key, "no such column in the result");
  if (v->is_bool()) return v->get_bool();
  // Text must be exactly "YES" to count as true; "NO" and other text give false rather than an
  // error. NULL falls through to the error at the end.
  if (v->is_string()) return v->get_string() == "YES";
  if (v->is_int64()) return v->get_int64() != 0;
  if (v->is_uint64()) return v->get_uint64() != 0;
  return scanError(key, "converting the value to bool is unsupported");
}

// ---- Running catalogue statements on the pool.

// All statements of one reading run on one pooled connection. Where the kind can put the whole
// session under the reader's limits (SqlCatalogue::SessionLimits), that is done once and each
// statement is a single round trip; otherwise every statement carries the limits itself. The
// pool takes the limits off again: it resets a connection's session when the lease ends.
class Runner {
 public:
  // Prepares both option sets up front; which one applies is decided per connection. The pool and
  // the catalogue are held by reference, so both must outlive the runner.
  Runner(Pool& pool, const SqlCatalogue& cat) : pool_(pool), cat_(cat) {
    limited_.read_only = true;  // nothing a reader sends may write
    limited_.timeout = timings().schema_query_timeout;
    limited_.log_rows = false;
    plain_.log_rows = false;
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  Result<Rows> Catalogue(const CatalogueQuery& q) { return Run(q.text, q.args, false); }
  Result<Rows> Samples(const std::string& sql) { return Run(sql, {}, true); }

 private:
  Result<Rows> Run(const std::string& sql, const Args& args, bool samples) {
    // Counted before a connection is acquired, so a statement that fails for want of one is
    // included. The SET statements of LimitSession are not.
    statements_sent.fetch_add(1, std::memory_order_relaxed);
    // A connection broken by an earlier statement is swapped for another before this one runs. The
    // statement that broke it is not repeated here.
    if (lease_ && (*lease_)->Broken()) Release();
    if (!lease_) {
      auto lease = pool_.Acquire();
      if (!lease.ok()) return lease.error();
      lease_ = std::move(*lease);
      // Must follow the assignment of lease_, which LimitSession uses. It runs once for each
      // lease, as the limits belong to that connection's session.
      session_limited_ = LimitSession();
    }
    QueryOptions opts = session_limited_ ? plain_ : limited_;
    // Only samples ask for exact_values; catalogue cells go through textOf, intOf and flagOf,
    // which accept several representations.
    opts.exact_values = samples;
    return (*lease_)->Query(sql, args, opts);
  }

  bool LimitSession() {
    // An empty list means the kind has no session-wide form, so each statement keeps its own
    // limits.
    const std::vector<std::string> set = cat_.SessionLimits(timings().schema_query_timeout);
    if (set.empty()) return false;
    for (const std::string& s : set) {
      // Not set (or half set): each statement carries the limits itself, which take precedence.
      if (!(*lease_)->Exec(s, {}).ok()) return false;
    }
    return true;
  }

  void Release() {
    // Destroying the lease hands the connection back to the pool, which closes a broken one. The
    // flag is cleared with it, because the next connection's session has no limits yet.
    lease_.reset();
    session_limited_ = false;
  }

  Pool& pool_;
  const SqlCatalogue& cat_;
  std::optional<Pool::Lease> lease_;
  bool session_limited_ = false;
  QueryOptions limited_;  // each statement under the limits
  QueryOptions plain_;    // the session is under the limits already
};

// A failure that will not go away by asking table by table.
bool gaveUp(const Error& e) { return e.Is(Errc::kTimeout) || e.Is(Errc::kUnavailable); }

using BuildFn = std::function<CatalogueQuery(std::span<const std::string>)>;
using RowFn = std::function<void(const bj::object&)>;
using FailFn = std::function<void(const std::string& table, const Error&)>;

// Runs a detail query for `tables` in batches; a batch that fails is asked again table by table
// unless the failure is a time-out or a lost server. `on_fail` gets each table left without an
// answer.
void runDetails(Runner& run, const BuildFn& build, std::span<const std::string> tables, const RowFn& on_row,
                const FailFn& on_fail) {
  for (std::size_t at = 0; at < tables.size(); at += kDetailBatch) {
    // The last batch may be shorter: with a batch size of 3, seven tables go out as 3, 3 and 1.
    std::span<const std::string> batch = tables.subspan(at, std::min(kDetailBatch, tables.size() - at));
    auto rows = run.Catalogue(build(batch));
    if (rows.ok()) {
      for (const bj::value& r : *rows)
        if (const bj::object* o = r.if_object()) on_row(*o);
      continue;
    }
    // A batch of one has already been asked by itself, so asking again would only repeat the
    // failure. After a time-out or a lost server, each table would cost another wait.
    if (batch.size() == 1 || gaveUp(rows.error())) {
      for (const std::string& t : batch) on_fail(t, rows.error());
      continue;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // No row of the failed batch reached on_row, so asking again adds no duplicates. One bad
      // table now loses only its own answer.
      auto one = run.Catalogue(build(batch.subspan(i, 1)));
      if (!one.ok()) {
        on_fail(batch[i], one.error());
        continue;
      }
      for (const bj::value& r : *one)
        if (const bj::object* o = r.if_object()) on_row(*o);
    }
  }
}

// One entry for each row of the table list that could be read. Slots stay in list order and are
// filled by position, so none may be removed before the final pass.
struct TableSlot {
  RawTableInfo info;
  bool dropped = false;  // its column query failed
};

Result<std::vector<RawTableInfo>> readSqlSchemaImpl(const SqlCatalogue& cat, const DataSource& ds, int max_tables,
                                                    int sample_rows) {
  const std::string schema = cat.Schema(ds);
  auto driver = GetDriver(ds);
  if (!driver.ok()) return Wrapf(driver.error(), "erro ao conectar: {}", driver.error().Text());
  // Declared before the runner, so it is destroyed after it; the runner's reference to the pool
  // would otherwise dangle.
  DriverPtr keep = *driver;  // the pool lives as long as the driver
  // The cast gives null for a driver not built on BaseSQLDriver. The type check then stops one
  // kind's catalogue SQL from being sent to another kind of server.
  auto* base = dynamic_cast<BaseSQLDriver*>(keep.get());
  if (!base || base->Type() != cat.DriverType())
    return Error::Make(Errc::kInvalidInput, fmt::format("driver inválido para {}", cat.Label()));
  Runner run(base->DB(), cat);

  auto listed = run.Catalogue(CatalogueQuery{cat.TablesQuery(schema, max_tables), {}});
  if (!listed.ok()) return Wrapf(listed.error(), "erro ao buscar tabelas: {}", listed.error().Text());

  std::vector<TableSlot> slots;
  slots.reserve(listed->size());
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;  // a name may come twice
  std::vector<std::string> names;                                     // each name once
  for (const bj::value& r : *listed) {
    const bj::object* row = r.if_object();
    if (!row) continue;
    auto name = textOf(*row, cat.TableNameKey());
    // A failed name passes its error on, so the count is not read. A NULL count becomes 0, since
    // the figure is only informative.
    auto count = name.ok() ? intOf(*row, cat.RowCountKey(), 0) : Result<std::int64_t>(name.error());
    if (!name.ok() || !count.ok()) {
      LOGF("⚠️  Error reading table: {}", name.ok() ? count.error() : name.error());
      continue;
    }
    TableSlot slot;
    slot.info.TableName = *name;
    slot.info.RowCount = std::max<std::int64_t>(0, *count);
    // Listed names a, b, a give positions a: {0, 2} and b: {1}, while names holds a and b once.
    // Without this, the detail queries would ask for a twice and its columns could be added twice.
    auto& at = by_name[*name];
    if (at.empty()) names.push_back(*name);
    at.push_back(slots.size());
    slots.push_back(std::move(slot));
  }
  listed = Rows{};  // the table list is done with

  auto each = [&](const std::string& table, const auto& fn) {
    auto it = by_name.find(table);
    if (it == by_name.end()) return;  // a row of a table not asked for (names folded by case)
    for (std::size_t i : it->second) fn(slots[i]);
  };

  runDetails(
      run, [&](std::span<const std::string> batch) { return cat.ColumnsQuery(schema, batch); }, names,
      [&](const bj::object& row) {
        // The first unreadable cell decides the error. Variables declared in an if condition stay
        // in scope in the later else branches, which lets the last branch use all four values.
        auto table = textOf(row, "table_name");
        RawColumnInfo c;
        Result<void> bad = Ok();
        if (!table.ok()) {
          bad = table.error();
        } else if (auto n = textOf(row, "column_name"); !n.ok()) {
          bad = n.error();
        } else if (auto t = textOf(row, "data_type"); !t.ok()) {
          // A NULL size is an error here, with no default, so the column queries have to supply a
          // number themselves.
          bad = t.error();
        } else if (auto s = intOf(row, "size", std::nullopt); !s.ok()) {
          bad = s.error();
        } else if (auto nl = flagOf(row, "is_nullable"); !nl.ok()) {
          bad = nl.error();
        } else {
          c = RawColumnInfo{*n, *t, *s, *nl};
        }
        if (!bad.ok()) {
          LOGF("⚠️  Error reading column: {}", bad.error());
          // Only this column is skipped; the table keeps the others.
          return;
        }
        each(*table, [&](TableSlot& slot) { slot.info.Columns.push_back(c); });
      },
      [&](const std::string& table, const Error& e) {
        LOGF("⚠️  Error fetching columns of {}: {}", table, e);
        // Without a column answer the table is left out of the result, whereas a failed index
        // query leaves it in.
        each(table, [](TableSlot& slot) { slot.dropped = true; });
      });

  if (cat.ListsIndexes()) {
    // Rows come ordered by index name and position: the first row of a name makes the index,
    // the next ones add their column.
    runDetails(
        run, [&](std::span<const std::string> batch) { return cat.IndexesQuery(schema, batch); }, names,
        [&](const bj::object& row) {
          // Each step runs only if the one before succeeded and otherwise carries its error along,
          // so testing the last result covers all five cells.
          auto table = textOf(row, "table_name");
          auto index = table.ok() ? textOf(row, "index_name") : table;
          auto column = index.ok() ? textOf(row, "column_name") : index;
          auto non_unique = column.ok() ? intOf(row, "non_unique", std::nullopt) : Result<std::int64_t>(column.error());
          auto type = non_unique.ok() ? textOf(row, "index_type") : Result<std::string>(non_unique.error());
          if (!type.ok()) {
            LOGF("⚠️  Error reading index: {}", type.error());
            return;
          }
          each(*table, [&](TableSlot& slot) {
            auto& list = slot.info.Indexes;
            auto it = std::find_if(list.begin(), list.end(), [&](const RawIndexInfo& i) { return i.Name == *index; });
            // An index on (a, b) arrives as two rows: the first creates the entry with {a}, the
            // second appends b. The column order is therefore that of the query's ORDER BY.
            if (it != list.end()) {
              it->Columns.push_back(*column);
              return;
            }
            // A non_unique of 0 means a unique index, hence the comparison. PRIMARY is the fixed
            // name MySQL gives the index of a primary key.
            list.push_back(RawIndexInfo{*index, {*column}, *non_unique == 0, *index == "PRIMARY", *type});
          });
        },
        [&](const std::string& table, const Error& e) {
          LOGF("⚠️  Error fetching indexes of {}: {}", table, e);
          // Indexes are optional detail: the table stays, with an empty list.
          each(table, [](TableSlot& slot) { slot.info.Indexes.clear(); });
        });
  }

  std::vector<RawTableInfo> out;
  out.reserve(slots.size());
  for (TableSlot& slot : slots) {
    if (slot.dropped) continue;
    RawTableInfo& t = slot.info;
    // With no columns the select list would be empty and the statement invalid, so no sample is
    // requested.
    if (!t.Columns.empty()) {
      std::string columns;
      for (const RawColumnInfo& c : t.Columns) {
        if (!columns.empty()) columns += ", ";
        columns += cat.QuoteIdent(c.Name);
      }
      // A failed sample is logged and the table is still returned, without sample rows.
      auto rows = run.Samples(cat.SampleQuery(schema, t.TableName, columns, sample_rows));
      if (!rows.ok())
        LOGF("⚠️  Error fetching sample data from {}: {}", t.TableName, rows.error());
      else
        t.SampleRows = scanRowsToMap(std::move(*rows));
    }
    // Logged before the move below, which may leave the name and columns empty.
    LOGF("✅ Tabela {} lida ({} colunas, ~{} registros)", t.TableName, t.Columns.size(), t.RowCount);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// The reader calls this only when ListsIndexes() is true, so a catalogue that returns true there
// must override it; an empty statement would be sent otherwise.
CatalogueQuery SqlCatalogue::IndexesQuery(const std::string&, std::span<const std::string>) const { return {}; }

Result<std::vector<RawTableInfo>> readSqlSchema(const SqlCatalogue& cat, const DataSource& ds, int max_tables,
                                                int sample_rows) {
  try {
    // If an exception escapes, unwinding destroys the runner and so gives its connection back to
    // the pool before the error is built.
    return readSqlSchemaImpl(cat, ds, max_tables, sample_rows);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao ler schema {}: {}", cat.Label(), e.what()));
  }
}

Result<std::string> CatalogueText(const bj::object& row, std::string_view key) { return textOf(row, key); }
Result<std::int64_t> CatalogueInt(const bj::object& row, std::string_view key, std::optional<std::int64_t> if_null) {
  return intOf(row, key, if_null);
}
Result<bool> CatalogueFlag(const bj::object& row, std::string_view key) { return flagOf(row, key); }

// A running total over all readings in the process, so a caller measuring one reading needs the
// difference of two calls.
std::uint64_t SchemaStatementsSent() { return statements_sent.load(std::memory_order_relaxed); }

// Only the closing character is doubled, as it alone could end the name early: with brackets, a]b
// becomes [a]]b], while an inner [ stays single.
std::string QuoteDoubling(std::string_view name, char open, char close) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(open);
  for (char c : name) {
    out.push_back(c);
    if (c == close) out.push_back(c);
  }
  out.push_back(close);
  return out;
}

// Returns only the inner text; the caller's SQL supplies the surrounding quotes. it's becomes
// it''s, and a\b becomes a\\b only when backslash_escapes is set.
std::string LiteralText(std::string_view name, bool backslash_escapes) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    out.push_back(c);
    if (c == '\'' || (backslash_escapes && c == '\\')) out.push_back(c);
  }
  return out;
}

// The schema is argument 1 and the tables follow from 2, which is why the catalogues that use this
// call Placeholders with first = 2.
Args SchemaAndNames(const std::string& schema, std::span<const std::string> tables) {
  Args args;
  args.reserve(tables.size() + 1);
  args.emplace_back(schema);
  for (const std::string& t : tables) args.emplace_back(t);
  return args;
}

// For postgres, first 2 and count 3 give "$2, $3, $4". A count of 0 gives empty text and so an
// invalid "IN ()"; runDetails avoids that by never building an empty batch.
std::string Placeholders(std::string_view kind, int first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += getPlaceholder(kind, first + static_cast<int>(i));
  }
  return out;
}

}  // namespace connector::datasources::detail
