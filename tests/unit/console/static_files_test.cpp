/*
 * Checks how StaticFileServer answers requests, first over a small in-memory file set and then
 * over the files embedded in the console. Most cases are rows of one table: request() builds the
 * request, Serve() answers it directly, and status, body and headers are compared. Separate tests
 * cover what a row can't express, such as the tags of plain and compressed replies. The last test
 * starts a real WebServer and sends several requests over one connection, so the framing of the
 * replies is checked too.
 */
#include "connector/console/static_files.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "connector/console/embedded_files.hpp"
#include "connector/console/router.hpp"
#include "connector/console/web_server.hpp"
#include "tests/support/http_test_client.hpp"

namespace connector::console {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 10 digits plus 60 times 13 characters make 790 bytes. The leading digits make range results easy
// to read: bytes 2-3 are "23".
const std::string kText = "0123456789" + repeat("console text ", 60);  // long enough to compress
// The length 16 is passed explicitly because the header holds zero bytes, at which a plain C
// string would end. With the padding the file has 716 bytes, so it is not its small size that
// keeps it uncompressed.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + repeat("x", 700);

// Built on the first call and then shared. "other/secret.txt" lies outside the "static" folder
// that the servers are given, so it must never be reachable through "/static/".
const FileSet& sampleSet() {
  static const FileSet set = FileSet::FromMemory({
      {"static/notes.txt", kText},
      {"static/logo.png", kPng},
      {"static/lib/app.js", "console.log(1);\n"},
      {"static/lib/deeper/style.css", "p{}"},
      {"static/lib/a b&<c>.svg", "<svg/>"},
      {"static/LICENSE", "MIT License\n"},
      {"other/secret.txt", "not served"},
  });
  return set;
}

// Splits the target at the first '?': "/static/lib?x=1" gives the path "/static/lib" and the query
// "x=1". Without a '?', find returns npos and substr keeps the whole target. Percent escapes are
// left as they are, so decoding them, or refusing "%zz", is up to the server.
HttpRequest request(const std::string& method, const std::string& target, HeaderList headers = {}) {
  HttpRequest q;
  q.method = method;
  q.target = target;
  auto qm = target.find('?');
  q.path = target.substr(0, qm);
  if (qm != std::string::npos) q.query = target.substr(qm + 1);
  q.headers = std::move(headers);
  return q;
}

// Unpacks a whole gzip stream in one call. Failures come back as marker text instead of an
// exception, so the caller's comparison with the expected file fails and shows the reason.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect the gzip wrapper; 15 is the largest window, 32
  // KiB.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<init failed>";
  // The output is limited to 1 MiB. A larger file would not reach Z_STREAM_END and would be
  // reported as a failed inflate, so raise this if a bigger asset is tested.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // total_out is the number of bytes really written; without the cut the string would keep its
  // trailing zeros.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

// One request and the reply expected for it. When body_contains is empty, body is compared
// exactly, so a row with both empty, such as a 304, demands an empty body.
struct StaticCase {
  std::string name;
  std::string method;
  std::string target;
  HeaderList headers;
  int status;
  std::string body;          // exact body ("" with body_contains to skip)
  std::string body_contains;  // a part of the body instead
  HeaderList want_headers;   // headers that must have exactly these values ("" = absent)
  friend void PrintTo(const StaticCase& c, std::ostream* os) { *os << c.name; }
};

class StaticFiles : public ::testing::TestWithParam<StaticCase> {};

TEST_P(StaticFiles, AnswerLikeAFileServer) {
  const auto& c = GetParam();
  // One server is shared by the rows, built when the first of them runs, so a row must not depend
  // on what an earlier one asked for.
  static const StaticFileServer server(sampleSet(), "static", "/static/");
  HttpResponse r = server.Serve(request(c.method, c.target, c.headers));
  EXPECT_EQ(r.status, c.status);
  if (c.body_contains.empty()) {
    EXPECT_EQ(r.Body(), c.body);
  } else {
    EXPECT_NE(r.Body().find(c.body_contains), std::string::npos) << r.Body();
  }
  for (const auto& [name, value] : c.want_headers) EXPECT_EQ(r.Get(name), value) << name;
  // Checked outside the table because error replies, redirects and 304s must carry this header as
  // well as files.
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
}

// "bytes=0-0,1-1,...": `n` ranges of one byte each.
std::string oneByteRanges(std::size_t n) {
  std::string out = "bytes=";
  // For n = 3 this gives "bytes=0-0,1-1,2-2"; the comma is left out before the first range only.
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  return out;
}

const std::string kNotFound = "404 page not found\n";
// kText must stay above this line, and both above the table: these globals are initialised in
// order of definition, and the rows read them while being built.
const std::string kSize = std::to_string(kText.size());

// Range numbers follow from the 790 bytes of kText: "bytes=-4" must give "bytes 786-789/790", and
// "bytes=787-" the last three bytes. app.js has 16 bytes, so "bytes=0-,0-" would send 32 and gets
// the whole file with 200 instead. The HEAD row expects the full body because Serve() still fills
// it in; the connection test at the end checks that it is not sent. If-None-Match "*" gives 304
// for GET but 412 for POST.
const std::vector<StaticCase> kStaticCases = {
    {"TextFile", "GET", "/static/notes.txt", {}, 200, kText, "",
     {{"Content-Type", "text/plain; charset=utf-8"}, {"Accept-Ranges", "bytes"},
      {"Cache-Control", "public, max-age=86400"}, {"Vary", "Accept-Encoding"}, {"Content-Encoding", ""}}},
    {"ScriptType", "GET", "/static/lib/app.js", {}, 200, "console.log(1);\n", "",
     {{"Content-Type", "text/javascript; charset=utf-8"}}},
    {"StyleType", "GET", "/static/lib/deeper/style.css", {}, 200, "p{}", "", {{"Content-Type", "text/css; charset=utf-8"}}},
    {"PngType", "GET", "/static/logo.png", {}, 200, kPng, "", {{"Content-Type", "image/png"}, {"Vary", ""}}},
    {"NoExtensionTextSniffed", "GET", "/static/LICENSE", {}, 200, "MIT License\n", "",
     {{"Content-Type", "text/plain; charset=utf-8"}}},
    {"EscapedName", "GET", "/static/lib/a%20b%26%3Cc%3E.svg", {}, 200, "<svg/>", "", {{"Content-Type", "image/svg+xml"}}},
    {"AnyMethodLikeGet", "POST", "/static/lib/app.js", {}, 200, "console.log(1);\n", "", {}},
    {"HeadCarriesHeaders", "HEAD", "/static/logo.png", {}, 200, kPng, "", {{"Content-Type", "image/png"}}},
    {"Missing", "GET", "/static/nope.js", {}, 404, kNotFound, "", {}},
    {"OutsideTheFolderNotServed", "GET", "/static/../other/secret.txt", {}, 404, kNotFound, "", {}},
    {"BadEscape", "GET", "/static/%zz", {}, 400, "400 Bad Request: invalid URL escape\n", "", {}},
    {"FolderWithoutSlashRedirects", "GET", "/static/lib?x=1", {}, 301, "", "/static/lib/?x=1",
     {{"Location", "/static/lib/?x=1"}}},
    {"FileWithSlashRedirects", "GET", "/static/lib/app.js/", {}, 301, "", "/static/lib/app.js",
     {{"Location", "/static/lib/app.js"}}},
    {"RootListing", "GET", "/static/", {}, 200,
     "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
     "<a href=\"LICENSE\">LICENSE</a>\n<a href=\"lib/\">lib/</a>\n<a href=\"logo.png\">logo.png</a>\n"
     "<a href=\"notes.txt\">notes.txt</a>\n</pre>\n",
     "", {{"Content-Type", "text/html; charset=utf-8"}}},
    {"FolderListingEscapesNames", "GET", "/static/lib/", {}, 200, "",
     "<a href=\"a%20b%26%3Cc%3E.svg\">a b&amp;&lt;c&gt;.svg</a>\n<a href=\"app.js\">app.js</a>\n"
     "<a href=\"deeper/\">deeper/</a>\n",
     {}},

    // ranges
    {"RangeFirstBytes", "GET", "/static/notes.txt", {{"Range", "bytes=0-4"}}, 206, "01234", "",
     {{"Content-Range", "bytes 0-4/" + kSize}, {"Content-Encoding", ""}}},
    {"RangeOpenEnd", "GET", "/static/notes.txt", {{"Range", "bytes=" + std::to_string(kText.size() - 3) + "-"}}, 206,
     kText.substr(kText.size() - 3), "", {}},
    {"RangeSuffix", "GET", "/static/notes.txt", {{"Range", "bytes=-4"}}, 206, kText.substr(kText.size() - 4), "",
     {{"Content-Range", "bytes " + std::to_string(kText.size() - 4) + "-" + std::to_string(kText.size() - 1) + "/" + kSize}}},
    {"RangeEndClamped", "GET", "/static/notes.txt", {{"Range", "bytes=5-999999"}}, 206, kText.substr(5), "", {}},
    {"RangeWithGzipStaysPlain", "GET", "/static/notes.txt", {{"Range", "bytes=2-3"}, {"Accept-Encoding", "gzip"}}, 206,
     "23", "", {{"Content-Encoding", ""}}},
    {"RangesMultipart", "GET", "/static/notes.txt", {{"Range", "bytes=0-1, 4-5"}}, 206, "",
     "Content-Range: bytes 4-5/" + kSize + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45\r\n--", {}},
    {"RangeBeyondEnd", "GET", "/static/notes.txt", {{"Range", "bytes=999999-"}}, 416, "invalid range: failed to overlap\n",
     "", {{"Content-Range", "bytes */" + kSize}}},
    {"RangeMalformed", "GET", "/static/notes.txt", {{"Range", "bytes=x-1"}}, 416, "invalid range\n", "", {}},
    {"RangeOtherUnit", "GET", "/static/notes.txt", {{"Range", "lines=1-2"}}, 416, "invalid range\n", "", {}},
    {"RangeReversed", "GET", "/static/notes.txt", {{"Range", "bytes=5-1"}}, 416, "invalid range\n", "", {}},
    // Every byte asked for on its own would make a reply a hundred times the file (the part
    // headers), built in memory: a client asking for that many ranges gets the file whole.
    {"ManyRangesGiveWhole", "GET", "/static/notes.txt", {{"Range", oneByteRanges(kText.size())}}, 200, kText, "", {}},
    {"RangesLargerThanFileGiveWhole", "GET", "/static/lib/app.js", {{"Range", "bytes=0-,0-"}}, 200, "console.log(1);\n",
     "", {}},

    // conditional requests
    {"IfNoneMatchAnyTag", "GET", "/static/logo.png", {{"If-None-Match", "*"}}, 304, "", "", {{"Content-Type", ""}}},
    {"IfNoneMatchOnPost", "POST", "/static/logo.png", {{"If-None-Match", "*"}}, 412, "", "", {}},
    {"IfNoneMatchOtherTag", "GET", "/static/lib/app.js", {{"If-None-Match", "\"nope\", W/\"other\""}}, 200,
     "console.log(1);\n", "", {}},
    {"IfMatchFails", "GET", "/static/lib/app.js", {{"If-Match", "\"nope\""}}, 412, "", "", {}},
    {"IfRangeStaleGivesWhole", "GET", "/static/lib/app.js", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200,
     "console.log(1);\n", "", {}},

    // compression choice
    {"GzipRefusedByQZero", "GET", "/static/notes.txt", {{"Accept-Encoding", "gzip;q=0, br"}}, 200, kText, "",
     {{"Content-Encoding", ""}}},
    {"SmallFileNotCompressed", "GET", "/static/lib/app.js", {{"Accept-Encoding", "gzip"}}, 200, "console.log(1);\n", "",
     {{"Content-Encoding", ""}}},
    {"BinaryNotCompressed", "GET", "/static/logo.png", {{"Accept-Encoding", "gzip"}}, 200, kPng, "",
     {{"Content-Encoding", ""}}},
};

// Each row becomes a test of its own, named like
// Console/StaticFiles.AnswerLikeAFileServer/RangeSuffix, which can be used as a filter. The
// Console prefix also keeps these rows apart from the plain StaticFiles tests below, which use no
// fixture.
INSTANTIATE_TEST_SUITE_P(Console, StaticFiles, ::testing::ValuesIn(kStaticCases),
                         [](const auto& info) { return info.param.name; });

// Asks for the same file plain and compressed and compares the two replies. They need different
// tags, or a client could be told that its plain copy is current when it holds the gzip bytes, or
// the reverse.
TEST(StaticFiles, CompressedTextDecodesToTheFileAndHasItsOwnTag) {
  StaticFileServer server(sampleSet(), "static", "/static/");
  HttpResponse plain = server.Serve(request("GET", "/static/notes.txt"));
  // The coding name is matched without regard to case, and any weight above zero accepts it, in
  // contrast to the "gzip;q=0" row in the table.
  HttpResponse gz = server.Serve(request("GET", "/static/notes.txt", {{"Accept-Encoding", "deflate, GZIP;q=0.5"}}));
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Get("Content-Encoding"), "gzip");
  EXPECT_LT(gz.Body().size(), kText.size());
  EXPECT_EQ(gunzip(std::string(gz.Body())), kText);
  EXPECT_NE(gz.Get("ETag"), plain.Get("ETag"));
  // Each representation revalidates against its own tag.
  HttpResponse again = server.Serve(
      request("GET", "/static/notes.txt", {{"Accept-Encoding", "gzip"}, {"If-None-Match", gz.Get("ETag")}}));
  EXPECT_EQ(again.status, 304);
  // The gzip tag is sent without Accept-Encoding, so the reply would be the plain file; the tag
  // doesn't match that one and the file is sent again.
  HttpResponse plain_again = server.Serve(request("GET", "/static/notes.txt", {{"If-None-Match", gz.Get("ETag")}}));
  EXPECT_EQ(plain_again.status, 200);
}

// Both files have the same path and the same length of one byte, so a tag built only from name and
// size would fail here.
TEST(StaticFiles, TagChangesWithTheContent) {
  FileSet a = FileSet::FromMemory({{"static/x.js", "1"}});
  FileSet b = FileSet::FromMemory({{"static/x.js", "2"}});
  StaticFileServer sa(a, "static", "/static/"), sb(b, "static", "/static/");
  EXPECT_NE(sa.Serve(request("GET", "/static/x.js")).Get("ETag"), sb.Serve(request("GET", "/static/x.js")).Get("ETag"));
}

// ---- the embedded static files of the console ----

std::uint32_t bigEndian32(std::string_view s, std::size_t at) {
  // The cast to unsigned char matters for bytes of 0x80 and above. The width 440 is stored as 00
  // 00 01 B8; where char is signed, B8 would widen to FFFFFFB8 and spoil the result.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Comparing the first bytes shows that each path holds a file of the right kind, and for the
// editor the right release, not just that some entry exists. When the editor is updated, the
// version in these rows has to change with it.
TEST(EmbeddedStaticFiles, HoldTheConsoleAssets) {
  const FileSet& files = staticFiles();
  struct Want {
    std::string path;
    std::string magic;  // the file's first bytes
  };
  const std::vector<Want> wants = {
      {"static/fonts/archivo-latin-wdth-normal.woff2", "wOF2"},
      {"static/fonts/archivo-latin-ext-wdth-normal.woff2", "wOF2"},
      {"static/fonts/ibm-plex-sans-latin-400-normal.woff2", "wOF2"},
      {"static/fonts/ibm-plex-sans-latin-600-normal.woff2", "wOF2"},
      {"static/fonts/ibm-plex-sans-latin-ext-400-normal.woff2", "wOF2"},
      {"static/fonts/ibm-plex-sans-latin-ext-600-normal.woff2", "wOF2"},
      {"static/fonts/ibm-plex-mono-latin-400-normal.woff2", "wOF2"},
      {"static/fonts/ibm-plex-mono-latin-500-normal.woff2", "wOF2"},
      {"static/fonts/ibm-plex-mono-latin-ext-400-normal.woff2", "wOF2"},
      {"static/fonts/ibm-plex-mono-latin-ext-500-normal.woff2", "wOF2"},
      {"static/icons/go.svg", "<svg"},
      {"static/icons/javascript.svg", "<svg"},
      {"static/icons/python.svg", "<svg"},
      {"static/lib/codemirror/codemirror.min.js", "/*! CodeMirror 5.65.2"},
      {"static/lib/codemirror/codemirror.min.css", "/*! CodeMirror 5.65.2"},
      {"static/lib/codemirror/mode/go.min.js", "/*! CodeMirror 5.65.2"},
      {"static/lib/codemirror/mode/javascript.min.js", "/*! CodeMirror 5.65.2"},
      {"static/lib/codemirror/mode/python.min.js", "/*! CodeMirror 5.65.2"},
      {"static/lib/codemirror/addon/edit/matchbrackets.min.js", "/*! CodeMirror 5.65.2"},
  };
  for (const auto& w : wants) {
    auto data = files.ReadFile(w.path);
    // Has to stop the test on failure, since the next line reads through the result.
    ASSERT_TRUE(data.ok()) << w.path;
    EXPECT_EQ(data->substr(0, w.magic.size()), w.magic) << w.path;
  }
  // Licences travel with the fonts, the icons and the editor.
  for (const char* licence : {"static/fonts/LICENSE-archivo.txt", "static/fonts/LICENSE-ibm-plex-sans.txt",
                              "static/fonts/LICENSE-ibm-plex-mono.txt", "static/icons/LICENSE-lucide.txt",
                              "static/lib/codemirror/LICENSE"}) {
    EXPECT_NE(files.Find(licence), nullptr) << licence;
  }
}

// Reads the sizes straight from the PNG header: 8 signature bytes, a 4-byte chunk length, "IHDR"
// at offset 12, then the width at 16 and the height at 20, both big-endian.
TEST(EmbeddedStaticFiles, BrandImagesArePngsOfTheirSizes) {
  struct Image {
    std::string path;
    std::uint32_t width, height;
  };
  for (const Image& img : std::vector<Image>{{"static/images/brevandor-icon.png", 1024, 1024},
                                             {"static/images/brevandor-mark.png", 128, 130},
                                             {"static/images/brevandor-logo.png", 1024, 1024},
                                             {"static/images/brevandor-logo-wide.png", 440, 140}}) {
    auto data = staticFiles().ReadFile(img.path);
    ASSERT_TRUE(data.ok()) << img.path;
    // The last byte read below is at offset 23, so this bound must hold before any of the reads.
    ASSERT_GT(data->size(), 24u);
    EXPECT_EQ(data->substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << img.path;
    EXPECT_EQ(data->substr(12, 4), "IHDR") << img.path;
    EXPECT_EQ(bigEndian32(*data, 16), img.width) << img.path;
    EXPECT_EQ(bigEndian32(*data, 20), img.height) << img.path;
  }
}

// The listing is compared exactly, so adding or removing a top-level folder under static/ means
// changing this text too. The font is asked for with POST because the handler serves files for
// that method as it does for GET.
TEST(EmbeddedStaticFiles, TopFolderListsTheFourFolders) {
  HttpResponse r = staticFilesHandler().Call(request("GET", "/static/"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Body(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"fonts/\">fonts/</a>\n<a href=\"icons/\">icons/</a>\n<a href=\"images/\">images/</a>\n"
            "<a href=\"lib/\">lib/</a>\n</pre>\n");
  HttpResponse font = staticFilesHandler().Call(request("POST", "/static/fonts/ibm-plex-mono-latin-400-normal.woff2"));
  EXPECT_EQ(font.status, 200);
  EXPECT_EQ(font.Get("Content-Type"), "font/woff2");
}

// Goes through real sockets because Serve() alone can't show wrong framing. All requests share one
// connection, so a reply with too many or too few bytes would upset the one after it.
TEST(EmbeddedStaticFiles, SentWholeOverAConnectionThatStaysUsable) {
  auto router = std::make_shared<Router>();
  router->PathPrefix("/static/", staticFilesHandler());
  ServerOptions opts;
  opts.address = "127.0.0.1";
  // Port 0 lets the system pick a free port, which Port() then reports, so parallel runs don't
  // collide.
  opts.port = 0;
  auto server = WebServer::Start(router, opts);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const std::string path = "static/lib/codemirror/codemirror.min.js";
  // This is a view and not a copy, so it relies on the file's bytes outliving the temporary result
  // that ReadFile returns.
  const std::string_view file = *staticFiles().ReadFile(path);
  auto conn = testing::RawHttpConnection::Connect((*server)->Port());
  ASSERT_TRUE(conn);
  for (int round = 0; round < 2; ++round) {  // keep-alive: the framing of the first reply holds
    auto got = conn->Request("GET", "/" + path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->Header("Content-Length"), std::to_string(file.size()));
    // EXPECT_TRUE keeps a mismatch from printing the whole script, as EXPECT_EQ would.
    EXPECT_TRUE(got->body == file);
  }
  // A HEAD reply states the file's Content-Length but sends no body, so the reader is told about
  // it and doesn't wait for bytes that won't come. The GET that follows would fail if the server
  // had sent the body after all.
  ASSERT_TRUE(conn->Send("HEAD /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto head = conn->Read(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(file.size()));
  EXPECT_EQ(head->body, "");
  auto gz = conn->Request("GET", "/" + path, {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(gz->body), file);
  auto range = conn->Request("GET", "/" + path, {{"Range", "bytes=3-9"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  // Both ends of a range are included, so bytes 3-9 are 7 bytes.
  EXPECT_EQ(range->body, file.substr(3, 7));
  (*server)->Stop();
}

}  // namespace
}  // namespace connector::console
