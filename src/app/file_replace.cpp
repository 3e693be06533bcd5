#include "app/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <span>

#include "editor/document.h"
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

// Rewrites the file itself, so every name it has sees the new content. The
// room for a longer content is taken first: a full disk (or a file-size
// limit) is then met before a byte of the old content is overwritten.
Error WriteInPlace(const std::string& path, std::string_view bytes, Document* openDocument) {
  // Only a regular file still, and not the document's: the name may stand
  // for something else by now.
  auto opened = OpenRegularForWriting(path, 0, 0);
  if (!opened.ok()) return opened.error();
  UniqueFd& fd = opened.value();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno);
  if (openDocument && openDocument->HasOpen(st)) return Error::FromErrno(EBUSY);
  const off_t size = static_cast<off_t>(bytes.size());
  if (size > st.st_size && ::fallocate(fd.get(), 0, 0, size) != 0 && errno != EOPNOTSUPP) {
    Error err = Error::FromErrno(errno);
    (void)!::ftruncate(fd.get(), st.st_size);  // a partial reservation may have grown it
    return err;
  }
  if (Error err = WriteFull(fd.get(), AsBytes(bytes))) return err;  // from offset 0
  if (::ftruncate(fd.get(), size) != 0) return Error::FromErrno(errno);
  if (::fsync(fd.get()) != 0) return Error::FromErrno(errno);
  return fd.Close();
}

}  // namespace

Result<std::unique_ptr<ReplacementFile>> ReplacementFile::Create(const std::string& path, Links links) {
  std::string target = links == Links::kFollow ? ResolveTarget(path) : path;
  const std::string dir = DirectoryOf(target);
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    if (Error err = CheckRegularFile(st)) return err;
  }
  // Replacing by rename needs only the directory's permission; a file the
  // user has made read-only must stay as it is, as a rewrite in place would.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return Error::FromErrno(errno);
  std::string tmpName;
  auto fd = CreateUniqueFile(dir, "tarvolen_tmp_*", O_WRONLY, 0644, &tmpName);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<ReplacementFile> file(
      new ReplacementFile(std::move(fd.value()), std::move(tmpName), std::move(target)));
  if (exists) {
    // The owner first: changing it clears the set-id bits, which the mode
    // then puts back. The superuser working on another user's file must
    // leave it that user's. Where the owner cannot be given, the group may.
    if (::fchown(file->fd(), st.st_uid, st.st_gid) != 0) {
      if (errno != EPERM) return Error::FromErrno(errno);
      if (::fchown(file->fd(), static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM) {
        return Error::FromErrno(errno);
      }
    }
    if (::fchmod(file->fd(), st.st_mode & 07777) != 0) return Error::FromErrno(errno);
  }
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

Error ReplaceFileContents(const std::string& path, std::string_view bytes, Document* openDocument) {
  const std::string target = ResolveTarget(path);
  struct stat st;
  const bool existingFile = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // Written in place, the document's own file would change under the pieces
  // that read from it; renamed over through a link, its name on disk would
  // hold this content instead of the user's bytes. So the name given (a hard
  // or symbolic link to the document's file) becomes a file of its own, and
  // the document keeps reading the old file through its handle.
  const bool documentsOwn = existingFile && openDocument && openDocument->HasOpen(st);
  const bool mayRewrite = existingFile && !documentsOwn;
  // A rename would leave the other names of a hard-linked file on the old
  // content, splitting one file in two.
  if (mayRewrite && st.st_nlink > 1) return WriteInPlace(target, bytes, openDocument);
  auto file = documentsOwn ? ReplacementFile::Create(path, ReplacementFile::Links::kReplace)
                           : ReplacementFile::Create(target);
  if (!file.ok()) {
    if (mayRewrite) return WriteInPlace(target, bytes, openDocument);
    return file.error();
  }
  if (Error err = WriteFull(file.value()->fd(), AsBytes(bytes))) return err;
  return file.value()->Commit();
}

}  // namespace tarvolen
