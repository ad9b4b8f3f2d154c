// Page rendering: the template set of templates/*.html executed per request with the request's
// language, escaped by context, under a Content-Security-Policy with a fresh script nonce.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "connector/console/html_escaper.hpp"
#include "connector/console/i18n.hpp"
#include "connector/console/web_ui.hpp"
#include "connector/support/gotemplate.hpp"
#include "connector/support/log.hpp"

namespace connector::console {
namespace {

using TemplateSet = std::shared_ptr<const tmpl::Template>;

// Hands the engine's output to the HTML context escaper.
class PageEscaper final : public tmpl::Escaper {
 public:
  explicit PageEscaper(std::string nonce) : html_(std::move(nonce)) {}

  void Text(std::string_view text, std::string& out) override { html_.Text(text, out); }

  Result<void> Print(const tmpl::Value& v, std::string& out) override {
    if (v.IsNil()) return html_.Print({}, PrintKind::kNothing, out);  // a missing field prints nothing
    scratch_.clear();
    tmpl::AppendPrinted(scratch_, v);
    PrintKind kind = v.content() == tmpl::Content::kJS ? PrintKind::kTrustedJS : PrintKind::kText;
    return html_.Print(scratch_, kind, out);
  }

  Result<void> Finish(std::string& out) override { return html_.Finish(out); }

 private:
  HtmlContextEscaper html_;
  std::string scratch_;
};

// Every templates/*.html file (not the page scripts, not subfolders), each named by its file name.
Result<TemplateSet> parseTemplateSet(const FileSet& files) {
  constexpr std::string_view kFolder = "templates/";
  std::vector<tmpl::SourceFile> sources;
  for (const EmbeddedFile& f : files.files()) {
    std::string_view name = f.name;
    if (name.substr(0, kFolder.size()) != kFolder) continue;
    name.remove_prefix(kFolder.size());
    if (name.find('/') != std::string_view::npos || name.size() <= 5 || name.substr(name.size() - 5) != ".html") continue;
    sources.push_back({std::string(name), std::string(f.data)});
  }
  tmpl::ParseOptions opts;
  opts.functions = {"T", "I18NJson"};
  auto parsed = tmpl::Template::ParseFiles(sources, opts);
  if (!parsed.ok()) return Error::Wrap(parsed.error(), "erro ao parsear templates: " + parsed.error().Text());
  return *parsed;
}

// The compiled-in templates never change while the agent runs: parse them once.
const Result<TemplateSet>& embeddedTemplateSet() {
  static const Result<TemplateSet> set = parseTemplateSet(templateFiles());
  return set;
}

std::string newNonce() {
  std::array<unsigned char, 18> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    log::Line("❌ no random bytes for a page nonce");
    std::abort();  // the process's random source is gone: nothing secure can run any more
  }
  std::array<unsigned char, 32> text{};  // 4 * 18 / 3 characters and the final NUL
  int n = EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

Result<tmpl::Value> wrongArgs(std::string_view fn, std::size_t want, std::size_t got) {
  return Error::Make(Errc::kInvalidInput,
                     fmt::format("wrong number of args for {}: want {} got {}", fn, want, got));
}

Result<tmpl::Value> callT(const LocaleTexts& texts, std::span<const tmpl::Value> args) {
  if (args.size() != 1) return wrongArgs("T", 1, args.size());
  const boost::json::string* key = args[0].Json().if_string();
  if (key == nullptr) return Error::Make(Errc::kInvalidInput, "T wants a text key");
  return tmpl::Value(std::string(texts.Translate(std::string_view(key->data(), key->size()))));
}

// Executes page `name` of `set` in the language of `texts` into `body`, with `nonce` on its scripts.
Result<void> execute(const tmpl::Template& set, std::string_view name, const LocaleTexts& texts,
                     const std::string& nonce, std::string& body) {
  tmpl::FunctionMap functions;
  functions.emplace("T", [&texts](std::span<const tmpl::Value> args) { return callT(texts, args); });
  functions.emplace("I18NJson", [&texts](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
    if (!args.empty()) return wrongArgs("I18NJson", 0, args.size());
    return tmpl::Value::Trusted(std::string(texts.Json()), tmpl::Content::kJS);
  });
  PageEscaper escaper(nonce);
  tmpl::RenderOptions opts;
  opts.functions = &functions;
  opts.escaper = &escaper;
  static const boost::json::value kNoData = boost::json::object();
  return set.ExecuteTemplate(body, name, tmpl::Value::Ref(kNoData), opts);
}

// A page comes out the same for every request of one language but for its script nonce (pages
// get no data, and the texts never change after loading): the compiled-in pages are rendered once
// per language with a stand-in nonce, and each request gets a copy with its own nonce written over
// the stand-in's places.
struct RenderedPage {
  std::shared_ptr<const void> table;  // the translation table it was rendered with (kept alive)
  std::string body;                 // rendered with standInNonce()
  std::vector<std::size_t> nonce_at;  // where the stand-in stands in body
};

const std::string& standInNonce() {
  static const std::string nonce = newNonce();
  return nonce;
}

class PageCache {
 public:
  std::shared_ptr<const RenderedPage> Find(const std::string& key, const std::shared_ptr<const void>& table) const {
    std::shared_lock lock(mu_);
    auto it = pages_.find(key);
    return it != pages_.end() && it->second->table == table ? it->second : nullptr;
  }
  void Put(const std::string& key, std::shared_ptr<const RenderedPage> page) {
    std::unique_lock lock(mu_);
    pages_[key] = std::move(page);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const RenderedPage>, std::less<>> pages_;  // guarded by mu_
};

PageCache& pageCache() {
  static PageCache* cache = new PageCache();  // lives as long as the process
  return *cache;
}

Result<std::shared_ptr<const RenderedPage>> cachedPage(const tmpl::Template& set, std::string_view name,
                                                       const std::string& locale, const LocaleTexts& texts) {
  // A locale the table lacks renders exactly as the English fallback: one entry serves them all.
  const std::string key = std::string(name) + "|" + (texts.Known() ? locale : std::string(kFallbackLocale));
  if (auto hit = pageCache().Find(key, texts.Table())) return hit;
  auto page = std::make_shared<RenderedPage>();
  page->table = texts.Table();
  if (auto done = execute(set, name, texts, standInNonce(), page->body); !done.ok()) return done.error();
  const std::string& stand_in = standInNonce();
  for (auto at = page->body.find(stand_in); at != std::string::npos; at = page->body.find(stand_in, at + 1))
    page->nonce_at.push_back(at);
  pageCache().Put(key, page);
  return std::shared_ptr<const RenderedPage>(std::move(page));
}

void setPageHeaders(HttpResponse& res, const std::string& nonce) {
  res.status = 200;
  res.Set("Content-Security-Policy", pageSecurityPolicy(nonce));
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("X-Frame-Options", "DENY");
  res.Set("Referrer-Policy", "same-origin");
  res.Set("Cache-Control", "no-store");
}

Result<void> render(HttpResponse& res, const HttpRequest& req, std::string_view name,
                    const Result<TemplateSet>& set, bool use_cache) {
  const std::string locale = GetLocaleFromRequest(req);
  log::Logf("🌐 Locale detectado: {} para template: {}", locale, name);
  if (!set.ok()) return set.error();

  const LocaleTexts texts(locale);
  const std::string nonce = newNonce();
  res.Set("Content-Type", "text/html; charset=utf-8");
  log::Logf("📝 Executing template: {}", name);
  Result<void> done = Ok();
  if (use_cache) {
    auto page = cachedPage(**set, name, locale, texts);
    if (page.ok()) {
      res.body = (*page)->body;
      for (std::size_t at : (*page)->nonce_at) res.body.replace(at, nonce.size(), nonce);
    } else {
      done = page.error();
    }
  } else {
    done = execute(**set, name, texts, nonce, res.body);
  }
  if (!done.ok()) {
    log::Logf("❌ Erro ao executar template: {}", done.error().Text());
    res.body.clear();
    return done.error();
  }
  setPageHeaders(res, nonce);
  log::Logf("✅ Template {} executado com sucesso", name);
  return Ok();
}

}  // namespace

std::string pageSecurityPolicy(std::string_view nonce) {
  return fmt::format(
      "default-src 'self'; script-src 'self' 'nonce-{}'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
      "frame-ancestors 'none'",
      nonce);
}

Result<void> renderTemplateWithLocale(HttpResponse& res, const HttpRequest& req, std::string_view name) {
  return render(res, req, name, embeddedTemplateSet(), /*use_cache=*/true);
}

Result<void> renderTemplateFromSet(HttpResponse& res, const HttpRequest& req, std::string_view name,
                                   const FileSet& files) {
  return render(res, req, name, parseTemplateSet(files), /*use_cache=*/false);
}

}  // namespace connector::console
