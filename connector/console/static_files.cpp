/*
 * Answers requests for a read-only file set with cache tags, byte ranges and gzip. The constructor
 * works out the type, tags and compressibility of each file once. Serve then turns the URL path
 * into a name inside the set and passes it to ServeFile or ListFolder. ServeFile must decide in a
 * fixed order: whether the Range counts, whether to send gzip, which tag that form has, the
 * preconditions, and only then the body. After construction the one thing still written is a
 * file's compressed copy, filled once under its own flag, which is why Serve can be const.
 */
#include "connector/console/static_files.hpp"

#include <zlib.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connector/console/html_escaper.hpp"
#include "connector/support/strings.hpp"

namespace connector::console {

namespace {

// Clients may reuse a file for 86400 seconds, one day, without asking again, so a changed file can
// go unnoticed that long under the same URL.
constexpr std::string_view kCacheControl = "public, max-age=86400";
constexpr std::size_t kMinCompressBytes = 512;  // smaller files gain nothing from gzip
// Ranges one request may ask for. Each part of a multipart reply carries its own headers (about
// a hundred bytes), so a Range header of many tiny ranges would make a reply many times the file;
// a request beyond this gets the whole file instead.
constexpr std::size_t kMaxRanges = 100;

struct TypeByExtension {
  std::string_view ext;
  std::string_view type;
  bool text;  // worth compressing
};

// Entries need the leading dot and lower-case letters, because typeEntry compares them exactly
// with a lower-cased extension that includes its dot.
constexpr TypeByExtension kTypes[] = {
    {".woff2", "font/woff2", false},
    {".woff", "font/woff", false},
    {".svg", "image/svg+xml", true},
    {".png", "image/png", false},
    {".ico", "image/vnd.microsoft.icon", false},
    {".js", "text/javascript; charset=utf-8", true},
    {".css", "text/css; charset=utf-8", true},
    {".json", "application/json", true},
    {".html", "text/html; charset=utf-8", true},
    {".txt", "text/plain; charset=utf-8", true},
};

// Looks only at the last path component, so a dot in a folder name does not count: "v1.2/readme"
// gives null, while "js/App.min.JS" is looked up as ".js". The pointer refers to the constant
// table and stays valid.
const TypeByExtension* typeEntry(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string ext = ToLowerAscii(base.substr(dot));
  for (const auto& t : kTypes) {
    if (t.ext == ext) return &t;
  }
  return nullptr;
}

// Judges by the first 512 bytes: a control character other than tab, line feed, carriage return or
// form feed means binary. Bytes from 0x80 up pass, so UTF-8 counts as text, and so does an empty
// file.
bool looksLikeText(std::string_view data) {
  for (std::size_t i = 0; i < data.size() && i < 512; ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  }
  return true;
}

// Compresses in one call and returns an empty string on any failure, which ServeFile takes as
// "send the plain bytes". Window bits 15 plus 16 make zlib write a gzip header and trailer instead
// of its own format.
std::string gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // The output must hold the whole result, since deflate is called just once with Z_FINISH;
  // running out of room would end in something other than Z_STREAM_END and count as failure.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated entity-tag list `header` names `etag` ("*" matches any); the
// weak form of comparison, which ignores W/ prefixes.
bool etagListMatches(std::string_view header, std::string_view etag) {
  auto strip = [](std::string_view t) {
    t = trim(t);
    if (t.size() > 2 && t[0] == 'W' && t[1] == '/') t.remove_prefix(2);
    return t;
  };
  std::string_view want = strip(etag);
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = strip(header.substr(0, comma));
    // Without a further comma the rest becomes empty, which ends the loop; the item before it was
    // already taken because substr with npos reaches to the end.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (item == "*" || item == want) return true;
  }
  return false;
}

// Goes through every Accept-Encoding header, as a client may send several. "br, gzip;q=0.5"
// accepts, "gzip;q=0" alone does not, and no such header at all means no gzip.
bool acceptsGzip(const HttpRequest& req) {
  for (const auto& [k, v] : req.headers) {
    if (!EqualFold(k, "Accept-Encoding")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      std::size_t semi = item.find(';');
      std::string_view coding = trim(item.substr(0, semi));
      if (!EqualFold(coding, "gzip") && coding != "*") continue;
      double q = 1;
      if (semi != std::string_view::npos) {
        std::string_view param = trim(item.substr(semi + 1));
        if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          // strtod needs a terminated string, which a view into the header is not, hence the copy.
          // Text that is no number yields 0 and so counts as a refusal.
          std::string text(param.substr(2));
          char* end = nullptr;
          q = std::strtod(text.c_str(), &end);
        }
      }
      if (q > 0) return true;
    }
  }
  return false;
}

// A range produced by parseRanges has a length of at least 1 and lies wholly inside the file, so
// its users can cut it out without further checks.
struct ByteRange {
  std::size_t start = 0;
  std::size_t length = 0;
};

enum class RangeOutcome { kRanges, kInvalid, kNoOverlap };

// Accepts nothing but digits from start to end. A sign, stray characters, an empty string or a
// number too large for size_t gives nullopt.
std::optional<std::size_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes=0-99,200-,-50" against a file of `size` bytes. Ranges that start beyond the end are
// dropped; none left at all is kNoOverlap.
RangeOutcome parseRanges(std::string_view header, std::size_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeOutcome::kInvalid;
  std::string_view rest = header.substr(kPrefix.size());
  bool dropped = false;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::kInvalid;
    std::string_view first = trim(item.substr(0, dash));
    std::string_view last = trim(item.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {  // the last N bytes
      auto n = parseCount(last);
      if (!n) return RangeOutcome::kInvalid;
      // "-0", or any suffix of an empty file, selects no bytes. It is dropped like a start beyond
      // the end, not treated as malformed.
      if (*n == 0 || size == 0) {
        dropped = true;
        continue;
      }
      // A suffix longer than the file means the whole file: "-500" of 200 bytes gives start 0 and
      // length 200.
      std::size_t len = std::min(*n, size);
      r.start = size - len;
      r.length = len;
    } else {
      auto start = parseCount(first);
      if (!start) return RangeOutcome::kInvalid;
      // Tested before the end is read, so on a 200-byte file "900-5" is dropped instead of being
      // invalid. It also rules out size 0 below, where size - 1 would wrap around.
      if (*start >= size) {
        dropped = true;
        continue;
      }
      r.start = *start;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto end = parseCount(last);
        if (!end || *start > *end) return RangeOutcome::kInvalid;
        // The end is inclusive and is cut to the last byte: "100-999" of 200 bytes gives e = 199
        // and length 100.
        std::size_t e = std::min(*end, size - 1);
        r.length = e - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // A list with no items, such as "bytes=,", is malformed; a list whose items were all dropped is
  // well formed but overlaps nothing.
  if (out.empty()) return dropped ? RangeOutcome::kNoOverlap : RangeOutcome::kInvalid;
  return RangeOutcome::kRanges;
}

// The last position is inclusive, hence the minus 1: start 100 and length 100 of 200 bytes gives
// "bytes 100-199/200".
std::string contentRange(const ByteRange& r, std::size_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// 30 hex digits carry 120 random bits. The parts are not searched for the boundary, so this length
// is what keeps it from turning up in their bytes.
std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; ++i) out += kHex[rd() & 15];
  return out;
}

HttpResponse withCommonHeaders(HttpResponse r) {
  r.Set("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace

std::string_view contentTypeByExtension(std::string_view name) {
  const TypeByExtension* t = typeEntry(name);
  return t == nullptr ? std::string_view() : t->type;
}

// What is known of each file before the first request: type, tags, and the compressed bytes once
// a client asked for them.
struct StaticFileServer::Index {
  // The once_flag can be neither copied nor moved, so an Entry has to be built in place in the
  // map, as operator[] does. The mutable members let the const ServeFile fill in the compressed
  // copy.
  struct Entry {
    std::string content_type;
    std::string etag;     // of the bytes as stored
    std::string gz_etag;  // of the compressed form
    bool compressible = false;
    mutable std::once_flag gz_once;
    mutable std::string gz;  // written once under gz_once, read-only afterwards
  };
  // The keys are views and own no text: the names they point at must outlive the index.
  std::unordered_map<std::string_view, Entry> entries;  // by path inside the set
};

StaticFileServer::StaticFileServer(const FileSet& files, std::string root, std::string url_prefix)
    : index_(std::make_unique<Index>()), files_(files), root_(std::move(root)), prefix_(std::move(url_prefix)) {
  for (const EmbeddedFile& f : files_.files()) {
    Index::Entry& e = index_->entries[f.name];
    const TypeByExtension* t = typeEntry(f.name);
    // The content is examined only when the extension is unknown; a known extension decides alone.
    bool text = t != nullptr ? t->text : looksLikeText(f.data);
    e.content_type = t != nullptr ? std::string(t->type)
                                  : std::string(text ? "text/plain; charset=utf-8" : "application/octet-stream");
    std::string tag(f.sha256.substr(0, 20));
    e.etag = "\"" + tag + "\"";
    // The compressed form is a different sequence of bytes and needs its own tag, or a cache could
    // take one form for the other.
    e.gz_etag = "\"" + tag + "-gz\"";
    e.compressible = text && f.data.size() >= kMinCompressBytes;
  }
}

// Defined here because unique_ptr needs the complete Index to delete it, and the header only
// declares that type.
StaticFileServer::~StaticFileServer() = default;

// With prefix "/static/" and root "static", "/static/js/a.js" is looked up as "static/js/a.js" and
// "/static/" as "static". The prefix is compared before decoding, and redirects are built from the
// undecoded path so that its escapes survive.
HttpResponse StaticFileServer::Serve(const HttpRequest& req) const {
  std::string_view raw = req.path;
  if (raw.substr(0, prefix_.size()) != prefix_) return withCommonHeaders(HttpResponse::NotFound());
  auto decoded = PercentDecode(raw.substr(prefix_.size()));
  if (!decoded) return withCommonHeaders(HttpResponse::Text(400, "400 Bad Request: invalid URL escape"));
  std::string_view name = *decoded;
  if (name.find('\0') != std::string_view::npos) return withCommonHeaders(HttpResponse::NotFound());
  const std::string query = req.query.empty() ? std::string() : "?" + req.query;

  bool wants_folder = name.empty() || name.back() == '/';
  std::string_view bare = wants_folder && !name.empty() ? name.substr(0, name.size() - 1) : name;
  std::string inside = bare.empty() ? root_ : root_ + "/" + std::string(bare);

  if (files_.Find(inside) != nullptr) {
    if (wants_folder) {  // a file named like a folder: drop the closing "/"
      HttpResponse r = HttpResponse::Redirect(req, std::string(raw.substr(0, raw.size() - 1)) + query, 301);
      return withCommonHeaders(std::move(r));
    }
    return ServeFile(req, inside);
  }
  if (files_.IsDir(inside)) {
    // The listing's links are relative, and a browser resolves them inside the folder only when
    // the path ends in "/".
    if (!wants_folder) return withCommonHeaders(HttpResponse::Redirect(req, std::string(raw) + "/" + query, 301));
    return ListFolder(inside);
  }
  return withCommonHeaders(HttpResponse::NotFound());
}

HttpResponse StaticFileServer::ListFolder(std::string_view folder) const {
  auto entries = files_.ReadDir(folder);
  if (!entries.ok()) return withCommonHeaders(HttpResponse::NotFound());
  HttpResponse r;
  r.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const DirEntry& e : *entries) {
    std::string slash = e.is_dir ? "/" : "";
    // The name is escaped first for the URL, then for HTML. The folder's slash is added after URL
    // escaping so that it stays a separator, and the link then needs no redirect.
    r.body += "<a href=\"" + htmlEscapeText(urlEscapePart(e.name) + slash) + "\">" + htmlEscapeText(e.name + slash) + "</a>\n";
  }
  r.body += "</pre>\n";
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.Set("Content-Security-Policy", "default-src 'none'");
  r.Set("Cache-Control", "no-cache");
  return withCommonHeaders(std::move(r));
}

// `name` must be in the set: the result of Find is used without a null check, and Serve calls this
// only after finding the file.
HttpResponse StaticFileServer::ServeFile(const HttpRequest& req, std::string_view name) const {
  const EmbeddedFile* file = files_.Find(name);
  const Index::Entry& entry = index_->entries.at(file->name);
  const std::string range_header = req.Header("Range");
  bool use_range = !range_header.empty();

  // A Range with If-Range is honoured only while the client's copy is current.
  if (use_range && req.HasHeader("If-Range")) {
    std::string if_range(trim(req.Header("If-Range")));
    // The comparison is exact and against the stored form's tag only. A date, a weak tag or the
    // gzip tag does not match, and the whole file is sent.
    if (if_range != entry.etag) use_range = false;
  }

  bool gz = !use_range && entry.compressible && acceptsGzip(req);
  if (gz) {
    // Simultaneous first requests wait here for one compression. Its outcome is final: after a
    // failure, or a copy no smaller than the file, every later request gets the plain bytes.
    std::call_once(entry.gz_once, [&] { entry.gz = gzip(file->data); });
    if (entry.gz.empty() || entry.gz.size() >= file->data.size()) gz = false;
  }
  const std::string& etag = gz ? entry.gz_etag : entry.etag;

  HttpResponse r;
  r.Set("Accept-Ranges", "bytes");
  r.Set("Cache-Control", std::string(kCacheControl));
  r.Set("ETag", etag);
  // Set on the plain reply too, so that a shared cache keeps the two forms apart by what the
  // client accepts.
  if (entry.compressible) r.Set("Vary", "Accept-Encoding");
  r.Set("X-Content-Type-Options", "nosniff");

  const bool get_like = req.method == "GET" || req.method == "HEAD";
  // Either form's tag satisfies If-Match, since both stand for the same file content.
  if (std::string im = req.Header("If-Match"); !im.empty() && !etagListMatches(im, entry.etag) &&
                                                !etagListMatches(im, entry.gz_etag)) {
    r.status = 412;
    return r;
  }
  // Compared with the tag of the form this request would receive, so a client holding the plain
  // copy that now accepts gzip is sent the file again.
  if (std::string inm = req.Header("If-None-Match"); !inm.empty() && etagListMatches(inm, etag)) {
    r.status = get_like ? 304 : 412;
    return r;
  }

  r.Set("Content-Type", entry.content_type);
  // Whole files are sent from where they lie (compiled-in bytes, or the compressed copy kept here).
  auto whole = [&](std::string_view bytes) {
    if (files_.Static()) {
      r.static_body = bytes;
    } else {
      r.body.assign(bytes);
    }
  };
  if (gz) {
    r.Set("Content-Encoding", "gzip");
    whole(entry.gz);
    return r;
  }

  const std::string_view data = file->data;
  if (use_range) {
    std::vector<ByteRange> ranges;
    switch (parseRanges(range_header, data.size(), ranges)) {
      // Both 416 replies start afresh, leaving behind the ETag and Cache-Control already set in
      // `r`. This one also states the file's size, so that the client can ask again with a range
      // that fits.
      case RangeOutcome::kNoOverlap: {
        HttpResponse bad = HttpResponse::Text(416, "invalid range: failed to overlap");
        bad.Set("Content-Range", "bytes */" + std::to_string(data.size()));
        return withCommonHeaders(std::move(bad));
      }
      case RangeOutcome::kInvalid:
        return withCommonHeaders(HttpResponse::Text(416, "invalid range"));
      case RangeOutcome::kRanges: break;
    }
    // Overlaps count twice: "0-149,100-199" of a 200-byte file adds up to 250 and is answered with
    // the whole file.
    std::size_t sum = 0;
    for (const auto& br : ranges) sum += br.length;
    // Ranges that ask for more than the file, or too many of them, get the whole file.
    if (sum <= data.size() && ranges.size() <= kMaxRanges) {
      r.status = 206;
      if (ranges.size() == 1) {
        r.Set("Content-Range", contentRange(ranges[0], data.size()));
        r.body.assign(data.substr(ranges[0].start, ranges[0].length));
        return r;
      }
      const std::string boundary = randomBoundary();
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        // The line break before a delimiter belongs to the delimiter, not to the part's data, and
        // the first one has no part before it.
        r.body += i == 0 ? "--" : "\r\n--";
        r.body += boundary + "\r\nContent-Range: " + contentRange(ranges[i], data.size()) +
                  "\r\nContent-Type: " + entry.content_type + "\r\n\r\n";
        r.body.append(data.substr(ranges[i].start, ranges[i].length));
      }
      r.body += "\r\n--" + boundary + "--\r\n";
      r.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      return r;
    }
  }
  // Reached without a usable Range, or when the ranges asked for too much; the status is then
  // still the one `r` began with.
  whole(data);
  return r;
}

Handler staticFilesHandler() {
  // Created on the first call and never deleted, because replies may point into its compressed
  // copies until the program ends.
  static const StaticFileServer* server = new StaticFileServer(staticFiles(), "static", "/static/");
  return Handler([](const HttpRequest& req) { return server->Serve(req); }).NonBlocking();
}

}  // namespace connector::console
