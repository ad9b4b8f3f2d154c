// Rows as JSON objects: key order, repeated column names, and the text conversions the drivers share.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include <boost/json.hpp>

#include "connector/datasources/rows.hpp"
#include "connector/support/json.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources {
namespace {

namespace bj = boost::json;

TEST(RowsBuilder, SortsKeysAndLetsTheLaterOfTwoSameNamedColumnsWin) {
  testing::LogCapture logs;
  RowsBuilder b({"zeta", "id", "alpha", "id"});
  SetText(b.Cell(0), "z");
  b.Cell(1).emplace_int64() = 1;
  b.Cell(2).emplace_null();
  b.Cell(3).emplace_int64() = 2;
  b.EndRow();
  SetText(b.Cell(0), "z2");
  b.Cell(1).emplace_int64() = 7;  // a repeated name's earlier column is dropped
  b.EndRow();  // unset cells are null
  Rows rows = b.Finish();
  ASSERT_EQ(rows.size(), 2u);
  auto text = json::Write(rows, json::WriteOptions{.sort_keys = false});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"([{"alpha":null,"id":2,"zeta":"z"},{"alpha":null,"id":null,"zeta":"z2"}])");
  EXPECT_TRUE(logs.Contains("🔍 rowsToMaps: Colunas = [zeta id alpha id]"));
  EXPECT_TRUE(logs.Contains("🔍 rowsToMaps: Total = 2 linhas"));
}

TEST(RowsBuilder, RowsOutliveTheBuilderAndHoldLargeValues) {
  const std::string big(3u << 20, 'x');  // larger than the arena's chunks
  std::optional<Rows> kept;
  {
    RowsBuilder b({"n", "text"});
    b.Reserve(20'000);
    for (int i = 0; i < 20'000; ++i) {
      b.Cell(0).emplace_int64() = i;
      SetText(b.Cell(1), i == 7 ? big : std::string("row ") + std::to_string(i));
      b.EndRow();
    }
    kept.emplace(b.Finish());  // moved: still in the builder's arena
  }
  Rows& rows = *kept;
  EXPECT_NE(rows.storage().get(), bj::storage_ptr().get());
  ASSERT_EQ(rows.size(), 20'000u);
  EXPECT_EQ(rows[7].as_object().at("text").as_string().size(), big.size());
  EXPECT_EQ(rows[19'999].as_object().at("text"), bj::value("row 19999"));
  Rows copy = rows;  // a copy into ordinary memory is independent of the arena
  kept.reset();
  EXPECT_EQ(copy[19'999].as_object().at("n"), bj::value(19'999));
}

TEST(RowsBuilder, StopsAtTheCap) {
  RowsBuilder b({"n"}, 2);
  for (int i = 0; i < 3 && !b.Full(); ++i) {
    b.Cell(0).emplace_int64() = i;
    b.EndRow();
  }
  EXPECT_TRUE(b.Full());
  EXPECT_EQ(b.Finish().size(), 2u);
}

TEST(RowsBuilder, EmptyResultIsAnEmptyList) {
  Rows rows = RowsBuilder({"a"}).Finish();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(bj::serialize(rows), "[]");
}

TEST(DateTimeTextToRFC3339, ReadsTheDatabasesForms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"2024-03-05", "2024-03-05T00:00:00Z"},
      {"2024-03-05 13:04:05", "2024-03-05T13:04:05Z"},
      {"2024-03-05 13:04:05.123456", "2024-03-05T13:04:05Z"},
      {"2024-03-05T13:04:05.9999999", "2024-03-05T13:04:05Z"},
      {"2024-03-05 13:04:05+00", "2024-03-05T13:04:05Z"},
      {"2024-03-05 13:04:05-03", "2024-03-05T13:04:05-03:00"},
      {"2024-03-05 13:04:05.5+05:30", "2024-03-05T13:04:05+05:30"},
      {"2024-03-05 13:04:05.1234567 +02:00", "2024-03-05T13:04:05+02:00"},
      {"1900-01-01 00:00:00+00:53:28", "1900-01-01T00:00:00+00:53"},
      {"13:04:05", "0000-01-01T13:04:05Z"},
      {"13:04:05.25-02", "0000-01-01T13:04:05-02:00"},
      {"0044-03-15 12:00:00 BC", "-0043-03-15T12:00:00Z"},
      {"12345-01-01 00:00:00", "12345-01-01T00:00:00Z"},
      {"infinity", "infinity"},
      {"-infinity", "-infinity"},
      {"not a date", "not a date"},
      {"2024-13-01", "2024-13-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DateTimeTextToRFC3339(c.in), c.want);
  }
}

TEST(DecimalTextToJson, NearestDoubleOrText) {
  EXPECT_EQ(DecimalTextToJson("12.50"), bj::value(12.5));
  EXPECT_EQ(DecimalTextToJson("-0.1"), bj::value(-0.1));
  EXPECT_EQ(DecimalTextToJson("123456789012345678901234567890"), bj::value(1.2345678901234568e29));
  EXPECT_EQ(DecimalTextToJson("1e400"), bj::value("+Inf"));
  EXPECT_EQ(DecimalTextToJson("NaN"), bj::value("NaN"));
  EXPECT_EQ(DecimalTextToJson("Infinity"), bj::value("+Inf"));
  EXPECT_EQ(DecimalTextToJson("-Infinity"), bj::value("-Inf"));
  EXPECT_EQ(DecimalTextToJson("abc"), bj::value("abc"));
}

TEST(IntegerTextToJson, KeepsTheWidestExactForm) {
  EXPECT_EQ(IntegerTextToJson("-9223372036854775808"), bj::value(std::int64_t{INT64_MIN}));
  EXPECT_EQ(IntegerTextToJson("18446744073709551615"), bj::value(std::uint64_t{UINT64_MAX}));
  EXPECT_EQ(IntegerTextToJson("42"), bj::value(42));
}

TEST(FloatParamText, FixedNotationShortestDigits) {
  EXPECT_EQ(FloatParamText(10.0), "10");
  EXPECT_EQ(FloatParamText(2.5), "2.5");
  EXPECT_EQ(FloatParamText(1e21), "1000000000000000000000");
  EXPECT_EQ(FloatParamText(1e-7), "0.0000001");
  EXPECT_EQ(FloatParamText(-0.1), "-0.1");
}

TEST(JsonSafeDouble, NonFiniteBecomesText) {
  EXPECT_EQ(JsonSafeDouble(1.5), bj::value(1.5));
  EXPECT_EQ(JsonSafeDouble(std::nan("")), bj::value("NaN"));
  EXPECT_EQ(JsonSafeDouble(-HUGE_VAL), bj::value("-Inf"));
}

}  // namespace
}  // namespace connector::datasources
