// The built-in page: the files of frontend/dist, compiled into the executable
// so that the window never reads the page from disk.

#ifndef TARVOLEN_SHELL_ASSETS_H_
#define TARVOLEN_SHELL_ASSETS_H_

#include <cstddef>
#include <span>
#include <string_view>

namespace tarvolen {

struct EmbeddedFile {
  const char* path;  // relative to the page's root, "/"-separated: "assets/app.js"
  const unsigned char* data;
  std::size_t size;
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();

// The file of files at path (no leading "/"), or nullptr.
const EmbeddedFile* FindEmbeddedFile(std::span<const EmbeddedFile> files, std::string_view path);

// The MIME type the page's files are served with, chosen by extension.
const char* MimeTypeForPath(std::string_view path);

}  // namespace tarvolen

#endif  // TARVOLEN_SHELL_ASSETS_H_
