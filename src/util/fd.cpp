#include "util/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvolen {

Error UniqueFd::Close() {
  if (fd_ < 0) return Error();
  int fd = release();
  // Linux always frees the descriptor, even when close reports EINTR, so the
  // call is never repeated.
  if (::close(fd) != 0) return Error::FromErrno(errno);
  return Error();
}

Result<UniqueFd> OpenReadOnly(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno(errno);
  return UniqueFd(fd);
}

Error CheckRegularFile(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return Error();
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR);
  return Error::New("not a regular file");
}

Error CheckReplaceable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error();
  return CheckRegularFile(st);
}

namespace {

Error CheckOpenable(const struct stat& st, bool blockDeviceToo) {
  if (blockDeviceToo && S_ISBLK(st.st_mode)) return Error();
  return CheckRegularFile(st);
}

// Opens path with flags, without waiting and only when it names a regular
// file (or a block device where allowed). Examined before the open, a FIFO
// or a device is not even opened (for some, opening alone has effects; a
// socket cannot be opened and would answer ENXIO); examined after it, a name
// changed in between is caught before a byte is read or written.
Result<UniqueFd> OpenExamined(const std::string& path, int flags, mode_t mode, bool blockDeviceToo) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (Error err = CheckOpenable(st, blockDeviceToo)) return err;
  }
  int raw;
  do {
    raw = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Error::FromErrno(errno);
  UniqueFd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno);
  if (Error err = CheckOpenable(st, blockDeviceToo)) return err;
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Error::FromErrno(errno);
  return fd;
}

}  // namespace

Result<UniqueFd> OpenSeekableReadOnly(const std::string& path) {
  return OpenExamined(path, O_RDONLY, 0, /*blockDeviceToo=*/true);
}

Result<UniqueFd> OpenRegularReadOnly(const std::string& path) {
  return OpenExamined(path, O_RDONLY, 0, /*blockDeviceToo=*/false);
}

Result<UniqueFd> OpenRegularForWriting(const std::string& path, int flags, mode_t mode) {
  return OpenExamined(path, O_WRONLY | flags, mode, /*blockDeviceToo=*/false);
}

Error PreadFull(int fd, std::span<uint8_t> p, int64_t off, int64_t* n) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t r = ::pread(fd, p.data() + done, p.size() - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      *n = static_cast<int64_t>(done);
      return Error::FromErrno(errno);
    }
    if (r == 0) {
      *n = static_cast<int64_t>(done);
      return Error::EndOfFile();
    }
    done += static_cast<size_t>(r);
  }
  *n = static_cast<int64_t>(done);
  return Error();
}

Error WriteFull(int fd, std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t w = ::write(fd, p.data() + done, p.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    done += static_cast<size_t>(w);
  }
  return Error();
}

}  // namespace tarvolen
