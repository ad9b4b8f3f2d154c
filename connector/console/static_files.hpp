#pragma once
// Serving a read-only file set over HTTP, the way an ordinary file server does:
//  - the file's bytes with a content type chosen by its extension, Accept-Ranges, an ETag (its
//    content digest) and Cache-Control; "X-Content-Type-Options: nosniff";
//  - single and multiple byte ranges (206, multipart/byteranges), 416 for a range that lies
//    beyond the file, If-Range; If-None-Match (304) and If-Match (412);
//  - text files (scripts, style sheets, SVG, plain text) gzip-compressed for a client that accepts
//    it (compressed once, on first use), with "Vary: Accept-Encoding"; ranges are served from the
//    uncompressed bytes;
//  - a folder path without its closing "/" is redirected to the path with it; a folder path lists
//    the folder's entries as plain HTML; a missing file is 404 "404 page not found".
// Every method is answered like GET (a HEAD reply carries no body: the server drops it).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "connector/console/embedded_files.hpp"
#include "connector/console/http_types.hpp"

namespace connector::console {

class StaticFileServer {
 public:
  /// Serves the files of `files` below folder `root` ("static") for request paths below
  /// `url_prefix` ("/static/"). The set must outlive the server. Over a compiled-in set, replies
  /// point at the files' bytes instead of copying them, so such a server must live as long as the
  /// program.
  StaticFileServer(const FileSet& files, std::string root, std::string url_prefix);
  ~StaticFileServer();
  StaticFileServer(const StaticFileServer&) = delete;
  StaticFileServer& operator=(const StaticFileServer&) = delete;

  HttpResponse Serve(const HttpRequest& req) const;

 private:
  struct Index;
  HttpResponse ServeFile(const HttpRequest& req, std::string_view name) const;
  HttpResponse ListFolder(std::string_view folder) const;

  std::unique_ptr<Index> index_;
  const FileSet& files_;
  std::string root_;
  std::string prefix_;
};

/// The content type for a file name by its extension ("" when the extension is not known).
std::string_view contentTypeByExtension(std::string_view name);

/// The "/static/" route's handler over the embedded static files (runs on the I/O thread).
Handler staticFilesHandler();

}  // namespace connector::console
