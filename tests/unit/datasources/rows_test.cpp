// Rows as JSON objects: key order, repeated column names, and the text conversions the drivers share.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fstream>

#include <boost/json.hpp>

#include "connector/datasources/rows.hpp"
#include "connector/support/json.hpp"
#include "connector/support/limits.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources {
namespace {

namespace bj = boost::json;

// Four columns give three keys. In the first row "id" takes 2 from cell 3, not the 1 in cell 1. In
// the second row cell 3 stays unset, so "id" is null although cell 1 was given 7: the later column
// wins even when it has no value.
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
  // The writer's own sorting is switched off, so the alphabetical order in the expected text can
  // come only from the builder.
  auto text = json::Write(rows, json::WriteOptions{.sort_keys = false});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"([{"alpha":null,"id":2,"zeta":"z"},{"alpha":null,"id":null,"zeta":"z2"}])");
  // The log lists the columns as the query gave them, unsorted and with the repeated name.
  EXPECT_TRUE(logs.Contains("🔍 rowsToMaps: Colunas = [zeta id alpha id]"));
  EXPECT_TRUE(logs.Contains("🔍 rowsToMaps: Total = 2 linhas"));
}

TEST(RowsBuilder, RowsOutliveTheBuilderAndHoldLargeValues) {
  // 3 MiB in a single cell, placed in row 7 among short ones, so that both large and ordinary
  // allocations have to survive the builder.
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
  // A storage other than the default one shows that Finish handed over the arena's rows instead of
  // copying them out.
  EXPECT_NE(rows.storage().get(), bj::storage_ptr().get());
  ASSERT_EQ(rows.size(), 20'000u);
  EXPECT_EQ(rows[7].as_object().at("text").as_string().size(), big.size());
  EXPECT_EQ(rows[19'999].as_object().at("text"), bj::value("row 19999"));
  Rows copy = rows;  // a copy into ordinary memory is independent of the arena
  // The original is destroyed before the copy is read, so a copy that still pointed into the arena
  // would be caught here.
  kept.reset();
  EXPECT_EQ(copy[19'999].as_object().at("n"), bj::value(19'999));
}

// The second argument limits the number of rows. Full turns true after the second EndRow, so the
// loop ends with i at 2 and never builds a third row. The other tests pass 0, which sets no such
// limit.
TEST(RowsBuilder, StopsAtTheCap) {
  RowsBuilder b({"n"}, 2);
  for (int i = 0; i < 3 && !b.Full(); ++i) {
    b.Cell(0).emplace_int64() = i;
    b.EndRow();
  }
  EXPECT_TRUE(b.Full());
  EXPECT_EQ(b.Finish().size(), 2u);
}

// The size cap is exact: rows whose JSON text takes exactly the cap pass, one byte less stops them.
TEST(RowsBuilder, StopsAResultWhoseJsonPassesTheCap) {
  // Each case makes the JSON text differ from the raw cell sizes in its own way: escapes that
  // lengthen a text, numbers whose length varies, and cells left unset that are written as null. A
  // size count that only added up raw bytes would miss the exact cap.
  struct Case {
    std::string name;
    std::function<void(RowsBuilder&, int)> fill;  // sets the cells of row i
  };
  const Case cases[] = {
      {"PlainTexts", [](RowsBuilder& b, int i) { SetText(b.Cell(0), "row " + std::to_string(i)); }},
      {"EscapedTexts", [](RowsBuilder& b, int i) { SetText(b.Cell(0), std::string(static_cast<std::size_t>(i % 7), '<') + "\n\"é"); }},
      {"Numbers", [](RowsBuilder& b, int i) {
         b.Cell(0).emplace_double() = i / 7.0;
         b.Cell(1).emplace_int64() = -i * 1000003LL;
       }},
      {"Mixed", [](RowsBuilder& b, int i) {
         // Rows 0, 3, 6 and so on leave this cell unset, so their null has to be counted too.
         if (i % 3) SetText(b.Cell(0), "x");
         b.Cell(1).emplace_bool() = i % 2 == 0;
       }},
  };
  constexpr int kRows = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Measured first by writing the whole result once; the caps below are then set relative to
    // this real size.
    std::size_t exact = 0;
    {
      // The second column's name holds quotes, so the escaped form of the key must be counted in
      // each row.
      RowsBuilder all({"a", "b \"quoted\""});
      for (int i = 0; i < kRows; ++i) {
        c.fill(all, i);
        all.EndRow();
      }
      auto text = connector::json::Write(bj::value(all.Finish()));
      ASSERT_TRUE(text.ok());
      exact = text->size();
    }
    for (bool as_text : {false, true}) {
      for (std::size_t cap : {exact, exact - 1, exact / 2}) {
        SCOPED_TRACE(std::string(as_text ? "as text, cap " : "as values, cap ") + std::to_string(cap));
        // The cap is static and applies to builders in general, which is why it is set before each
        // builder is made and put back after the loop.
        RowsBuilder::SetMaxJsonBytesForTests(cap);
        std::string text;
        RowsJson sink;
        sink.out = &text;
        RowsBuilder b({"a", "b \"quoted\""}, 0, true, as_text ? &sink : nullptr);
        // Counts the rows finished before the builder reported itself full, which tells a stop at
        // the last row from a stop midway.
        int built = 0;
        for (; built < kRows && !b.Full(); ++built) {
          c.fill(b, built);
          b.EndRow();
        }
        // TakeRows is used instead of Finish because it can return an error when the result passed
        // the cap.
        auto rows = b.TakeRows();
        if (cap == exact) {
          ASSERT_TRUE(rows.ok()) << rows.error().Text();
          // With a sink the rows go out as text, so their number is read from the sink rather than
          // from the returned list.
          EXPECT_EQ(as_text ? sink.count : rows->size(), static_cast<std::size_t>(kRows));
          if (as_text) EXPECT_EQ(text.size(), exact);
        } else {
          ASSERT_FALSE(rows.ok());
          EXPECT_TRUE(b.TooLarge());
          if (cap == exact - 1) EXPECT_EQ(built, kRows);  // the last row is the one that passes
          else EXPECT_LT(built, kRows);                    // stopped mid-result
          EXPECT_LE(text.size(), cap + 4096);              // nothing much is written past the cap
          EXPECT_TRUE(rows.error().Text().starts_with("resultado grande demais: ")) << rows.error().Text();
          // A sink whose result was stopped is not marked as written, so its partial text can be
          // told from a complete one.
          EXPECT_FALSE(sink.written);
        }
      }
    }
  }
  // Zero brings back the built-in cap, which the next test relies on.
  RowsBuilder::SetMaxJsonBytesForTests(0);
}

// At the agent's own cap (64 MiB for the whole result) a builder stops as soon as the rows pass
// it, so a caller asking for more rows never holds much more than the cap.
TEST(RowsBuilder, TheDefaultCapStopsNearSixtyFourMiB) {
  RowsBuilder::SetMaxJsonBytesForTests(0);
  RowsBuilder b({"text"});
  const std::string kilobyte(1000, 'x');
  std::size_t rows = 0;
  // The bound of 200,000 rows is about three times what fits, so it only ends the loop if the cap
  // fails to.
  for (; rows < 200'000 && !b.Full(); ++rows) {
    SetText(b.Cell(0), kilobyte);
    b.EndRow();
  }
  ASSERT_TRUE(b.TooLarge());
  // The 12 bytes are 9 for {"text":" and 3 for the closing quote, brace and comma. A row thus
  // takes 1012 bytes, and 64 MiB (67,108,864) is passed at about row 66,314.
  const std::size_t row_bytes = kilobyte.size() + 12;  // {"text":"..."},
  // The lower bound lets the builder stop a few rows early, the upper one allows at most the
  // single row that crosses the cap.
  EXPECT_GE(rows * row_bytes, kMaxResultJsonBytes - 8192);
  EXPECT_LE(rows * row_bytes, kMaxResultJsonBytes + row_bytes);
  auto taken = b.TakeRows();
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().Text().find("64 MiB"), std::string::npos) << taken.error().Text();
}

// No row is ever ended here; the result must still be a list and not null.
TEST(RowsBuilder, EmptyResultIsAnEmptyList) {
  Rows rows = RowsBuilder({"a"}).Finish();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(bj::serialize(rows), "[]");
}

// ---- Rows written as text while they are built ------------------------------------------------

using Fill = std::function<void(RowsBuilder&, int)>;  // sets the cells of row i

// The rows' JSON text both ways: built as values and written by json::Append, and written by the
// builder while it builds them (after a prefix the caller had in its buffer).
struct BothWays {
  Result<std::string> values = std::string();
  std::vector<std::string> first_row_keys;  // of the rows built as values
  std::string text;  // the builder's, prefix removed
  RowsJson sink;
};

// The fill function runs twice for each row, once per builder, so it must depend on the row number
// alone or the two texts could not match. The returned sink still points at this function's local
// buffer through its out field; callers read only its other fields.
BothWays BuildBothWays(const std::vector<std::string>& columns, int rows, const Fill& fill) {
  BothWays out;
  {
    RowsBuilder b(columns, 0, false);
    for (int i = 0; i < rows; ++i) {
      fill(b, i);
      b.EndRow();
    }
    Rows built = b.Finish();
    // Calling front on an empty array is undefined, and the case without rows comes through here.
    if (!built.empty())
      for (const auto& kv : built.front().as_object()) out.first_row_keys.emplace_back(kv.key());
    std::string text;
    auto w = connector::json::Append(text, built);
    // A failed write keeps its error in place of the text, so a test can compare it with the one
    // the sink reports.
    out.values = w.ok() ? Result<std::string>(std::move(text)) : Result<std::string>(w.error());
  }
  std::string buffer = "PREFIX";
  out.sink.out = &buffer;
  RowsBuilder b(columns, 0, false, &out.sink);
  for (int i = 0; i < rows; ++i) {
    fill(b, i);
    b.EndRow();
  }
  // Finish is still needed with a sink, as it completes the text, but the list it returns is empty
  // because the rows are already in the buffer.
  EXPECT_TRUE(b.Finish().empty());
  EXPECT_TRUE(buffer.starts_with("PREFIX"));
  // Cuts off the six characters of PREFIX, after the check above that the builder left them alone.
  out.text = buffer.substr(6);
  return out;
}

TEST(RowsBuilder, RowsWrittenAsTextMatchTheValuesWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> columns;
    int rows;
    Fill fill;
  };
  // 40 KiB, used in a few rows among thousands of short ones.
  const std::string long_text(40u << 10, 'L');  // larger than a row's scratch memory
  const Case cases[] = {
      {"RepeatedNamesTheLaterWins", {"zeta", "id", "alpha", "id"}, 3,
       [](RowsBuilder& b, int i) {
         if (i == 1) return;  // unset cells are null
         SetText(b.Cell(0), "z" + std::to_string(i));
         b.Cell(1).emplace_int64() = 100 + i;  // dropped: a later column has the name
         b.Cell(3).emplace_int64() = i;
       }},
      {"ValueKinds",
       {"i", "u", "d", "whole", "big", "tiny", "negzero", "nan", "inf", "dec", "dt", "b", "n", "list", "map"}, 2,
       [](RowsBuilder& b, int i) {
         // The integers sit at the edges: the smallest signed value, then -1. The unsigned cell
         // below takes the largest 64-bit value and the one before it, both beyond what a signed
         // integer can hold.
         b.Cell(0).emplace_int64() = i == 0 ? std::numeric_limits<std::int64_t>::min() : -1;
         b.Cell(1).emplace_uint64() = std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(i);
         SetDouble(b.Cell(2), i == 0 ? 0.1 : 123.456);
         SetDouble(b.Cell(3), 3.0);
         // These two values stand on either side of the point where Go's JSON switches to exponent
         // notation, at 1e21. The next cell does the same at the small end, where numbers below
         // 1e-6 get an exponent.
         SetDouble(b.Cell(4), i == 0 ? 1e21 : 9.999999999999999e20);
         SetDouble(b.Cell(5), i == 0 ? 1e-7 : 1e-6);
         SetDouble(b.Cell(6), -0.0);
         // SetDouble turns non-finite numbers into something JSON can hold, so this case must
         // succeed. Storing NaN with emplace_double makes the writing fail, as a later test shows.
         SetDouble(b.Cell(7), std::nan(""));
         SetDouble(b.Cell(8), i == 0 ? HUGE_VAL : -HUGE_VAL);
         // The second row's text is no number at all and must still produce a value that can be
         // written.
         SetDecimalText(b.Cell(9), i == 0 ? "1234.50" : "not a number");
         // The last argument asks to keep fractions of a second: off in the first row, on in the
         // second, so both forms are compared.
         SetDateTimeText(b.Cell(10), "2024-03-05 13:04:05.5+05:30", i == 1);
         b.Cell(11).emplace_bool() = i == 0;
         // The nested keys are given out of order on purpose: whatever order one route writes them
         // in, the other must match it. Cell 12, just skipped, stays null.
         b.Cell(13).emplace_array() = bj::array{1, "x", nullptr, bj::object{{"k2", 2.5}, {"k1", "v"}}};
         b.Cell(14).emplace_object() = bj::object{{"b", 1}, {"a", bj::array{}}, {"c", bj::object{}}};
       }},
      {"EscapesInKeysAndValues",
       {"<k>", "q\"uote", "line\u2028sep", "São", "\x01ctl", "bad\xff", "back\\slash", "&"}, 2,
       [](RowsBuilder& b, int i) {
         SetText(b.Cell(0), "<script>&</script>");
         SetText(b.Cell(1), "say \"hi\"\n\ttab\r");
         SetText(b.Cell(2), "a\u2028b\u2029c");
         SetText(b.Cell(3), "São Paulo ✓ 𝄞");
         // The length is passed explicitly because the text starts with a zero byte; without it
         // the string would end up empty.
         SetText(b.Cell(4), std::string("\x00\x1f\x7f", 3));
         // The second text is the first two bytes of a three-byte character, so it is cut short
         // rather than made of impossible bytes like the first.
         SetText(b.Cell(5), i == 0 ? "\xff\xfe" : "\xe2\x82");  // invalid UTF-8
         SetText(b.Cell(6), "C:\\dir");
       }},
      {"NoColumns", {}, 2, [](RowsBuilder&, int) {}},
      {"OneColumn", {"only"}, 2, [](RowsBuilder& b, int i) { b.Cell(0).emplace_int64() = i; }},
      {"NoRows", {"a", "b"}, 0, [](RowsBuilder&, int) {}},
      {"LargeValuesAndManyRows", {"n", "text"}, 3000,
       [&](RowsBuilder& b, int i) {
         b.Cell(0).emplace_int64() = i;
         // Rows 7, 507, 1007 and so on get the long text, six of the 3000, so long and short rows
         // alternate in the same builder.
         SetText(b.Cell(1), i % 500 == 7 ? long_text : "row " + std::to_string(i));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BothWays got = BuildBothWays(c.columns, c.rows, c.fill);
    ASSERT_TRUE(got.values.ok()) << got.values.error().Text();
    EXPECT_EQ(got.text, *got.values);
    EXPECT_TRUE(got.sink.written);
    EXPECT_FALSE(got.sink.unwritable);
    EXPECT_EQ(got.sink.count, static_cast<std::size_t>(c.rows));
    // The keys of every row, as the first row's object has them.
    if (c.rows != 0) EXPECT_EQ(got.sink.columns, got.first_row_keys);
  }
}

// A value JSON cannot hold (a non-finite number put in a cell as a number) fails the text as it
// fails the values' writing, with the same error.
TEST(RowsBuilder, RowsWrittenAsTextReportAValueJsonCannotHold) {
  BothWays got = BuildBothWays({"x", "y"}, 2, [](RowsBuilder& b, int i) {
    // The NaN in row 0 comes before the infinity in row 1, so the reported error must name NaN:
    // the first bad value decides the message. Both rows are still counted.
    b.Cell(0).emplace_double() = i == 1 ? std::numeric_limits<double>::infinity() : 1.5;
    b.Cell(1).emplace_double() = std::numeric_limits<double>::quiet_NaN();
  });
  ASSERT_FALSE(got.values.ok());
  ASSERT_TRUE(got.sink.unwritable);
  EXPECT_EQ(got.sink.unwritable->Text(), got.values.error().Text());
  EXPECT_EQ(got.sink.unwritable->Text(), "json: unsupported value: NaN");
  EXPECT_EQ(got.sink.count, 2u);
}

// A second result built into the same place (a driver's retry) replaces the first.
TEST(RowsBuilder, ALaterResultReplacesAnEarlierOneInTheSamePlace) {
  std::string buffer = "{\"data\":";
  RowsJson sink;
  sink.out = &buffer;
  {
    RowsBuilder first({"a"}, 0, false, &sink);
    SetText(first.Cell(0), "first");
    first.EndRow();
  }
  // The first builder was dropped without Finish, as in an interrupted attempt. Starting a second
  // one on the same sink must discard the first one's text and column list but keep what the
  // caller had written before, {"data":, whose closing brace remains the caller's to add.
  RowsBuilder second({"b"}, 0, false, &sink);
  second.Cell(0).emplace_bool() = true;
  second.EndRow();
  (void)second.Finish();
  EXPECT_EQ(buffer, R"({"data":[{"b":true}])");
  EXPECT_EQ(sink.count, 1u);
  EXPECT_EQ(sink.columns, std::vector<std::string>{"b"});
}

// ---- Cells written straight into a row's text ----------------------------------------------------

enum class Kind { kNull, kBool, kInteger, kDecimal, kDateTime, kDateTimeExact, kText, kList };

// How the text is read depends on the kind: "t" means true and anything else false for a bool, a
// list uses it as its first element, and null ignores it.
struct CellCase {
  Kind kind;
  std::string text;
};

// One function drives both CellValue and CellText, so the two must offer the same methods. This
// lets the tests send identical input down both routes and blame any difference on the cell class.
template <class Cell>
void PutCell(Cell& cell, const CellCase& c) {
  switch (c.kind) {
    case Kind::kNull: return cell.Null();
    case Kind::kBool: return cell.Bool(c.text == "t");
    case Kind::kInteger: return cell.IntegerText(c.text);
    case Kind::kDecimal: return cell.DecimalText(c.text);
    case Kind::kDateTime: return cell.DateTimeText(c.text, false);
    case Kind::kDateTimeExact: return cell.DateTimeText(c.text, true);
    case Kind::kText: return cell.Text(c.text);
    case Kind::kList:
      // Make covers values without a text form of their own: the callback fills an ordinary JSON
      // value, which the cell then stores or writes.
      return cell.Make([&](bj::value& v) { v.emplace_array() = bj::array{c.text, 1.5, nullptr}; });
  }
}

// The JSON text of one cell made as a value, and written straight as text.
std::string AsValue(const CellCase& c) {
  bj::value v;
  CellValue cell(v);
  PutCell(cell, c);
  std::string out;
  EXPECT_TRUE(connector::json::Append(out, v).ok()) << c.text;
  return out;
}
std::string AsText(const CellCase& c) {
  std::string out = "PREFIX";
  RowsJson sink;
  sink.out = &out;
  RowsBuilder b({"v"}, 0, false, &sink);
  // WriteRowText asks for each cell in turn and completes the row by itself, so no EndRow follows.
  b.WriteRowText([&](std::string& o, std::size_t) {
    CellText cell(b, o);
    PutCell(cell, c);
  });
  (void)b.Finish();
  // Strips everything but the cell: for a true bool the buffer holds PREFIX[{"v":true}], the head
  // is removed from the front and the last two characters from the end, leaving true.
  const std::string head = "PREFIX[{\"v\":";
  EXPECT_TRUE(out.starts_with(head) && out.ends_with("}]")) << out;
  return out.substr(head.size(), out.size() - head.size() - 2);
}

// Every text a database may hand over, valid or not, is written as its value would be.
TEST(CellText, WritesTheBytesOfTheValueTheSameTextMakes) {
  std::vector<CellCase> cases;
  // Around the 64-bit limits the list has the last value that fits and the first that does not,
  // for signed and unsigned integers alike. The rest are spellings that look like integers but are
  // not in plain form, such as 007, +5 or a leading blank, and may not simply be copied into JSON.
  for (const char* t :
       {"0", "-0", "7", "-12", "007", "+5", "--5", "", "-", "999999999999999999", "-999999999999999999",
        "9223372036854775807", "-9223372036854775808", "9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "12.5", "1e3", " 42", "abc"})
    cases.push_back({Kind::kInteger, t});
  // A double keeps any decimal of up to 15 significant digits, so such texts can come back
  // unchanged, while longer ones may not. Hence the pairs of 15 and 16 digits, next to trailing
  // zeros, exponents, overflow, underflow and texts that are no JSON numbers.
  for (const char* t :
       {"0", "-0", "0.00", "-0.00", "1.50", "1.00", "-0.5", "6250.00", "1234.5", "1.", ".5", "01.5", "-.5", "1e5",
        "1E-7", "1e+21", "NaN", "nan", "Infinity", "+Infinity", "-Infinity", "inf", " 12.5 ", "+12.5", "0.000001",
        "0.0000015", "0.0000001", "-0.000001", "999999999999999", "9999999999999999", "123456789012345.6",
        "12345678901234.5", "0.123456789012345", "0.1234567890123456", "100000000000000000000",
        "1000000000000000000000", "1e400", "-1e400", "1e-400", "0.1", "0.3333333333333333",
        "1428.5714285714286", "123456789012345678901234567890", "12abc", "0x10", "", "1.5.5", "1,5"})
    cases.push_back({Kind::kDecimal, t});
  for (const char* t : {"2024-03-05", "2024-03-05 13:04:05", "2024-03-05 13:04:05.120", "2024-03-05 13:04:05+00",
                        "2024-03-05 13:04:05.5-03", "2024-03-05T13:04:05.1234567 +02:00", "13:04:05.25-02",
                        "0044-03-15 12:00:00 BC", "12345-01-01 00:00:00", "infinity", "not a date", "2024-13-01",
                        "<2024>"}) {
    // Each date text is tried without and with its fraction of a second, since the two settings
    // write different results.
    cases.push_back({Kind::kDateTime, t});
    cases.push_back({Kind::kDateTimeExact, t});
  }
  for (const char* t : {"plain", "<b>&amp;</b>", "say \"hi\"\n\t", "a\u2028b", "São ✓ 𝄞", "\xff\xfe", "C:\\dir", ""})
    cases.push_back({Kind::kText, t});
  cases.push_back({Kind::kText, std::string(40u << 10, 'L')});  // larger than a row's scratch memory
  cases.push_back({Kind::kList, "x"});
  cases.push_back({Kind::kList, std::string(40u << 10, 'M')});
  cases.push_back({Kind::kBool, "t"});
  cases.push_back({Kind::kBool, "f"});
  cases.push_back({Kind::kNull, ""});
  for (const CellCase& c : cases) {
    // Some texts are 40 KiB long, so the trace shows only their first 40 characters.
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + c.text.substr(0, 40));
    EXPECT_EQ(AsText(c), AsValue(c));
  }
}

// Go's JSON form of a float read back as a decimal text is written as it stands, and so is any
// decimal text of up to 15 significant digits: random texts of every length against their value.
TEST(CellText, DecimalTextsAreWrittenAsTheirNearestDouble) {
  std::ifstream in(std::string(CONNECTOR_SOURCE_DIR) + "/tests/fixtures/vectors/go-text-forms.jsonl");
  ASSERT_TRUE(in.good());
  int vectors = 0;
  for (std::string line; std::getline(in, line);) {
    auto v = connector::json::Parse(line);
    ASSERT_TRUE(v.ok()) << line;
    const bj::object& o = v->as_object();
    // The fixture holds vectors of other kinds too; only the floats apply here.
    if (o.at("kind").as_string() != "json float64") continue;
    const std::string go(o.at("output").as_string());
    std::string out;
    AppendDecimalTextJson(out, go);
    EXPECT_EQ(out, go);
    ++vectors;
  }
  // Guards against passing on nothing: if no line had the wanted kind, the loop above would check
  // no text at all.
  EXPECT_GT(vectors, 0);

  // The fixed seed lets a failing text turn up again on the next run.
  std::mt19937_64 rng(20261217);
  // A number of several digits must not start with 0 when used as the integer part, so its first
  // digit is replaced by 1 to 9. Fractions may start with zeros, and a lone 0 is kept.
  auto digits = [&](std::size_t n, bool leading_zero) {
    std::string d;
    for (std::size_t i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + rng() % 10));
    if (!leading_zero && n > 1 && d[0] == '0') d[0] = static_cast<char>('1' + rng() % 9);
    return d;
  };
  for (int i = 0; i < 100'000; ++i) {
    std::string t = rng() % 4 == 0 ? "-" : "";
    const std::size_t int_len = rng() % 18;
    t += int_len == 0 ? "0" : digits(int_len, false);
    // The integer part has up to 17 digits and the fraction up to 18, with as many as seven extra
    // zeros in front in some of the texts. This spreads the samples on both sides of the 15-digit
    // line.
    const std::size_t frac_len = rng() % 19;
    if (frac_len != 0) t += "." + (rng() % 3 == 0 ? std::string(rng() % 8, '0') : "") + digits(frac_len, true);
    const CellCase c{Kind::kDecimal, t};
    ASSERT_EQ(AsText(c), AsValue(c)) << t;
  }
}

// Rows written cell by cell: the keys in order, a repeated name's later column, nulls, values made
// in the scratch memory, many rows, and the size cap.
TEST(CellText, RowsWrittenCellByCellMatchTheValuesWritten) {
  const std::vector<std::string> columns = {"zeta", "id", "alpha", "id", "when", "amount"};
  // Gives the cell for any row and column from those two numbers alone, so the rows built as
  // values and those written as text start from the same data.
  auto cell_of = [](int row, std::size_t col) -> CellCase {
    switch (col) {
      // One row in three carries a 20 KiB text, which makes rows of very different sizes follow
      // each other.
      case 0: return {Kind::kText, row % 3 == 0 ? std::string(20u << 10, 'z') : "<z" + std::to_string(row) + ">"};
      case 1: return {Kind::kInteger, "-1"};  // an earlier column of a repeated name
      case 2: return row % 2 ? CellCase{Kind::kNull, ""} : CellCase{Kind::kList, "a"};
      case 3: return {Kind::kInteger, std::to_string(row)};
      case 4: return {Kind::kDateTime, "2024-03-05 13:04:05.5+05:30"};
      default: return {Kind::kDecimal, std::to_string(row) + ".50"};
    }
  };
  constexpr int kRows = 700;
  std::string want;
  {
    RowsBuilder b(columns, 0, false);
    for (int row = 0; row < kRows; ++row) {
      for (std::size_t col = 0; col < columns.size(); ++col) {
        CellValue cell(b.Cell(col));
        PutCell(cell, cell_of(row, col));
      }
      b.EndRow();
    }
    ASSERT_TRUE(connector::json::Append(want, b.Finish()).ok());
  }
  // Used for the full run and again for the capped one. Full ends the loop only in the second, as
  // the first stays far below the default cap.
  auto write = [&](std::string& out, RowsJson& sink) {
    sink.out = &out;
    RowsBuilder b(columns, 0, false, &sink);
    for (int row = 0; row < kRows && !b.Full(); ++row) {
      b.WriteRowText([&](std::string& o, std::size_t col) {
        // Column 1 is the earlier "id", which the later one replaces. The builder must not ask for
        // it at all, because anything written for it would already be in the text.
        EXPECT_NE(col, 1u);
        CellText cell(b, o);
        PutCell(cell, cell_of(row, col));
      });
    }
    return b.TakeRows();
  };
  std::string got;
  RowsJson sink;
  ASSERT_TRUE(write(got, sink).ok());
  EXPECT_EQ(got, want);
  EXPECT_EQ(sink.count, static_cast<std::size_t>(kRows));
  // The names come sorted and with a single id, matching the keys in the text rather than the six
  // columns passed in.
  EXPECT_EQ(sink.columns, (std::vector<std::string>{"alpha", "amount", "id", "when", "zeta"}));

  RowsBuilder::SetMaxJsonBytesForTests(want.size() / 3);
  std::string capped;
  RowsJson capped_sink;
  auto stopped = write(capped, capped_sink);
  // Restored before the checks: a failing ASSERT leaves the test at once and would otherwise carry
  // the small cap into later tests.
  RowsBuilder::SetMaxJsonBytesForTests(0);
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().Text().find("resultado grande demais"), std::string::npos);
  // The allowance is one long row of 20 KiB plus 1 KiB for its other cells and keys.
  EXPECT_LT(capped.size(), want.size() / 3 + (21u << 10));  // stopped within a row of the cap
}

// A date alone becomes midnight, a time alone gets year 0, and a missing zone is written as Z.
// Fractions are dropped and zone offsets are cut to minutes, so +00:53:28 gives +00:53. There is a
// year 0 in this numbering, so year n BC becomes 1 - n: 44 BC is -0043. Text that cannot be read,
// such as month 13, comes back unchanged instead of failing.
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
      // PostgreSQL's timestamptz before Christ: the zone, then " BC".
      {"0044-03-15 12:00:00+00 BC", "-0043-03-15T12:00:00Z"},
      {"0044-03-15 12:00:00-03 BC", "-0043-03-15T12:00:00-03:00"},
      {"0044-03-15 12:00:00+05:30 BC", "-0043-03-15T12:00:00+05:30"},
      {"0044-03-15 BC", "-0043-03-15T00:00:00Z"},
      {"12345-01-01 00:00:00", "12345-01-01T00:00:00Z"},
      {"infinity", "infinity"},
      {"-infinity", "-infinity"},
      {"not a date", "not a date"},
      {"2024-13-01", "2024-13-01"},
      // The usual form's neighbours: each is read as the general form reads it.
      {"2024-03-05 13:04:05.", "2024-03-05T13:04:05Z"},
      {"2024-03-05T13:04:05z", "2024-03-05T13:04:05Z"},
      {"2024-03-05 13:04:05 +02:00", "2024-03-05T13:04:05+02:00"},
      {"2024-03-05 13:04:05-03:30:15", "2024-03-05T13:04:05-03:30"},
      {"2024-03-05 13:04:05 BC", "-2023-03-05T13:04:05Z"},
      {"0000-00-00 00:00:00", "0000-00-00T00:00:00Z"},
      {"2024-00-05 13:04:05", "2024-00-05 13:04:05"},
      {"2024-03-32 13:04:05", "2024-03-32 13:04:05"},
      {"2024-03-05 13:04:05+", "2024-03-05 13:04:05+"},
      {"2024-03-05 13:04:05+02 x", "2024-03-05 13:04:05+02 x"},
      {"2024-03-05 1x:04:05", "2024-03-05 1x:04:05"},
      {"2024-03-05 13-04-05", "2024-03-05 13-04-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DateTimeTextToRFC3339(c.in), c.want);
  }
}

// Sample rows keep fractions of a second the way a Go time value is written in JSON.
TEST(DateTimeTextToRFC3339, KeepsFractionsWhenAsked) {
  // Trailing zeros of a fraction are removed, so .120 becomes .12 and .000 disappears entirely. No
  // more than nine digits are kept, which turns .1234567891234 into .123456789.
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"2024-03-05 13:04:05", "2024-03-05T13:04:05Z"},
      {"2024-03-05 13:04:05.000", "2024-03-05T13:04:05Z"},
      {"2024-03-05 13:04:05.120", "2024-03-05T13:04:05.12Z"},
      {"2024-03-05T13:04:05.1234567 +02:00", "2024-03-05T13:04:05.1234567+02:00"},
      {"2024-03-05 13:04:05.1234567891234", "2024-03-05T13:04:05.123456789Z"},
      {"13:04:05.25-02", "0000-01-01T13:04:05.25-02:00"},
      {"-12345-01-01 00:00:00.5", "-12345-01-01T00:00:00.5Z"},
      {"2024-03-05 13:04:05.000000001+00", "2024-03-05T13:04:05.000000001Z"},
      {"2024-03-05 13:04:05.5 BC", "-2023-03-05T13:04:05.5Z"},
      {"2024-03-05 13:04:05.5+02 BC", "-2023-03-05T13:04:05.5+02:00"},
      {"2024-03-05 13:04:05.", "2024-03-05T13:04:05Z"},
      {"not a date", "not a date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    bj::value v;
    // Goes through the cell setter, whose last argument asks for fractions; unreadable text must
    // still be stored as a string.
    SetDateTimeText(v, c.in, true);
    EXPECT_EQ(v, bj::value(c.want));
  }
}

// Digits beyond a double's precision are rounded to the nearest one. JSON has no infinity, so a
// number too large for a double, such as 1e400, becomes the text "+Inf", the same as the word
// Infinity. Text that is no number stays text.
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

// The second value is the largest unsigned 64-bit integer, about twice the signed maximum, so it
// fits only the unsigned form; going through a double would lose its last digits.
TEST(IntegerTextToJson, KeepsTheWidestExactForm) {
  EXPECT_EQ(IntegerTextToJson("-9223372036854775808"), bj::value(std::int64_t{INT64_MIN}));
  EXPECT_EQ(IntegerTextToJson("18446744073709551615"), bj::value(std::uint64_t{UINT64_MAX}));
  EXPECT_EQ(IntegerTextToJson("42"), bj::value(42));
}

// Parameters never use exponents, unlike the JSON numbers above: 1e21 is spelled out with all its
// 22 digits and 1e-7 with its leading zeros. A whole number gets no decimal point.
TEST(FloatParamText, FixedNotationShortestDigits) {
  EXPECT_EQ(FloatParamText(10.0), "10");
  EXPECT_EQ(FloatParamText(2.5), "2.5");
  EXPECT_EQ(FloatParamText(1e21), "1000000000000000000000");
  EXPECT_EQ(FloatParamText(1e-7), "0.0000001");
  EXPECT_EQ(FloatParamText(-0.1), "-0.1");
}

// Finite numbers pass through as numbers; the others become text because a JSON number cannot
// express them and writing them would fail.
TEST(JsonSafeDouble, NonFiniteBecomesText) {
  EXPECT_EQ(JsonSafeDouble(1.5), bj::value(1.5));
  EXPECT_EQ(JsonSafeDouble(std::nan("")), bj::value("NaN"));
  EXPECT_EQ(JsonSafeDouble(-HUGE_VAL), bj::value("-Inf"));
}

}  // namespace
}  // namespace connector::datasources
