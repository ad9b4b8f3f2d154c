#pragma once
// The console's read-only file sets, compiled into the program so the agent runs from any folder:
//   templateFiles()  "templates/..."  page templates, partials and the two page scripts
//   staticFiles()    "static/..."     fonts, icons, images and the code editor, served under /static/
//   localeFiles()    "locales/..."    one JSON file of texts per language
// Paths are relative, "/"-separated and begin with the set's folder name, as they are stored.
// A FileSet is immutable; any thread may read it.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/support/error.hpp"

namespace connector::console {

struct EmbeddedFile {
  std::string_view name;    // "static/fonts/x.woff2"
  std::string_view data;    // the file's bytes
  std::string_view sha256;  // hex digest of the bytes
};

struct DirEntry {
  std::string name;  // the entry's own name, without its folder
  bool is_dir = false;
};

class FileSet {
 public:
  FileSet() = default;
  /// A set over files whose bytes live as long as the program (the embedded ones).
  explicit FileSet(std::vector<EmbeddedFile> files);
  /// A set that owns its files: path -> bytes (tests). Digests are computed here.
  static FileSet FromMemory(const std::map<std::string, std::string>& files);

  /// The file at `path`, or nullptr when there is none (a folder is not a file).
  const EmbeddedFile* Find(std::string_view path) const;
  /// The bytes of the file at `path`; "open <path>: file does not exist" when missing.
  Result<std::string_view> ReadFile(std::string_view path) const;
  /// True when some file lies below `path` ("" is the root and always a folder).
  bool IsDir(std::string_view path) const;
  /// The entries directly inside folder `path`, in name order; an error when it is no folder.
  Result<std::vector<DirEntry>> ReadDir(std::string_view path) const;
  /// Every file, in path order.
  const std::vector<EmbeddedFile>& files() const { return files_; }
  /// True when the files' bytes live as long as the program (the compiled-in sets).
  bool Static() const { return storage_ == nullptr; }

 private:
  std::vector<EmbeddedFile> files_;                  // sorted by name
  std::shared_ptr<const std::vector<std::string>> storage_;  // owned bytes of FromMemory sets
};

const FileSet& templateFiles();
const FileSet& staticFiles();
const FileSet& localeFiles();

namespace detail {
/// Every embedded file (generated at build time by embed_files.cmake).
std::vector<EmbeddedFile> EmbeddedAssets();
}  // namespace detail

}  // namespace connector::console
