/*
 * Assembles one SELECT from left to right: column list, table, WHERE conditions, ordering, then
 * the page. Each "?" goes into the text in the same order as its value goes into the parameter
 * list, first the filters, then the soft-delete value, then the page numbers, so moving a clause
 * means moving its parameters too. The identifier check comes before quoting, because the quoting
 * step adds delimiters without looking inside the name. The data source kind is lower-cased once
 * and then decides both the quoting and the paging form.
 */
#include "connector/dictionary/generic_query_builder.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "connector/support/gofmt.hpp"

namespace connector::dictionary {
namespace {

namespace bj = boost::json;

// Compared with the whole lower-cased name, not searched for inside it: "Update" is refused while
// "updated_at" passes. Entries must stay in lower case to match.
constexpr std::array<std::string_view, 7> kReservedWords = {"drop",   "delete", "truncate", "alter",
                                                            "create", "insert", "update"};

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Expects a kind already in lower case, as buildGenericQuery passes it.
bool isSqlServer(const std::string& kind) { return kind == "sqlserver" || kind == "mssql"; }

// a + b without passing the int64 range (both are at least 0).
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  // The test subtracts instead of adding because signed overflow is undefined behaviour; with b at
  // least 0 the subtraction itself cannot overflow.
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// One condition of a filter entry; its parameters are appended to `params`.
std::string filterCondition(const std::string& column, const bj::value& value, datasources::Args& params) {
  // NULL needs its own form, since "= NULL" is never true in SQL. No parameter is added, matching
  // the absence of a "?".
  if (value.is_null()) return column + " IS NULL";
  // Only a percent sign selects LIKE: "Jo%" becomes a pattern match, while "a_b" is compared with
  // "=".
  if (value.is_string() && value.get_string().find('%') != bj::string::npos) {
    params.push_back(value);
    return column + " LIKE ?";
  }
  if (value.is_array()) {
    const bj::array& list = value.get_array();
    // "IN ()" is refused by every database: an empty list matches no row.
    if (list.empty()) return "1 = 0";
    std::string marks;
    // One mark and one parameter per element keep the two in step: [3, 5] gives "IN (?,?)" with 3
    // and 5 appended.
    for (const bj::value& element : list) {
      if (!marks.empty()) marks.push_back(',');
      marks.push_back('?');
      params.push_back(element);
    }
    return fmt::format("{} IN ({})", column, marks);
  }
  params.push_back(value);
  return column + " = ?";
}

}  // namespace

bool isValidIdentifier(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() >= '0' && name.front() <= '9') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  const std::string lower = lowerAscii(name);
  for (std::string_view word : kReservedWords) {
    if (lower == word) return false;
  }
  return true;
}

std::string escapeIdentifier(std::string_view kind, std::string_view identifier) {
  const std::string k = lowerAscii(kind);
  if (k == "mysql") return fmt::format("`{}`", identifier);
  if (k == "postgres") return fmt::format("\"{}\"", identifier);
  if (k == "sqlserver") return fmt::format("[{}]", identifier);
  return std::string(identifier);
}

// For a mysql source without a soft-delete rule, table orders, field id, filter status = "open",
// limit 10 and offset 20 give SELECT `id` FROM `orders` WHERE `status` = ? LIMIT ? OFFSET ?, with
// parameters "open", 10, 20.
Result<GenericQuery> buildGenericQuery(const core::DataSource& ds, const GenericQueryRequest& req,
                                       const std::optional<core::SoftDeleteConfig>& soft_delete) {
  if (!isValidIdentifier(req.Table)) return Error::Make("Invalid table name", Errc::kInvalidInput);
  const std::string kind = lowerAscii(ds.Type);
  GenericQuery out;
  std::string& sql = out.statement;

  sql = "SELECT ";
  if (req.Fields.empty()) {
    sql += "*";
  } else {
    std::string list;
    for (const std::string& field : req.Fields) {
      if (!isValidIdentifier(field)) continue;
      if (!list.empty()) list += ", ";
      list += escapeIdentifier(kind, field);
    }
    // Falling back to "*" here would return columns the caller did not ask for, so an error is
    // returned instead.
    if (list.empty()) {
      return Error::Make("none of the requested fields is a valid column name", Errc::kInvalidInput);
    }
    sql += list;
  }
  sql += " FROM ";
  sql += escapeIdentifier(kind, req.Table);

  std::vector<std::string> conditions;
  for (const auto& entry : req.Filters) {
    if (!isValidIdentifier(entry.key())) continue;
    conditions.push_back(filterCondition(escapeIdentifier(kind, entry.key()), entry.value(), out.params));
  }
  if (soft_delete && soft_delete->Enabled && !soft_delete->ColumnName.empty()) {
    if (!isValidIdentifier(soft_delete->ColumnName)) {
      return Error::Make(fmt::format("soft-delete column {} of the data dictionary is not a valid column name",
                                     gofmt::Quote(soft_delete->ColumnName)),
                         Errc::kInvalidInput);
    }
    const std::string column = escapeIdentifier(kind, soft_delete->ColumnName);
    const std::string deleted = upperAscii(soft_delete->DeletedValue);
    // The rule describes deleted rows, so the condition is its opposite: a deleted value of "null"
    // keeps rows where the column IS NOT NULL. Upper-casing serves only this comparison; an
    // ordinary value is bound with its original case.
    if (deleted == "NULL") {
      conditions.push_back(column + " IS NOT NULL");
    } else if (deleted == "NOT NULL") {
      conditions.push_back(column + " IS NULL");
    } else {
      conditions.push_back(column + " != ?");
      out.params.emplace_back(soft_delete->DeletedValue);
    }
  }
  if (!conditions.empty()) {
    sql += " WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      if (i) sql += " AND ";
      sql += conditions[i];
    }
  }

  const bool ordered = !req.OrderBy.empty() && isValidIdentifier(req.OrderBy);
  if (ordered) sql += " ORDER BY " + escapeIdentifier(kind, req.OrderBy);

  // Without a positive limit the offset is ignored as well.
  if (req.Limit > 0) {
    const std::int64_t offset = req.Offset > 0 ? req.Offset : 0;
    if (kind == "firebird") {
      // ROWS takes first and last row numbers, counted from 1 and inclusive: offset 20 with limit
      // 10 gives "ROWS 21 TO 30". Saturation keeps a huge offset or limit from wrapping to a
      // negative number.
      sql += fmt::format(" ROWS {} TO {}", saturatingAdd(offset, 1), saturatingAdd(offset, req.Limit));
    } else if (isSqlServer(kind)) {
      // SQL Server pages with OFFSET ... FETCH, which needs an ORDER BY.
      if (!ordered) sql += " ORDER BY (SELECT NULL)";
      sql += " OFFSET ? ROWS FETCH NEXT ? ROWS ONLY";
      // Offset precedes limit here, the reverse of the LIMIT form below, because parameters follow
      // the order of the marks.
      out.params.emplace_back(offset);
      out.params.emplace_back(req.Limit);
    } else {
      sql += " LIMIT ?";
      out.params.emplace_back(req.Limit);
      if (offset >= 1) {
        sql += " OFFSET ?";
        out.params.emplace_back(offset);
      }
    }
  }
  return out;
}

}  // namespace connector::dictionary
