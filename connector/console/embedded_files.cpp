/*
 * Serves named files from memory as if they were a read-only folder tree. A FileSet is a list of
 * views sorted by full path; folders exist only as prefixes of those paths, and look-ups rely on
 * the sort. The built-in assets are split once by top folder into three sets, while FromMemory
 * builds a set that owns its texts.
 */
#include "connector/console/embedded_files.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <utility>

namespace connector::console {
namespace {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // The high half of each byte comes first and leading zeros stay, so byte 10 gives "0a" and the
  // text always has 64 characters.
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

FileSet subset(const std::vector<EmbeddedFile>& all, std::string_view folder) {
  std::vector<EmbeddedFile> picked;
  for (const auto& f : all) {
    // The size test comes first because it makes reading the character after the folder name
    // valid. For "static", "static/a.js" is picked and "static2/a.js" is not. Picked names keep
    // their folder.
    if (f.name.size() > folder.size() && f.name.compare(0, folder.size(), folder) == 0 &&
        f.name[folder.size()] == '/')
      picked.push_back(f);
  }
  return FileSet(std::move(picked));
}

const std::vector<EmbeddedFile>& allAssets() {
  static const std::vector<EmbeddedFile> all = detail::EmbeddedAssets();
  return all;
}

}  // namespace

FileSet::FileSet(std::vector<EmbeddedFile> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
}

FileSet FileSet::FromMemory(const std::map<std::string, std::string>& files) {
  auto storage = std::make_shared<std::vector<std::string>>();
  storage->reserve(files.size() * 3);
  // Three texts are stored per file: name, data, hash. The views are made only in the second loop,
  // once the vector has stopped growing, because moving a short string would leave its view
  // dangling.
  for (const auto& [name, data] : files) {
    storage->push_back(name);
    storage->push_back(data);
    storage->push_back(sha256Hex(data));
  }
  std::vector<EmbeddedFile> list;
  for (std::size_t i = 0; i < storage->size(); i += 3)
    list.push_back({(*storage)[i], (*storage)[i + 1], (*storage)[i + 2]});
  FileSet set(std::move(list));
  // The set shares ownership of the texts its views point into; handing over the pointer does not
  // move them.
  set.storage_ = std::move(storage);
  return set;
}

const EmbeddedFile* FileSet::Find(std::string_view path) const {
  // Gives the first name not below the path, so equality still has to be checked. A folder's path
  // finds nothing.
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.name < p; });
  return (it != files_.end() && it->name == path) ? &*it : nullptr;
}

Result<std::string_view> FileSet::ReadFile(std::string_view path) const {
  if (const EmbeddedFile* f = Find(path)) return f->data;
  return Error::Make(Errc::kNotFound, "open " + std::string(path) + ": file does not exist");
}

bool FileSet::IsDir(std::string_view path) const {
  if (path.empty()) return true;
  // The slash keeps "css" from matching "css2/a.css". The first name not below "css/" lies in that
  // folder if any does.
  std::string prefix = std::string(path) + "/";
  auto it = std::lower_bound(files_.begin(), files_.end(), prefix,
                             [](const EmbeddedFile& f, const std::string& p) { return f.name < p; });
  return it != files_.end() && it->name.compare(0, prefix.size(), prefix) == 0;
}

Result<std::vector<DirEntry>> FileSet::ReadDir(std::string_view path) const {
  if (!IsDir(path)) return Error::Make(Errc::kNotFound, "open " + std::string(path) + ": file does not exist");
  std::string prefix = path.empty() ? std::string() : std::string(path) + "/";
  std::vector<DirEntry> out;
  for (const auto& f : files_) {
    if (f.name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = f.name.substr(prefix.size());
    std::size_t slash = rest.find('/');
    // The entry is the part up to the first slash, and a slash marks it as a folder: "css/a.css"
    // read from the root gives folder "css".
    DirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // Files are sorted, so the entries of one subfolder are adjacent.
    if (!out.empty() && out.back().name == e.name) continue;
    out.push_back(std::move(e));
  }
  // Order by full path is not order by entry: "css.txt" comes before "css/a.css" because '.' sorts
  // before '/', yet "css" must precede "css.txt".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

const FileSet& templateFiles() {
  static const FileSet set = subset(allAssets(), "templates");
  return set;
}

const FileSet& staticFiles() {
  static const FileSet set = subset(allAssets(), "static");
  return set;
}

const FileSet& localeFiles() {
  static const FileSet set = subset(allAssets(), "locales");
  return set;
}

}  // namespace connector::console
