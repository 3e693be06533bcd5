/*
 * Path helpers that work on the string alone, plus temporary-file support. RandomFileName fills a
 * pattern with random characters. CreateUniqueFile joins that name to a directory and opens it
 * exclusively, retrying on a name clash. SyncDirectory flushes a directory's entries after a
 * rename.
 */
#include "util/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

namespace tarvolen {

Error CheckPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error::FromErrno(EINVAL);
  return Error();
}

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Slashes before the last element are dropped. For "/a//b", the last slash is at 3 and the last
  // non-slash at or before it is 'a' at 1, giving "/a". When only slashes precede the element, as
  // in "/b", the answer is the root.
  auto end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

std::string BaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
  // Example: in "/a/b/", the last non-slash is 'b' at 3 and the slash before it is at 2, so the
  // element is the single byte at 3.
  size_t slash = path.rfind('/', end);
  size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

std::string JoinPath(std::string dir, const std::string& name) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  return dir + name;
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

std::string RandomFileName(const std::string& pattern) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Each thread has its own generator, seeded once, so threads draw names without sharing any
  // state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string random(12, '0');
  // Twelve characters from 36 give about 4.7e18 possible names.
  for (auto& c : random) c = kDigits[rng() % 36];
  const size_t star = pattern.rfind('*');
  if (star == std::string::npos) return pattern + random;
  return pattern.substr(0, star) + random + pattern.substr(star + 1);
}

void SyncDirectory(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.get());
}

Result<UniqueFd> CreateUniqueFile(const std::string& dir, const std::string& pattern, int openFlags, mode_t mode,
                                  std::string* path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = JoinPath(dir, RandomFileName(pattern));
    // O_EXCL with O_CREAT makes the open fail with EEXIST whenever the name exists, even as a
    // symbolic link, so an existing file is never opened. Any other error stops the loop at once.
    int fd = ::open(candidate.c_str(), openFlags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      *path = std::move(candidate);
      return UniqueFd(fd);
    }
    if (errno != EEXIST) return Error::FromErrno(errno);
  }
  // After 100 clashes in a row, the clash itself is answered, and *path is left untouched.
  return Error::FromErrno(EEXIST);
}

}  // namespace tarvolen
