// The four demonstration functions: always registered, never announced to the backend.
#include <chrono>
#include <ctime>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/core/function_registry.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/log.hpp"

namespace connector::core {
namespace {

namespace bj = boost::json;

// Local time in RFC 3339 form, taken anew on each call, so the timestamp moves while the sample
// data stays fixed.
std::string nowStamp() { return gofmt::RFC3339Local(std::chrono::system_clock::now()); }

// Ignores its arguments and returns fixed sample rows. The total is written by hand, so adding a
// product means changing the 2 as well.
Result<bj::object> getOutOfStockProducts(const bj::object&) {
  return bj::object{
      {"produtos", bj::array{bj::object{{"id", "prod-001"}, {"nome", "Dipirona 500mg"}, {"estoque", 0}},
                             bj::object{{"id", "prod-002"}, {"nome", "Amoxilina 875mg"}, {"estoque", 0}}}},
      {"total", 2},
      {"timestamp", nowStamp()}};
}

Result<bj::object> getTopSellingProducts(const bj::object&) {
  return bj::object{
      {"produtos", bj::array{bj::object{{"id", "prod-010"}, {"nome", "Ibuprofeno 600mg"}, {"vendas", 245}}}},
      {"timestamp", nowStamp()}};
}

Result<bj::object> getDailySales(const bj::object&) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm, where localtime would share one buffer between handlers
  // running at the same time. tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 0 prints
  // as 01.
  localtime_r(&now, &tm);
  return bj::object{{"data", fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday)},
                    {"total_vendas", "R$ 8.547,32"},
                    {"timestamp", nowStamp()}};
}

Result<bj::object> getOverdueCustomers(const bj::object&) {
  return bj::object{{"clientes", bj::array{bj::object{{"nome", "Cliente A"}, {"valor", "R$ 1.000"}}}},
                    {"timestamp", nowStamp()}};
}

}  // namespace

// Registers with the default lane, writer and owner, so these run in the link's common pool.
// Calling it again replaces the four entries without raising the count, which covers the whole
// registry and can exceed four.
void registerFunctions() {
  registrarFuncao("get_out_of_stock_products", getOutOfStockProducts);
  registrarFuncao("get_top_selling_products", getTopSellingProducts);
  registrarFuncao("get_daily_sales", getDailySales);
  registrarFuncao("get_overdue_customers", getOverdueCustomers);
  log::Logf("✅ {} functions registered", contarFuncoes());
}

}  // namespace connector::core
