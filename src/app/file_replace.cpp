#include "app/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <span>

#include "util/paths.h"

namespace tarvolen {

namespace {

std::span<const uint8_t> AsBytes(std::string_view bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Follows a symbolic link so that the rename replaces the file it names, not
// the link. A dangling link is left as it is.
std::string ResolveTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

Error WriteInPlace(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno);
  if (Error err = WriteFull(fd.get(), AsBytes(bytes))) return err;
  return fd.Close();
}

}  // namespace

Result<std::unique_ptr<ReplacementFile>> ReplacementFile::Create(const std::string& path) {
  std::string target = ResolveTarget(path);
  const std::string dir = DirectoryOf(target);
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // Replacing by rename needs only the directory's permission; a file the
  // user has made read-only must stay as it is, as a rewrite in place would.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return Error::FromErrno(errno);
  std::string tmpName;
  auto fd = CreateUniqueFile(dir, "tarvolen_tmp_*", O_WRONLY, 0644, &tmpName);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<ReplacementFile> file(
      new ReplacementFile(std::move(fd.value()), std::move(tmpName), std::move(target)));
  if (exists && ::fchmod(file->fd(), st.st_mode & 07777) != 0) return Error::FromErrno(errno);
  return file;
}

ReplacementFile::~ReplacementFile() {
  if (!committed_) {
    fd_.reset();
    ::unlink(tmpName_.c_str());
  }
}

Error ReplacementFile::Commit() {
  if (::fsync(fd_.get()) != 0) return Error::FromErrno(errno);
  if (Error err = fd_.Close()) return err;
  if (::rename(tmpName_.c_str(), target_.c_str()) != 0) return Error::FromErrno(errno);
  committed_ = true;
  // Makes the rename itself durable; the content is in place either way.
  SyncDirectory(DirectoryOf(target_));
  return Error();
}

Error ReplaceFileContents(const std::string& path, std::string_view bytes) {
  auto file = ReplacementFile::Create(path);
  if (!file.ok()) {
    struct stat st;
    const std::string target = ResolveTarget(path);
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return WriteInPlace(target, bytes);
    return file.error();
  }
  if (Error err = WriteFull(file.value()->fd(), AsBytes(bytes))) return err;
  return file.value()->Commit();
}

}  // namespace tarvolen
