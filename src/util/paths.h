// Small path and temporary-file helpers shared by the engines and the backend.
// The path functions work on the text alone: nothing is made absolute, no link
// is followed.

#ifndef TARVOLEN_UTIL_PATHS_H_
#define TARVOLEN_UTIL_PATHS_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace tarvolen {

// Refuses a path that cannot reach the system whole: one holding a NUL byte,
// where every system call would stop reading it ("a.bin\0x" would name
// "a.bin"). Answers the invalid-argument error (EINVAL), or none. Every path
// that comes from outside the program passes here before any system call
// sees it.
Error CheckPath(std::string_view path);

// Everything before the last element, without trailing separators: "/a//b"
// gives "/a", "/b" gives "/", a bare name gives ".".
std::string DirectoryOf(const std::string& path);
// The last element, trailing separators ignored: "/a/b/" gives "b", "/" gives
// "/", "" gives "".
std::string BaseName(const std::string& path);
// dir and name joined by one slash, however many slashes dir ends with.
std::string JoinPath(std::string dir, const std::string& name);
// $TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDirectory();
// pattern with its last '*' replaced by a random string (appended when there
// is no '*').
std::string RandomFileName(const std::string& pattern);

// Flushes a directory's entries, making a rename in it durable. Failures are
// not reported: the rename has happened, and nothing better can be done.
void SyncDirectory(const std::string& dir);

// Creates a new file named from pattern in dir, exclusively (never over an
// existing file, trying other names on a clash), close-on-exec, opened with
// openFlags (O_RDWR, O_WRONLY) and mode (less the umask). Answers the
// descriptor and stores the file's path in *path.
Result<UniqueFd> CreateUniqueFile(const std::string& dir, const std::string& pattern, int openFlags, mode_t mode,
                                  std::string* path);

}  // namespace tarvolen

#endif  // TARVOLEN_UTIL_PATHS_H_
