/*
 * Checks the console's translations at three levels: the lookup table that loadLocales fills, the
 * locale read from a request or changed by a handler, and the embedded locale files and templates
 * themselves. The table is shared by the whole process: loadLocales replaces it, and Translate and
 * I18NJsonForLocale read whatever was loaded last. Tests that install a small in-memory set
 * therefore load the real one again at the end. The last group bypasses the table and parses the
 * embedded files, comparing the languages' keys with each other and with the keys found in the
 * template texts.
 */
#include "connector/console/i18n.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "connector/console/embedded_files.hpp"
#include "connector/support/json.hpp"
#include "tests/support/test_env.hpp"

namespace connector::console {
namespace {

// The three languages are uneven on purpose: German lacks common.cancel, only.en and only.de exist
// in one language each, and x.script holds characters that would end a script element. Adding a
// key here changes the exact JSON expected further down.
const FileSet& sampleLocales() {
  static const FileSet set = FileSet::FromMemory({
      {"locales/en-US.json", R"({"common.save": "Save", "common.cancel": "Cancel", "only.en": "English only",
                                 "x.script": "</script><b>&"})"},
      {"locales/de-DE.json", R"({"common.save": "Speichern", "only.de": "Nur Deutsch"})"},
      {"locales/pt-BR.json", R"({"common.save": "Salvar", "common.cancel": "Cancelar"})"},
  });
  return set;
}

class Translations : public ::testing::Test {
 protected:
  // An ASSERT in SetUp keeps the test body from running against a table left by another test.
  void SetUp() override { ASSERT_TRUE(loadLocales(sampleLocales()).ok()); }
  void TearDown() override { (void)loadLocales(); }  // the real table again
};

// Expected order of lookup: the asked locale, then English, then the key itself. The fallback
// works per key, so one page in German can mix "Speichern" with the English "Cancel".
TEST_F(Translations, LookUpWithTheFallbackChain) {
  struct Case {
    std::string locale, key, want;
  };
  const std::vector<Case> cases = {
      {"de-DE", "common.save", "Speichern"},
      {"de-DE", "common.cancel", "Cancel"},           // missing in German: English, key by key
      {"de-DE", "only.de", "Nur Deutsch"},
      {"xx-YY", "common.save", "Save"},               // unknown locale: English
      {"", "common.cancel", "Cancel"},
      {"pt-BR", "nowhere.key", "nowhere.key"},        // missing everywhere: the key
      {"en-US", "only.de", "only.de"},                // English lacks it: the key, no second lookup
      {"de-de", "common.save", "Save"},               // codes are exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale + " " + c.key);
    EXPECT_EQ(Translate(c.locale, c.key), c.want);
    // The function bound to a locale must agree with the direct call in each case, fallbacks
    // included.
    EXPECT_EQ(GetTranslateFuncForLocale(c.locale)(c.key), c.want);
  }
}

// The JSON of a known locale holds just its own keys: German comes without common.cancel, so the
// English fallback of Translate is not merged in here.
TEST_F(Translations, JsonOfOneLocaleForThePageScripts) {
  EXPECT_EQ(I18NJsonForLocale("de-DE"), R"({"common.save":"Speichern","only.de":"Nur Deutsch"})");
  // A locale the table does not hold gets the English table whole, with no way out of a script.
  const std::string en = I18NJsonForLocale("xx-YY");
  EXPECT_EQ(en,
            "{\"common.cancel\":\"Cancel\",\"common.save\":\"Save\",\"only.en\":\"English only\","
            "\"x.script\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"}");
  EXPECT_EQ(en.find('<'), std::string::npos);
}

// Loading is all or nothing: a set is parsed completely before it replaces the table. In the
// Broken case the English file is fine, yet the cut German file refuses the whole set.
TEST(TranslationLoad, RefusesBadFilesAndKeepsTheInstalledTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"Nested", {{"locales/en-US.json", R"({"a": {"b": "c"}})"}}, "cannot unmarshal object into Go value of type string"},
      {"NotText", {{"locales/en-US.json", R"({"a": 1})"}}, "cannot unmarshal number into Go value of type string"},
      {"NotAnObject", {{"locales/en-US.json", R"(["a"])"}}, "cannot unmarshal array into Go value of type map[string]string"},
      {"Broken", {{"locales/de-DE.json", R"({"a": "b")"}, {"locales/en-US.json", R"({"a": "ok"})"}},
       "unexpected end of JSON input"},
      {"NoFolder", {{"other/en-US.json", "{}"}}, "file does not exist"},
  };
  // Installs a known table first, so that the check after each failed load can tell an untouched
  // table from an emptied one.
  ASSERT_TRUE(loadLocales(sampleLocales()).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loadLocales(FileSet::FromMemory(c.files));
    ASSERT_FALSE(r.ok());
    // Searches for a part of the message, which leaves the loader free to add context around it.
    EXPECT_NE(r.error().Text().find(c.want_error), std::string::npos) << r.error().Text();
    EXPECT_EQ(Translate("de-DE", "common.save"), "Speichern");  // nothing of the failed set installed
  }
  ASSERT_TRUE(loadLocales(FileSet::FromMemory({{"locales/README/x.json", "{}"}})).ok());  // folders skipped
  // The load before this succeeded with no locale file at all, so the table is now empty: the JSON
  // is an empty object and a lookup gives back its key.
  EXPECT_EQ(I18NJsonForLocale("en-US"), "{}");
  EXPECT_EQ(Translate("en-US", "common.save"), "common.save");
  // This test has no fixture to clean up after it, so it puts the real table back itself.
  ASSERT_TRUE(loadLocales().ok());
}

// Each string becomes a Cookie header of its own, which lets a case tell two cookies in one header
// from two headers.
HttpRequest withCookies(std::vector<std::string> cookie_headers) {
  HttpRequest r;
  r.method = "GET";
  for (auto& c : cookie_headers) r.headers.emplace_back("Cookie", c);
  return r;
}

// No cookie, or one with an empty value, gives pt-BR. That differs from an unknown code, which is
// passed on as it stands and falls back to English at lookup. With two Cookie headers the first
// match wins.
TEST(RequestLocale, ComesFromTheCookieOnly) {
  struct Case {
    std::vector<std::string> cookies;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "pt-BR"},
      {{"locale="}, "pt-BR"},
      {{"session=1; locale=de-DE"}, "de-DE"},
      {{"locale=xx-YY"}, "xx-YY"},  // unchecked
      {{"locale=fr-FR", "locale=it-IT"}, "fr-FR"},
      {{"Locale=fr-FR"}, "pt-BR"},  // cookie names are exact
  };
  for (const auto& c : cases) {
    HttpRequest r = withCookies(c.cookies);
    // Present in each case as a decoy: if the header were consulted, the cases without a usable
    // cookie would return de-DE instead of pt-BR.
    r.headers.emplace_back("Accept-Language", "de-DE");
    EXPECT_EQ(GetLocaleFromRequest(r), c.want);
  }
}

// One request body and the whole answer expected for it. PrintTo makes the test framework show the
// case's name instead of a dump of the struct.
struct ChangeCase {
  std::string name;
  std::string body;
  int status;
  std::string reply;   // exact body
  std::string cookie;  // exact Set-Cookie ("" = none)
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

class ChangeLocale : public ::testing::TestWithParam<ChangeCase> {};

// The handler takes the code from the JSON body and must match it as a whole against the supported
// ones before it writes a cookie. A refusal carries the reason as plain text and sets no cookie.
TEST_P(ChangeLocale, SetsTheCookieForSupportedCodesOnly) {
  const auto& c = GetParam();
  HttpRequest req;
  req.method = "POST";
  req.body = c.body;
  HttpResponse r = changeLocaleHandler(req);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.reply);
  // Get yields an empty string for a header that is not set, so the refused cases also prove that
  // no cookie goes out.
  EXPECT_EQ(r.Get("Set-Cookie"), c.cookie);
  if (c.status == 200) { EXPECT_EQ(r.Get("Content-Type"), "application/json"); }
  if (c.status == 400) { EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8"); }
}

// Member names match in any case, but an exact "locale" beats "Locale"; the code's own case must
// be exact, so "pt-br" is refused. An absent member and a null body count as an unsupported code,
// whereas broken JSON or a wrong type reports the decoder's error. The Max-Age of 31536000 seconds
// is 365 days.
const std::vector<ChangeCase> kChangeCases = {
    {"Italian", R"({"locale": "it-IT", "other": [1]})", 200, "{\"locale\":\"it-IT\",\"success\":true}\n",
     "locale=it-IT; Path=/; Max-Age=31536000; SameSite=Lax"},
    {"MemberNameAnyCase", R"({"LOCALE": "de-DE"})", 200, "{\"locale\":\"de-DE\",\"success\":true}\n",
     "locale=de-DE; Path=/; Max-Age=31536000; SameSite=Lax"},
    {"ExactNameWins", R"({"Locale": "xx", "locale": "es-ES"})", 200, "{\"locale\":\"es-ES\",\"success\":true}\n",
     "locale=es-ES; Path=/; Max-Age=31536000; SameSite=Lax"},
    {"LowerCaseCode", R"({"locale": "pt-br"})", 400, "Locale inválido\n", ""},
    {"UnknownCode", R"({"locale": "xx-YY"})", 400, "Locale inválido\n", ""},
    {"Absent", R"({})", 400, "Locale inválido\n", ""},
    {"Null", "null", 400, "Locale inválido\n", ""},
    {"CookieInjection", R"({"locale": "en-US; Domain=evil.example"})", 400, "Locale inválido\n", ""},
    {"EmptyBody", "", 400, "EOF\n", ""},
    {"CutShort", R"({"locale": "de)", 400, "unexpected EOF\n", ""},
    {"NotJson", "locale=de-DE", 400, "invalid character 'l' looking for beginning of value\n", ""},
    {"NumberCode", R"({"locale": 5})", 400, "json: cannot unmarshal number into Go struct field .locale of type string\n", ""},
};

// Case names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Console, ChangeLocale, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return info.param.name; });

// ---- the console's own locale files and the keys its templates and scripts use ----

std::map<std::string, std::map<std::string, std::string>> readRealLocales() {
  // Maps a file name such as "locales/de-DE.json" to its keys and texts. It uses EXPECT with
  // continue because ASSERT cannot be used in a function that returns a value; a file that fails
  // to parse is reported and left out.
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const auto& f : localeFiles().files()) {
    auto parsed = json::Parse(f.data);
    EXPECT_TRUE(parsed.ok()) << f.name;
    if (!parsed.ok()) continue;
    const boost::json::object* obj = parsed->if_object();
    EXPECT_NE(obj, nullptr) << f.name;
    if (obj == nullptr) continue;
    // Creates the entry before the members are read, so a file with an empty object still counts
    // as present.
    auto& texts = out[std::string(f.name)];
    for (const auto& m : *obj) {
      EXPECT_TRUE(m.value().is_string()) << f.name << " " << m.key();
      if (m.value().is_string()) texts[std::string(m.key())] = std::string(m.value().get_string());
    }
  }
  return out;
}

TEST(LocaleFiles, SixFlatFilesWithTheSameKeysAndNoEmptyTexts) {
  auto locales = readRealLocales();
  std::set<std::string> names;
  for (const auto& [name, _] : locales) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"locales/de-DE.json", "locales/en-US.json", "locales/es-ES.json",
                                          "locales/fr-FR.json", "locales/it-IT.json", "locales/pt-BR.json"}));
  // operator[] would add an empty map if the English file were missing; the next line stops the
  // test in that case.
  const auto& en = locales["locales/en-US.json"];
  ASSERT_FALSE(en.empty());
  for (const auto& [name, texts] : locales) {
    for (const auto& [key, text] : texts) {
      EXPECT_FALSE(text.empty()) << name << " " << key;
      EXPECT_TRUE(en.count(key)) << key << " is in " << name << " but not in English";
      // family.name: lower case with underscores (the script reference keeps function names)
      auto dot = key.find('.');
      // "common.save" passes with its dot at 6; ".save" fails because the dot is at 0, and
      // "common." because nothing follows it.
      EXPECT_TRUE(dot != std::string::npos && dot > 0 && dot + 1 < key.size()) << key;
      for (char ch : key.substr(0, dot)) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << key;
    }
    // Together with the check against English above, this makes the key sets equal in both
    // directions.
    for (const auto& [key, _] : en) EXPECT_TRUE(texts.count(key)) << key << " missing in " << name;
  }
}

// A key written twice parses (the decoder keeps one of the two texts), so it is looked for in the
// files' text: one member per line.
TEST(LocaleFiles, NoKeyIsWrittenTwice) {
  for (const auto& f : localeFiles().files()) {
    std::set<std::string> seen;
    std::string_view data(f.data);
    while (!data.empty()) {
      // The last line may have no newline: find then gives npos, and min turns that into the rest
      // of the text.
      const std::size_t end = std::min(data.find('\n'), data.size());
      std::string_view line = data.substr(0, end);
      data.remove_prefix(std::min(end + 1, data.size()));
      const std::size_t open = line.find('"');
      // A key ends at a quote directly followed by a colon. For a line holding "common.save":
      // "Save" this cuts out common.save; lines without such a pair, such as the braces, are
      // skipped.
      const std::size_t close = open == std::string_view::npos ? open : line.find("\":", open + 1);
      if (close == std::string_view::npos) continue;
      const std::string key(line.substr(open + 1, close - open - 1));
      EXPECT_TRUE(seen.insert(key).second) << key << " is written twice in " << f.name;
    }
  }
}

// Scans the template texts for keys without parsing them, so a key must stand there as a complete
// literal. A call such as t('common.' + name) would be collected as "common." and fail the test.
TEST(LocaleFiles, EveryKeyTheTemplatesAndScriptsUseExists) {
  auto locales = readRealLocales();
  const auto& en = locales["locales/en-US.json"];
  std::set<std::string> used;
  auto isWord = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '$';
  };
  // Calls of T in templates and of t / window.t in scripts (not split(', set(' and the like).
  auto collect = [&](std::string_view text, std::string_view opener, char close) {
    for (std::size_t at = text.find(opener); at != std::string_view::npos; at = text.find(opener, at + 1)) {
      // Only the script openers start with t and need a look at the character before. In split('
      // the t follows a letter and is skipped; window.t(' is accepted although a dot precedes it.
      if (opener[0] == 't' && at > 0) {
        bool window_t = at >= 7 && text.substr(at - 7, 7) == "window.";
        if (!window_t && (isWord(text[at - 1]) || text[at - 1] == '.')) continue;
      }
      std::size_t start = at + opener.size();
      std::size_t end = text.find(close, start);
      // Leaving the loop loses nothing: the openers contain the closing quote themselves, so a
      // later opener would have supplied the end looked for here.
      if (end == std::string_view::npos) break;
      used.insert(std::string(text.substr(start, end - start)));
    }
  };
  // Quoted keys of a known family wherever they stand, such as those a page script hands to a
  // helper of its own that calls window.t.
  std::set<std::string> families;
  // Families keep their dot, as in "common.", to match the piece cut from the text up to and
  // including its first dot.
  for (const auto& [key, _] : en) families.insert(key.substr(0, key.find('.') + 1));
  auto collectQuotedKeys = [&](std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      char quote = text[at];
      if (quote != '\'' && quote != '"') continue;
      std::size_t start = at + 1;
      std::size_t dot = text.find('.', start);
      // The limit of 24 characters skips quotes whose next dot is far away, in unrelated text.
      if (dot == std::string_view::npos || dot - start > 24) continue;
      if (!families.count(std::string(text.substr(start, dot - start + 1)))) continue;
      std::size_t end = dot + 1;
      while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= '0' && text[end] <= '9') || text[end] == '_')) ++end;
      // Accepts the key only if the same quote closes it right after the last key character.
      // 'common.save' is taken, while 'common.save.x' stops at the second dot and is not.
      if (end < text.size() && text[end] == quote && end > dot + 1) used.insert(std::string(text.substr(start, end - start)));
    }
  };
  for (const auto& f : templateFiles().files()) {
    collect(f.data, "{{T \"", '"');
    collect(f.data, "(T \"", '"');
    collect(f.data, "t('", '\'');
    collect(f.data, "t(\"", '"');
    collectQuotedKeys(f.data);
  }
  // Guards against a scan that finds nothing, which would let the loop below pass without checking
  // a key.
  ASSERT_FALSE(used.empty());
  for (const auto& key : used) EXPECT_TRUE(en.count(key)) << "templates use " << key << ", the locale files lack it";
  // The core's registration warning.
  EXPECT_TRUE(en.count("functions.name_taken"));
}

}  // namespace
}  // namespace connector::console
