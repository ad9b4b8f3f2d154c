/*
 * Builds a table that pairs raw column bytes with the JSON expected from them. The byte helpers of
 * ch_bytes encode single values and Cat joins them in the order the format lays them out, which
 * for composite types is column by column, not row by row. A test can feed type, rows and data to
 * a decoder and compare the result with want; a fuzz test can start from the same bytes. A new
 * type needs one more entry in the list.
 */
#pragma once
// Column bytes of ClickHouse's native format for one value or a few of each supported type, with
// the JSON the driver must make of them: the type table of the driver's tests and the seed of the
// decoder's fuzz test.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fake_clickhouse_server.hpp"

namespace connector::testing {

struct ChTypeSample {
  // A label of letters, digits and underscores that tells apart samples of the same base type,
  // such as DateTime and DateTime_zone.
  const char* name;
  // The full type text with its arguments, which the decoder needs: scale, time zone, enum names
  // and tuple field names appear nowhere in data.
  std::string type;
  // Counts top-level values, not nested elements: the Array sample has 2 rows, although its two
  // integers both belong to the first.
  std::uint64_t rows;
  // Holds column contents alone, without column name, type or row count. It may contain zero
  // bytes, hence the explicit lengths where a literal has them.
  std::string data;
  const char* want;  // JSON list of the rows' values
};

// Nullable puts the null flags before the values, and a null row still takes a value slot: flags
// 1, 0 and values 0, 7 give [null,7]. Arrays and maps start with running end offsets: 2, 2 means
// that the first row ends at element 2 and the second is empty. A map then lists its keys followed
// by its values, so offsets 2, 3 split b, a, c into {b, a} and {c}.
inline std::vector<ChTypeSample> ChTypeSamples() {
  using namespace ch_bytes;
  // Written once at the start of the column, ahead of even the array offsets in
  // Array_of_LowCardinality.
  std::string lc_prefix = U64(1);
  // The value is 512. The nullable sample adds 1, giving 513, and writes its indexes as UInt16;
  // its index 0 stands for null, so indexes 0, 1 give [null,"a"].
  std::string lc_u8_keys = U64(1u << 9);  // UInt8 indexes, keys follow
  // Wide integers are stored low word first and expected as strings: the words 0, 1 make 2^64,
  // "18446744073709551616". Decimals are unscaled integers, so 12345 at scale 2 is 123.45. Times
  // drop their fraction downwards: -1 millisecond becomes 23:59:59 on the day before the epoch. An
  // enum number without a name stays a number, as 5 does.
  return {
      {"Int8", "Int8", 2, Cat(I8(-5), I8(7)), "[-5,7]"},
      {"Int16", "Int16", 1, I16(-32768), "[-32768]"},
      {"Int32", "Int32", 1, I32(2147483647), "[2147483647]"},
      {"Int64", "Int64", 1, I64(-9007199254740993LL), "[-9007199254740993]"},
      {"UInt8", "UInt8", 1, U8(255), "[255]"},
      {"UInt16", "UInt16", 1, U16(65535), "[65535]"},
      {"UInt32", "UInt32", 1, U32(4294967295u), "[4294967295]"},
      {"UInt64", "UInt64", 1, U64(18446744073709551615ull), "[18446744073709551615]"},
      {"Int128", "Int128", 2, Cat(U64(~0ull), U64(~0ull), U64(0), U64(1)), R"(["-1","18446744073709551616"])"},
      {"UInt128", "UInt128", 1, Cat(U64(~0ull), U64(~0ull)), R"(["340282366920938463463374607431768211455"])"},
      {"Int256", "Int256", 2, Cat(U64(0), U64(0), U64(0), U64(1ull << 63), U64(0x6BC75E2D63100000ull), U64(5), U64(0), U64(0)),
       R"(["-57896044618658097711785492504343953926634992332820282019728792003956564819968","100000000000000000000"])"},
      {"UInt256", "UInt256", 1, Cat(U64(0), U64(0), U64(0), U64(0)), R"(["0"])"},
      {"Float32", "Float32", 2, Cat(F32(0.1f), F32(-2.5f)), "[0.1,-2.5]"},
      {"Float64", "Float64", 3, Cat(F64(1.5), F64(0.0 / 0.0), F64(-1.0 / 0.0)), R"([1.5,"NaN","-Inf"])"},
      {"Bool", "Bool", 2, Cat(U8(1), U8(0)), "[true,false]"},
      {"Decimal32", "Decimal(9, 2)", 1, I32(12345), "[123.45]"},
      {"Decimal64", "Decimal(18, 4)", 1, I64(-1), "[-0.0001]"},
      {"Decimal128", "Decimal(38, 2)", 1, Cat(U64(12345), U64(0)), "[123.45]"},
      {"Decimal256", "Decimal256(3)", 1, Cat(U64(~0ull), U64(~0ull), U64(~0ull), U64(~0ull)), "[-0.001]"},
      {"String", "String", 2, Cat(Str("héllo ✓"), Str("")), R"(["héllo ✓",""])"},
      {"FixedString", "FixedString(3)", 1, std::string("ab\0", 3), R"(["ab\u0000"])"},
      {"Date", "Date", 1, U16(19782), R"(["2024-02-29T00:00:00Z"])"},
      {"Date32", "Date32", 1, I32(-1), R"(["1969-12-31T00:00:00Z"])"},
      {"DateTime", "DateTime", 1, U32(1704164645), R"(["2024-01-02T03:04:05Z"])"},
      {"DateTime_zone", "DateTime('Asia/Tokyo')", 1, U32(1704164645), R"(["2024-01-02T12:04:05+09:00"])"},
      {"DateTime_summer_time", "DateTime('Europe/Berlin')", 2, Cat(U32(1704164645), U32(1720000000)),
       R"(["2024-01-02T04:04:05+01:00","2024-07-03T11:46:40+02:00"])"},
      {"DateTime64", "DateTime64(3)", 2, Cat(I64(1704164645123), I64(-1)),
       R"(["2024-01-02T03:04:05Z","1969-12-31T23:59:59Z"])"},
      {"DateTime64_zone", "DateTime64(6, 'America/Sao_Paulo')", 1, I64(1704164645000001),
       R"(["2024-01-02T00:04:05-03:00"])"},
      {"UUID", "UUID", 1, Cat(U64(0x61f0c4045cb311e7ull), U64(0x907ba6006ad3dba0ull)),
       R"(["61f0c404-5cb3-11e7-907b-a6006ad3dba0"])"},
      {"IPv4", "IPv4", 1, U32(0x01020304), R"(["1.2.3.4"])"},
      {"IPv6", "IPv6", 1, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16), R"(["2001:db8::1"])"},
      {"Enum8", "Enum8('a' = 1, 'it''s' = -2)", 3, Cat(I8(1), I8(-2), I8(5)), R"(["a","it's",5])"},
      {"Enum16", "Enum16('big' = 1000)", 1, I16(1000), R"(["big"])"},
      {"Nullable", "Nullable(Int32)", 2, Cat(U8(1), U8(0), I32(0), I32(7)), "[null,7]"},
      {"Nothing", "Nullable(Nothing)", 1, Cat(U8(1), U8(0)), "[null]"},
      {"LowCardinality", "LowCardinality(String)", 3,
       Cat(lc_prefix, lc_u8_keys, U64(2), Str("x"), Str("y"), U64(3), U8(0), U8(1), U8(0)), R"(["x","y","x"])"},
      {"LowCardinality_Nullable", "LowCardinality(Nullable(String))", 2,
       Cat(lc_prefix, U64(1 | (1u << 9)), U64(2), Str(""), Str("a"), U64(2), U16(0), U16(1)), R"([null,"a"])"},
      {"Array", "Array(Int32)", 2, Cat(U64(2), U64(2), I32(1), I32(2)), "[[1,2],[]]"},
      {"Array_of_LowCardinality", "Array(LowCardinality(String))", 1,
       Cat(lc_prefix, U64(1), lc_u8_keys, U64(1), Str("k"), U64(1), U8(0)), R"([["k"]])"},
      {"Array_of_Nullable", "Array(Nullable(String))", 1, Cat(U64(2), U8(0), U8(1), Str("a"), Str("")), R"([["a",null]])"},
      {"Nested_arrays", "Array(Array(UInt8))", 1, Cat(U64(2), U64(1), U64(3), U8(1), U8(2), U8(3)), "[[[1],[2,3]]]"},
      {"Tuple", "Tuple(Int32, String)", 1, Cat(I32(1), Str("a")), R"([[1,"a"]])"},
      {"Named_tuple", "Tuple(id Int32, `the name` String)", 1, Cat(I32(1), Str("a")), R"([{"id":1,"the name":"a"}])"},
      {"Map", "Map(String, Int32)", 2, Cat(U64(2), U64(3), Str("b"), Str("a"), Str("c"), I32(2), I32(1), I32(3)),
       R"([{"a":1,"b":2},{"c":3}])"},
      {"Map_numeric_keys", "Map(UInt8, String)", 1, Cat(U64(1), U8(7), Str("x")), R"([{"7":"x"}])"},
      {"SimpleAggregateFunction", "SimpleAggregateFunction(sum, UInt64)", 1, U64(42), "[42]"},
      {"Point", "Point", 1, Cat(F64(1.5), F64(2.5)), "[[1.5,2.5]]"},
      {"Interval", "IntervalSecond", 1, I64(30), "[30]"},
  };
}

}  // namespace connector::testing
