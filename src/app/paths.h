// Path texts split the way the backend shows and uses them. Both work on the
// text alone: nothing is made absolute, no link is followed.

#ifndef TARVOLEN_APP_PATHS_H_
#define TARVOLEN_APP_PATHS_H_

#include <string>

namespace tarvolen {

// The last element, trailing separators ignored: "/a/b/" gives "b", "/" gives
// "/", "" gives "".
std::string BaseName(const std::string& path);

// Everything before the last element, without trailing separators: "/a//b"
// gives "/a", "/b" gives "/", a bare name gives ".".
std::string DirectoryOf(const std::string& path);

}  // namespace tarvolen

#endif  // TARVOLEN_APP_PATHS_H_
