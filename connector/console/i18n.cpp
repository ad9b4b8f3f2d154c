/*
 * Serves translations from one table that is not changed after it is installed. loadLocales builds
 * a new table aside and swaps a shared pointer under a lock; a LocaleTexts keeps the pointer it
 * found and reads without locking, so a reload does not disturb it. A missing text comes from the
 * fallback locale, and failing that the key itself is shown. Requests name their locale in a
 * cookie, which changeLocaleHandler sets after checking the new code.
 */
#include "connector/console/i18n.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "connector/support/json.hpp"
#include "connector/support/log.hpp"

namespace connector::console {

// Together with std::equal_to<> the is_transparent mark lets find() take a string_view, so a
// look-up builds no temporary std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct LocaleTable {
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> texts;
  std::string json;  // the page scripts' copy, written once at load
};

struct TranslationTable {
  std::map<std::string, LocaleTable, std::less<>> locales;
};

namespace {

namespace bj = boost::json;

struct Installed {
  std::shared_mutex mu;
  // Starts as an empty table and not as null, so look-ups work before the first load: Translate
  // returns the key and Json returns "{}".
  std::shared_ptr<const TranslationTable> table = std::make_shared<TranslationTable>();  // guarded by mu
};

Installed& installed() {
  static Installed* i = new Installed();  // lives as long as the process
  return *i;
}

std::shared_ptr<const TranslationTable> currentTable() {
  // Held only while the pointer is copied. The copy keeps that table alive after a reload has
  // replaced it.
  std::shared_lock lock(installed().mu);
  return installed().table;
}

// The result points into the table, so it is valid only while the caller holds that table.
const LocaleTable* find(const TranslationTable& t, std::string_view locale) {
  auto it = t.locales.find(locale);
  return it == t.locales.end() ? nullptr : &it->second;
}

// One locale file: a JSON object whose members are all texts (the dots belong to the keys).
Result<LocaleTable> decodeLocale(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const bj::object* obj = parsed->if_object();
  if (obj == nullptr) {
    return Error::Make(Errc::kInvalidInput, fmt::format("json: cannot unmarshal {} into Go value of type map[string]string",
                                                        json::GoKindName(*parsed)));
  }
  LocaleTable out;
  bj::object sorted;
  for (const auto& member : *obj) {
    const bj::string* s = member.value().if_string();
    // One member that is not a text refuses the whole file, and with it the load.
    if (s == nullptr) {
      return Error::Make(Errc::kInvalidInput, fmt::format("json: cannot unmarshal {} into Go value of type string",
                                                          json::GoKindName(member.value())));
    }
    out.texts[std::string(member.key())] = std::string(s->data(), s->size());
  }
  for (const auto& [k, v] : out.texts) sorted[k] = v;
  auto written = json::Write(sorted);  // map keys sorted, <, > and & escaped
  // If the JSON cannot be written, the locale still loads and the page scripts get an empty
  // object.
  out.json = written.ok() ? std::move(*written) : std::string("{}");
  return out;
}

}  // namespace

// own_ and fallback_ point into the table that table_ holds, so table_ is set first and must be
// kept as long as they are used.
LocaleTexts::LocaleTexts(std::string_view locale) : table_(currentTable()) {
  own_ = find(*table_, locale);
  // Null when the fallback locale itself was asked for, which saves searching the same texts
  // twice.
  fallback_ = locale == kFallbackLocale ? nullptr : find(*table_, kFallbackLocale);
}

// The view returned points into the table or is the caller's own key, so it must not outlive
// either of them.
std::string_view LocaleTexts::Translate(std::string_view key) const {
  if (own_ != nullptr) {
    if (auto it = own_->texts.find(key); it != own_->texts.end()) return it->second;
  }
  if (fallback_ != nullptr) {
    if (auto it = fallback_->texts.find(key); it != fallback_->texts.end()) return it->second;
  }
  return key;
}

// Chooses a whole table and does not fill gaps: a key missing from the own locale is absent here,
// although Translate would find it in the fallback.
std::string_view LocaleTexts::Json() const {
  if (own_ != nullptr) return own_->json;
  if (const LocaleTable* en = find(*table_, kFallbackLocale)) return en->json;
  return "{}";
}

Result<void> loadLocales(const FileSet& files) {
  auto entries = files.ReadDir("locales");
  if (!entries.ok()) return entries.error();
  auto table = std::make_shared<TranslationTable>();
  for (const DirEntry& e : *entries) {
    if (e.is_dir) continue;
    const std::string path = "locales/" + e.name;
    auto data = files.ReadFile(path);
    if (!data.ok()) return data.error();
    auto decoded = decodeLocale(*data);
    if (!decoded.ok()) return decoded.error().Wrap(path);
    // Cuts the last five characters, the length of ".json": "en.json" has 7, which leaves "en". A
    // name of five characters or fewer gives an empty code.
    std::string code = e.name.size() > 5 ? e.name.substr(0, e.name.size() - 5) : std::string();
    table->locales[code] = std::move(*decoded);
  }
  // Read before the move below, which leaves table null.
  std::size_t count = table->locales.size();
  {
    // Reached only when the files have all been read and decoded; an earlier error returns with
    // the installed table untouched.
    std::unique_lock lock(installed().mu);
    installed().table = std::move(table);
  }
  log::Logf("i18n: loaded {} locales", count);
  return {};
}

Result<void> loadLocales() { return loadLocales(localeFiles()); }

std::string Translate(std::string_view locale, std::string_view key) {
  // The text is copied before the temporary LocaleTexts lets go of its table.
  return std::string(LocaleTexts(locale).Translate(key));
}

std::function<std::string(const std::string&)> GetTranslateFuncForLocale(std::string locale) {
  // The function holds its LocaleTexts, so it keeps answering from the table current at this
  // moment, even after a later load.
  return [texts = LocaleTexts(locale)](const std::string& key) { return std::string(texts.Translate(key)); };
}

std::string I18NJsonForLocale(std::string_view locale) { return std::string(LocaleTexts(locale).Json()); }

std::string GetLocaleFromRequest(const HttpRequest& req) {
  auto cookie = req.Cookie("locale");
  // The cookie's value is returned as it came; for a code without a table LocaleTexts uses the
  // fallback texts.
  if (cookie && !cookie->empty()) return *cookie;
  return std::string(kDefaultLocale);
}

bool isSupportedLocale(std::string_view code) {
  for (auto c : kLocaleCodes) {
    if (c == code) return true;
  }
  return false;
}

void SetLocaleCookie(HttpResponse& res, std::string_view code) {
  // Max-Age is 365 * 86400 = 31536000 seconds. Add leaves other Set-Cookie headers in place. The
  // code is inserted unescaped, so callers must pass one that isSupportedLocale accepts.
  res.Add("Set-Cookie", fmt::format("locale={}; Path=/; Max-Age=31536000; SameSite=Lax", code));
}

namespace {

// The body {"locale": text} read the way Go's JSON decoder fills a record: member names matched
// without regard to case (an exact match wins), other members ignored, null leaves it empty.
Result<std::string> decodeLocaleRequest(std::string_view body) {
  bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) return Error::Make(Errc::kInvalidInput, "EOF");
  auto parsed = json::Parse(body);
  if (!parsed.ok()) {
    // A stream decoder reports a document cut short as "unexpected EOF".
    if (parsed.error().Text() == "unexpected end of JSON input") return Error::Make(Errc::kInvalidInput, "unexpected EOF");
    return parsed.error();
  }
  // A null body, like a missing or null member further down, gives an empty text and no error; the
  // caller's isSupportedLocale check then decides.
  if (parsed->is_null()) return std::string();
  const bj::object* obj = parsed->if_object();
  if (obj == nullptr) {
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("json: cannot unmarshal {} into Go value of type struct {{ Locale string }}",
                                   json::GoKindName(*parsed)));
  }
  const bj::value* chosen = nullptr;
  for (const auto& member : *obj) {
    if (member.key() == "locale") {
      chosen = &member.value();
      break;
    }
    // Keeps the first inexact match but reads on, since an exact one may follow: {"Locale": "a",
    // "locale": "b"} gives "b".
    if (chosen == nullptr && EqualFold(member.key(), "locale")) chosen = &member.value();
  }
  if (chosen == nullptr || chosen->is_null()) return std::string();
  const bj::string* s = chosen->if_string();
  if (s == nullptr) {
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("json: cannot unmarshal {} into Go struct field .locale of type string",
                                   json::GoKindName(*chosen)));
  }
  return std::string(s->data(), s->size());
}

}  // namespace

HttpResponse changeLocaleHandler(const HttpRequest& req) {
  auto code = decodeLocaleRequest(req.body);
  if (!code.ok()) return HttpResponse::Text(400, code.error().Text());
  // Must come before the log line and the cookie, so that only a listed code reaches them.
  if (!isSupportedLocale(*code)) return HttpResponse::Text(400, "Locale inválido");
  log::Logf("🌍 Language changed to: {}", *code);
  bj::object o;
  o["locale"] = *code;
  o["success"] = true;
  HttpResponse r = JsonReply(200, o);
  SetLocaleCookie(r, *code);
  return r;
}

}  // namespace connector::console
