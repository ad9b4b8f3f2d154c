/*
 * Checks the JSON writer, parser and value helpers of connector::json against literal texts,
 * reference vectors read from a fixture file and values built in place. The write tests run a
 * value through Write, Append, WriteIndented or the lower AppendString and AppendDouble, and
 * compare the bytes. The parse tests go the other way, mostly by writing the parsed value back
 * with key sorting off, so that order and number kinds show in the text. The fixture reader itself
 * relies on Parse, so a broken parser also makes the vector tests fail. The tests share no state
 * and can run in any order.
 */
#include "connector/support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace connector::json {
namespace {

namespace bj = boost::json;

// A failed write is recorded without ending the test, and the empty string returned in its place
// then also fails the caller's comparison, as no JSON text is empty. Tests that expect a refusal
// call Write or Append directly.
std::string MustWrite(const bj::value& v, WriteOptions opts = {}) {
  auto r = Write(v, opts);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? r.value() : std::string();
}

// Reads the fixture line by line, one JSON object per line, and keeps those whose "kind" equals
// the argument exactly. A line that does not parse fails the test and is skipped, while an object
// without "kind" makes at() throw.
std::vector<bj::object> VectorsOfKind(std::string_view kind) {
  std::ifstream in(std::string(CONNECTOR_SOURCE_DIR) + "/tests/fixtures/vectors/go-text-forms.jsonl");
  EXPECT_TRUE(in.good());
  std::vector<bj::object> out;
  std::string line;
  while (std::getline(in, line)) {
    auto v = Parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (!v.ok() || !v->is_object()) continue;
    const auto& o = v->get_object();
    if (o.at("kind").as_string() == kind) out.push_back(o);
  }
  // A misspelled kind would otherwise give an empty list, and the loops over it would pass without
  // checking anything.
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Strings

struct StringCase {
  std::string name;
  std::string input;
  std::string want;
  // Rows may leave this out, so just the ones that test the unescaped form name it.
  bool escape_html = true;
};

TEST(JsonWrite, StringEscapes) {
  const std::vector<StringCase> cases = {
      {"plain", "hello world", R"("hello world")"},
      {"quote_backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html_escaped", "<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"html_kept", "<b>&", R"("<b>&")", false},
      {"newline_cr_tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other_controls", std::string("\x01\b\f\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"del_and_slash", "\x7f/", "\"\x7f/\""},
      {"utf8_kept", "é€😀", "\"é€😀\""},
      {"line_separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"line_separators_without_html", "\u2028", R"("\u2028")", false},
      {"invalid_byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated_sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated_at_end", "ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"},
      {"encoded_surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong_slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"above_max_code_point", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lone_continuation", "\x80x", R"("\ufffdx")"},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in the string shows that AppendString adds at the end and does not clear it.
    std::string out = "prefix";
    AppendString(out, c.input, c.escape_html);
    EXPECT_EQ(out, "prefix" + c.want);
    // Values and keys take the same path.
    EXPECT_EQ(MustWrite(bj::value(c.input), {.escape_html = c.escape_html}), c.want);
    EXPECT_EQ(MustWrite(bj::object{{c.input, 1}}, {.escape_html = c.escape_html}), "{" + c.want + ":1}");
  }
}


// Plain text is copied eight bytes at a time: a byte that needs care must be found wherever it
// falls in or across those words, and the text on both sides kept.
TEST(JsonWrite, StringEscapesAtEveryOffsetOfLongText) {
  struct Special {
    // The two written forms differ just for <, > and &; the other rows repeat the same text so
    // that the loop below needs no special case.
    std::string raw, html, plain;  // the bytes, and how they are written with and without HTML escapes
  };
  const std::vector<Special> specials = {
      {"\"", R"(\")", R"(\")"},          {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},          {std::string(1, '\0'), R"(\u0000)", R"(\u0000)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"}, {"<", R"(\u003c)", "<"},
      {">", R"(\u003e)", ">"},           {"&", R"(\u0026)", "&"},
      {"\x7f", "\x7f", "\x7f"},          {" ", " ", " "},
      {"é", "é", "é"},                   {"\u2028", R"(\u2028)", R"(\u2028)"},
      {"\xff", R"(\ufffd)", R"(\ufffd)"}, {"😀", "😀", "😀"},
  };
  // Twenty-four letters make three words of eight bytes. With the special at 7, a one-byte
  // character is the last byte of the first word, while the three bytes of U+2028 fill places 7 to
  // 9 and straddle two words.
  const std::string text = "abcdefghijklmnopqrstuvwx";
  for (const auto& sp : specials) {
    // The upper bound is included so that the special also comes after the last letter, giving 25
    // positions from 0 to 24.
    for (std::size_t at = 0; at <= text.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << "special " << sp.plain << " at " << at);
      const std::string input = text.substr(0, at) + sp.raw + text.substr(at);
      for (bool html : {true, false}) {
        std::string out;
        AppendString(out, input, html);
        EXPECT_EQ(out, "\"" + text.substr(0, at) + (html ? sp.html : sp.plain) + text.substr(at) + "\"");
      }
    }
  }
}
// ---------------------------------------------------------------------------------------------
// Numbers

TEST(JsonWrite, Float64MatchesReferenceVectors) {
  for (const auto& vec : VectorsOfKind("json float64")) {
    const std::string input(vec.at("input").as_string());
    SCOPED_TRACE(input);
    // strtod gives the double from the text, so an error in the number conversion of Parse cannot
    // cancel out one in AppendDouble.
    const double d = std::strtod(input.c_str(), nullptr);
    std::string out;
    AppendDouble(out, d);
    EXPECT_EQ(out, vec.at("output").as_string());
    EXPECT_EQ(MustWrite(bj::value(d)), vec.at("output").as_string());
  }
}

// Pins where the layout switches: 1e-6 is still written in plain digits and 9.99999e-7 with an
// exponent, while at the top 9.999999999999999e20 stays plain and 1e21 does not. The literal of
// twenty-one nines has no double of its own and rounds to 1e21, hence its exponent form. Plain
// digits are the shortest that identify the double, filled up with zeros: 2^64 comes out as
// 18446744073709552000.
TEST(JsonWrite, Float64EdgeForms) {
  const struct {
    double d;
    const char* want;
  } cases[] = {
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {9.99999e-7, "9.99999e-7"},
      {1e-10, "1e-10"},
      {1.5e-100, "1.5e-100"},
      {999999999999999999999.0, "1e+21"},
      {9.999999999999999e20, "999999999999999900000"},
      {18446744073709551616.0, "18446744073709552000"},
      {0.000123456789, "0.000123456789"},
      {123456789012345678.0, "123456789012345680"},
      {-2.5e300, "-2.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendDouble(out, c.d);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWrite, NonFiniteNumbersAreRefused) {
  for (const auto& vec : VectorsOfKind("json float64 refused")) {
    const std::string note(vec.at("note").as_string());
    SCOPED_TRACE(note);
    // JSON has no text for these values, so the vector names them in its note. Any note other than
    // "NaN" and "+Inf" is taken as negative infinity.
    const double d = note == "NaN"    ? std::numeric_limits<double>::quiet_NaN()
                     : note == "+Inf" ? std::numeric_limits<double>::infinity()
                                      : -std::numeric_limits<double>::infinity();
    const std::string want(vec.at("output").as_string());
    // The value is tried both alone and two levels down, inside an object in an array, because the
    // refusal has to come up through the nested writes with the same error text.
    for (const auto& doc : {bj::value(d), bj::value(bj::array{1, bj::object{{"x", d}}})}) {
      auto r = Write(doc);
      ASSERT_FALSE(r.ok());
      // The vectors store a refusal with "error: " in front, which Text() does not include.
      EXPECT_EQ("error: " + r.error().Text(), want);
      EXPECT_TRUE(r.error().Is(Errc::kInvalidInput));
      EXPECT_FALSE(WriteIndented(doc).ok());
    }
  }
}

// The two extremes show that integers do not pass through a double: the unsigned maximum would
// then come out as 18446744073709552000 instead of ending in 551615.
TEST(JsonWrite, Integers) {
  EXPECT_EQ(MustWrite(bj::array{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                                0, -1, true, false, nullptr}),
            "[-9223372036854775808,18446744073709551615,0,-1,true,false,null]");
}

// ---------------------------------------------------------------------------------------------
// Objects and layout

TEST(JsonWrite, MapMatchesReferenceVector) {
  // Held by value: the list returned by VectorsOfKind is gone at the end of this statement, so a
  // reference to its first element would dangle.
  const auto vec = VectorsOfKind("json map").front();
  // Built out of order: the writer must sort.
  bj::object inner{{"k2", 2.5}, {"k1", "v"}};
  bj::object m;
  m["z"] = bj::array{1, "x", nullptr, false, inner};
  m["u"] = "line\u2028sep\u2029";
  m["s"] = "<tag> & \"q\"";
  m["n"] = 1e6;
  m["l"] = bj::array{};
  m["e"] = bj::object{};
  m["b"] = true;
  m["a"] = nullptr;
  EXPECT_EQ(MustWrite(m), vec.at("output").as_string());
}

// Keys sort by their bytes, not by alphabet or letter case: "B" (0x42) comes before "a" (0x61),
// "a" before the longer "ab", and "é", whose first byte is 0xc3, after all ASCII keys. Nested
// objects follow the same setting, as the value of "a" shows in both writes.
TEST(JsonWrite, KeyOrder) {
  bj::object o;
  o["b"] = 1;
  o["a"] = bj::object{{"y", 1}, {"x", 2}};
  o["B"] = 3;
  o["é"] = 4;
  o["ab"] = 5;
  EXPECT_EQ(MustWrite(o), R"({"B":3,"a":{"x":2,"y":1},"ab":5,"b":1,"é":4})");
  EXPECT_EQ(MustWrite(o, {.sort_keys = false}), R"({"b":1,"a":{"y":1,"x":2},"B":3,"é":4,"ab":5})");
  // The writer leaves its input untouched.
  EXPECT_EQ(o.begin()->key(), "b");
}

// Arrays of objects (rows of a result) are written with the keys of one element reused for the
// next when they match: every mix of shapes must come out as if each element were written alone.
TEST(JsonWrite, ArraysOfObjectsWriteLikeTheirElements) {
  // Inserts the members one by one in the order listed. Boost.JSON objects keep insertion order,
  // so a row can be built unsorted on purpose.
  const auto row = [](std::initializer_list<std::pair<const char*, int>> members) {
    bj::object o;
    for (const auto& [k, v] : members) o[k] = v;
    return bj::value(std::move(o));
  };
  struct Case {
    const char* name;
    bj::array elements;
  };
  // Each case breaks a different shortcut in reusing keys. In same_count_other_names the second
  // row has two keys like the first but "c" in place of "b", so comparing counts is not enough. In
  // sorted_then_unsorted the names agree but the order does not: {"b":1,"a":2} must still come out
  // as {"a":2,"b":1}, with the values following their keys.
  const Case cases[] = {
      {"same_sorted_keys", {row({{"a", 1}, {"b", 2}}), row({{"a", 3}, {"b", 4}}), row({{"a", 5}, {"b", 6}})}},
      {"keys_needing_escapes", {row({{"<k>", 1}, {"a\"q", 2}}), row({{"<k>", 3}, {"a\"q", 4}})}},
      {"same_count_other_names", {row({{"a", 1}, {"b", 2}}), row({{"a", 1}, {"c", 2}}), row({{"a", 1}, {"b", 2}})}},
      {"unsorted_insertion_order", {row({{"b", 1}, {"a", 2}}), row({{"b", 3}, {"a", 4}}), row({{"a", 5}, {"b", 6}})}},
      {"sorted_then_unsorted", {row({{"a", 1}, {"b", 2}}), row({{"b", 1}, {"a", 2}}), row({{"a", 1}, {"b", 2}})}},
      {"growing_and_shrinking", {row({{"a", 1}, {"b", 2}}), row({{"a", 1}, {"b", 2}, {"c", 3}}), row({{"a", 1}}),
                                 row({{"a", 1}, {"b", 2}})}},
      {"mixed_elements", {row({{"a", 1}, {"b", 2}}), 7, "x", bj::array{row({{"b", 1}, {"a", 2}})}, nullptr,
                          bj::object{{"a", 1}, {"b", bj::object{{"z", 1}, {"y", 2}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool html : {true, false}) {
      std::string want = "[";
      for (const auto& e : c.elements) {
        // The opening bracket is one byte, so a larger size means that an element is already there
        // and a comma is due.
        if (want.size() > 1) want += ",";
        // Writing the element by itself gives it no earlier neighbour whose keys could be reused,
        // which makes the result a fair reference.
        want += MustWrite(e, {.escape_html = html});
      }
      want += "]";
      EXPECT_EQ(MustWrite(c.elements, {.escape_html = html}), want);
    }
  }
  // A long array of rows (room reserved from its first elements) under a limit.
  bj::array rows;
  // The rows grow from 17 bytes, {"id":0,"name":0}, to 24 bytes for the last one, so an estimate
  // made from the first rows falls short of the whole.
  for (int i = 0; i < 5'000; ++i) rows.push_back(row({{"id", i}, {"name", i * 7}}));
  std::string want = "[";
  for (const auto& e : rows) {
    if (want.size() > 1) want += ",";
    want += MustWrite(e);
  }
  want += "]";
  EXPECT_EQ(MustWrite(rows), want);
  std::string out;
  auto r = Append(out, rows, {.max_bytes = want.size() / 2});
  ASSERT_FALSE(r.ok());
  // The 64 bytes of slack cover two whole rows with their commas. The writer may thus notice the
  // limit between elements, but not many elements late.
  EXPECT_LE(out.size(), want.size() / 2 + 64);
}

TEST(JsonWrite, AppendKeepsWhatIsThere) {
  std::string out = R"({"data":)";
  ASSERT_TRUE(Append(out, bj::array{1, 2}).ok());
  out += "}";
  EXPECT_EQ(out, R"({"data":[1,2]})");
}

// A size limit stops the writing close to the limit, never far beyond it, and names its error.
TEST(JsonWrite, SizeLimitStopsTheWriting) {
  // Written out, this is 110,001 bytes, more than twice the limit of 50,000 used below.
  bj::array many;
  for (int i = 0; i < 10'000; ++i) many.emplace_back("abcdefgh");  // 11 bytes each with its comma
  const std::string big(1'000'000, 'x');
  struct Case {
    const char* name;
    bj::value value;
    // Zero means no limit, as the last case shows with a string of a million bytes.
    std::size_t limit;
    bool fits;
    // A refused write may leave part of the document behind, and this bounds how much. For the
    // long string it is 8 bytes: {"k": takes 5, so the string has to be refused by its length
    // before its content is copied. For many_small_values the 12 bytes leave room for one more
    // element past the limit.
    std::size_t most_written;  // when it does not fit
  };
  const Case cases[] = {
      {"fits_exactly", bj::value(bj::array{"ab", 1}), 8, true, 0},  // ["ab",1]
      {"one_byte_short", bj::value(bj::array{"ab", 1}), 7, false, 8},
      {"long_string_refused_before_it_is_written", bj::value(bj::object{{"k", big}}), 1'000, false, 8},
      {"many_small_values", bj::value(many), 50'000, false, 50'000 + 12},
      {"no_limit", bj::value(bj::object{{"k", big}}), 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix";  // what was there does not count
    auto r = Append(out, c.value, {.max_bytes = c.limit});
    EXPECT_EQ(r.ok(), c.fits);
    if (c.fits) {
      // The expected text comes from a Write without a limit, so a limit that is not reached must
      // not change the output.
      EXPECT_EQ(out, "prefix" + Write(c.value).value());
    } else {
      EXPECT_TRUE(r.error().Is(ErrOutputTooLarge()));
      // Six is the length of "prefix", taken off because the limit counts new bytes alone.
      EXPECT_LE(out.size() - 6, c.most_written);
    }
  }
}

// Two spaces per level, one member per line and a space after the colon, but empty objects and
// arrays stay closed on one line, at the top level as well. Keys are sorted by default, as in the
// compact form.
TEST(JsonWrite, Indented) {
  bj::object o;
  o["name"] = "x";
  o["list"] = bj::array{1, bj::object{{"k", nullptr}}, bj::array{}};
  o["empty"] = bj::object{};
  auto r = WriteIndented(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(),
            "{\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": null\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"name\": \"x\"\n"
            "}");
  auto unsorted = WriteIndented(o, {.sort_keys = false});
  ASSERT_TRUE(unsorted.ok());
  // Fourteen bytes reach just past the first key and the x of its value, enough to tell insertion
  // order from sorted order, where "empty" would come first.
  EXPECT_EQ(unsorted.value().substr(0, 14), "{\n  \"name\": \"x");
  EXPECT_EQ(WriteIndented(bj::value(1.5)).value(), "1.5");
  EXPECT_EQ(WriteIndented(bj::array{}).value(), "[]");
}

// ---------------------------------------------------------------------------------------------
// Parsing

struct ParseErrorCase {
  std::string name;
  std::string input;
  std::string want;
};

TEST(JsonParse, ErrorTexts) {
  // The texts are compared whole. Input that ends inside a number or literal is reported as a
  // blank that is not in the input: "-" and "tr" both name ' '. In "01" the zero is already a
  // complete number, so the 1 counts as text after the value. A byte outside ASCII is shown as the
  // code point of the same number, 0xff as ÿ. Numbers too large for a double are well-formed JSON
  // and get a different message.
  const std::vector<ParseErrorCase> cases = {
      {"empty", "", "unexpected end of JSON input"},
      {"blank", " \n\t", "unexpected end of JSON input"},
      {"open_object", "{", "unexpected end of JSON input"},
      {"open_string", R"({"a":"b)", "unexpected end of JSON input"},
      {"open_array_after_comma", "[1,", "unexpected end of JSON input"},
      {"bad_start", "x", "invalid character 'x' looking for beginning of value"},
      {"single_quote", "'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"control_start", "\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"latin1_byte", "\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"c1_byte", "\x85", R"(invalid character '\u0085' looking for beginning of value)"},
      {"missing_colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"missing_comma", R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"array_missing_comma", "[1 2]", "invalid character '2' after array element"},
      {"trailing_garbage", "{} x", "invalid character 'x' after top-level value"},
      {"leading_zero", "01", "invalid character '1' after top-level value"},
      {"two_values", "1 2", "invalid character '2' after top-level value"},
      {"newline_in_string", "\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"key_not_string", "{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"trailing_comma_object", R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"trailing_comma_array", "[1,]", "invalid character ']' looking for beginning of value"},
      {"bad_escape", R"("\x")", "invalid character 'x' in string escape code"},
      {"bad_unicode_escape", R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"minus_alone", "-a", "invalid character 'a' in numeric literal"},
      {"minus_at_end", "-", "invalid character ' ' in numeric literal"},
      {"dot_without_digits", "1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"dot_at_end", "[1.", "invalid character ' ' after decimal point in numeric literal"},
      {"exponent_without_digits", "1e+]", "invalid character ']' in exponent of numeric literal"},
      {"true_typo", "trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"true_cut", "tr", "invalid character ' ' in literal true (expecting 'u')"},
      {"false_typo", "fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"null_typo", "nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"nan", "NaN", "invalid character 'N' looking for beginning of value"},
      {"comment", "/* c */ 1", "invalid character '/' looking for beginning of value"},
      {"too_deep", std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {"huge_number", "[1e400]", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"huge_integer", "-1" + std::string(400, '0'),
       "json: cannot unmarshal number -1" + std::string(400, '0') + " into Go value of type float64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.input);
    // Fatal, because the next lines read an error that a successful result does not hold.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(r.error().Is(Errc::kInvalidInput));
  }
}

TEST(JsonParse, AcceptedDocuments) {
  const struct {
    const char* name;
    std::string input;
    std::string rewritten;  // written back with insertion order
  } cases[] = {
      {"object_order_kept", R"({"b":1,"a":[true,null,"x"]})", R"({"b":1,"a":[true,null,"x"]})"},
      {"blanks_around", " \r\n\t[1, 2 ]\n", "[1,2]"},
      {"duplicate_key_last_wins", R"({"a":1,"a":2})", R"({"a":2})"},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9")", R"("\"\\/\u0008\u000c\n\r\té")"},
      {"surrogate_pair", R"("\ud83d\ude00")", "\"😀\""},
      {"lone_high_surrogate", R"(["\ud800"])", R"(["�"])"},
      {"lone_low_surrogate", R"("a\udc00b")", R"("a�b")"},
      {"high_then_high_then_low", R"("\ud800\ud83d\ude00")", "\"�😀\""},
      {"invalid_utf8_in_string", "[\"a\xff" "b\"]", R"(["a�b"])"},
      {"invalid_utf8_in_key", "{\"\xc3\":1}", R"({"�":1})"},
      {"tiny_number_is_zero", "[1e-400,-1e-400]", "[0,-0]"},
      {"negative_zero", "[-0,0,-0.0]", "[-0,0,-0]"},
      {"big_integer", "18446744073709551616", "18446744073709552000"},
      {"numbers", "[0,-0.5,1E3,12345678901234567890,-9223372036854775808]",
       "[0,-0.5,1000,12345678901234567890,-9223372036854775808]"},
      {"deep_but_allowed", std::string(10000, '[') + std::string(10000, ']'),
       std::string(10000, '[') + std::string(10000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.input);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Sorting is off because it would hide a change in member order made by the parser.
    EXPECT_EQ(MustWrite(r.value(), {.sort_keys = false}), c.rewritten);
  }
}

// Every double written in shortest form must come back as the same double (Boost's own number
// conversion rounds some texts to a neighbour).
TEST(JsonParse, NumbersRoundTripExactly) {
  // The fixed seed gives the same numbers in each run, so a mismatch can be reproduced by its
  // index.
  std::mt19937_64 rng(42);
  std::string doc = "[";
  std::vector<double> want;
  while (want.size() < 20000) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits can also spell an infinity or a NaN, which have no JSON form. They are dropped
    // and drawn again, so the list still reaches 20,000.
    if (!std::isfinite(d)) continue;
    // Random bits give mostly very large or very small numbers. Each second entry is therefore an
    // ordinary decimal: the shift leaves 52 bits, so the division gives at most about 4.5e12 with
    // three decimals.
    if (want.size() % 2) d = static_cast<double>(static_cast<std::int64_t>(bits >> 12)) / 1000.0;
    want.push_back(d);
    if (want.size() > 1) doc += ',';
    AppendDouble(doc, d);
  }
  doc += "]";
  auto r = Parse(doc);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto& a = r->as_array();
  ASSERT_EQ(a.size(), want.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A double with a whole value is written without a point, such as 3 for 3.0, and may come back
    // as an integer, which get_double() would not accept.
    const double got = a[i].is_double() ? a[i].get_double() : a[i].to_number<double>();
    // Counts all mismatches but reports just the first four, so that a broad failure does not
    // flood the log.
    if (got != want[i] && ++mismatches < 5) ADD_FAILURE() << "element " << i;
  }
  EXPECT_EQ(mismatches, 0);
  // And the text written again is identical.
  EXPECT_EQ(MustWrite(r.value()), doc);
}

// The conversion works in place and reaches into arrays and objects. Large integers round to the
// nearest double: 18446744073709551615 becomes 2^64, and -9007199254740993, halfway between two
// doubles, goes to the even one, -9007199254740992. Strings that look like numbers stay strings.
TEST(JsonValues, NumbersToDouble) {
  auto r = Parse(R"({"i":1,"u":18446744073709551615,"n":-9007199254740993,"l":[2,{"x":3}],"d":1.5,"s":"7"})");
  ASSERT_TRUE(r.ok());
  NumbersToDouble(r.value());
  const auto& o = r->as_object();
  EXPECT_TRUE(o.at("i").is_double());
  EXPECT_EQ(o.at("u").as_double(), 18446744073709551616.0);
  EXPECT_EQ(o.at("n").as_double(), -9007199254740992.0);
  EXPECT_TRUE(o.at("l").as_array()[0].is_double());
  EXPECT_TRUE(o.at("l").as_array()[1].as_object().at("x").is_double());
  EXPECT_EQ(o.at("d").as_double(), 1.5);
  EXPECT_TRUE(o.at("s").is_string());
  EXPECT_EQ(MustWrite(r.value(), {.sort_keys = false}),
            R"({"i":1,"u":18446744073709552000,"n":-9007199254740992,"l":[2,{"x":3}],"d":1.5,"s":"7"})");
}

// Both results are written with sorting off; otherwise the writer would sort the keys itself and
// the test would pass whatever SortedKeys did.
TEST(JsonValues, SortedKeysIsDeepAndLeavesInputAlone) {
  auto r = Parse(R"({"b":[{"d":1,"c":2}],"a":{"z":1,"y":{"q":1,"p":2}}})");
  ASSERT_TRUE(r.ok());
  const auto sorted = SortedKeys(r.value());
  EXPECT_EQ(MustWrite(sorted, {.sort_keys = false}), R"({"a":{"y":{"p":2,"q":1},"z":1},"b":[{"c":2,"d":1}]})");
  EXPECT_EQ(MustWrite(r.value(), {.sort_keys = false}), R"({"b":[{"d":1,"c":2}],"a":{"z":1,"y":{"q":1,"p":2}}})");
}

}  // namespace
}  // namespace connector::json
