/*
 * Splits path texts with find_last_not_of and rfind, so a run of slashes counts as one separator.
 */
#include "app/paths.h"

namespace tarvolen {

std::string BaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  // The path is empty or all slashes: "//" gives "/".
  if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
  size_t slash = path.rfind('/', end);
  size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Skips a run of separators: in "/a//b" the last slash is at 3 and end is 1, giving "/a".
  auto end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

}  // namespace tarvolen
