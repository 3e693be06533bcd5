/*
 * Finds embedded page files by exact path, and picks each file's MIME type from how its path ends.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tarvolen {

const EmbeddedFile* FindEmbeddedFile(std::span<const EmbeddedFile> files,
                                     std::string_view path) {
  for (const EmbeddedFile& f : files) {
    if (path == f.path) return &f;
  }
  return nullptr;
}

const char* MimeTypeForPath(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 7> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The suffix is compared with case, so "logo.PNG" matches none, while ".css" alone matches
    // ".css".
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  // Any path without a listed ending is served as raw bytes.
  return "application/octet-stream";
}

}  // namespace tarvolen
