#pragma once
// The console's texts in six languages. One translation table per process, loaded once at start-up
// from the embedded locale files (locales/<code>.json: flat objects of key -> text) and never
// changed afterwards; any thread may read it.
//
//   Translate("de-DE", "common.save")   the German text; else the English one; else the key
//   I18NJsonForLocale("fr-FR")          the whole French table as JSON for the page scripts
//   GetLocaleFromRequest(req)           the "locale" cookie, or "pt-BR"
//
// Page rendering takes one LocaleTexts per request, so a page's many lookups share one snapshot.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "connector/console/embedded_files.hpp"
#include "connector/console/http_types.hpp"
#include "connector/support/error.hpp"

namespace connector::console {

/// The six locale codes the console offers, in the language selector's order.
inline constexpr std::array<std::string_view, 6> kLocaleCodes = {"pt-BR", "en-US", "es-ES",
                                                                 "de-DE", "fr-FR", "it-IT"};
inline constexpr std::string_view kDefaultLocale = "pt-BR";   // a request without a choice
inline constexpr std::string_view kFallbackLocale = "en-US";  // texts a locale lacks

struct TranslationTable;  // i18n.cpp
struct LocaleTable;       // i18n.cpp

/// The texts of one locale, resolved once: lookups need no lock. Cheap to copy.
class LocaleTexts {
 public:
  /// The installed table's texts for `locale`.
  explicit LocaleTexts(std::string_view locale);

  /// The locale's text for `key`; else the "en-US" text; else the key itself.
  std::string_view Translate(std::string_view key) const;
  /// The JSON object of the locale's whole table (the "en-US" table for a locale the table does not
  /// hold; "{}" for an empty table), keys in ascending order, "<", ">" and "&" escaped as \u003c,
  /// \u003e, \u0026 so the text can stand inside a script element.
  std::string_view Json() const;

  /// True when the table holds this locale itself (not only the "en-US" fallback).
  bool Known() const { return own_ != nullptr; }
  /// The translation table these texts come from (a later load installs another one); holding it
  /// keeps it alive.
  std::shared_ptr<const void> Table() const { return table_; }

 private:
  std::shared_ptr<const TranslationTable> table_;
  const LocaleTable* own_ = nullptr;       // the locale's texts, or null
  const LocaleTable* fallback_ = nullptr;  // the "en-US" texts, or null
};

/// Builds a new table from locales/*.json of `files` and installs it, replacing the old one whole.
/// A file that cannot be read or is not a flat object of texts fails the load before anything is
/// installed. Logs "i18n: loaded <n> locales" on success.
Result<void> loadLocales(const FileSet& files);
/// loadLocales(localeFiles()).
Result<void> loadLocales();

/// The text of `key` in `locale`, falling back to "en-US" key by key, then to the key.
std::string Translate(std::string_view locale, std::string_view key);
/// A function key -> Translate(locale, key).
std::function<std::string(const std::string&)> GetTranslateFuncForLocale(std::string locale);
/// The JSON of one locale's table for the page scripts (see LocaleTexts::Json).
std::string I18NJsonForLocale(std::string_view locale);

/// The request's locale: the value of its first "locale" cookie when not empty (unchecked), else
/// "pt-BR". No other header is consulted.
std::string GetLocaleFromRequest(const HttpRequest& req);
/// True for one of the six codes, exactly as written.
bool isSupportedLocale(std::string_view code);

/// Adds "locale=<code>; Path=/; Max-Age=31536000; SameSite=Lax" (readable by the page scripts).
void SetLocaleCookie(HttpResponse& res, std::string_view code);
/// POST /api/locale: {"locale": code} -> sets the cookie, answers {"locale", "success": true};
/// 400 with the decoder's text for a body that does not decode, "Locale inválido" for another code.
HttpResponse changeLocaleHandler(const HttpRequest& req);

}  // namespace connector::console
