// Starting new windows: each one is a new process of the running executable.
//
// StartDetached gives the new process the caller's environment and working
// directory, the null device as standard input, output and error, and no
// other descriptor, signal disposition or mask of ours; it runs in a session
// of its own. Its end is collected by a thread that waits on that one process
// id, so no zombie is left and SIGCHLD keeps its default disposition for the
// rest of the program.

#ifndef TARVOLEN_APP_LAUNCHER_H_
#define TARVOLEN_APP_LAUNCHER_H_

#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace tarvolen {

// The path of the running executable; the platform's error when it cannot be
// found. An executable replaced on disk since it started (by a rebuild or an
// upgrade) is still named by its path, where its replacement now stands.
Result<std::string> ExecutablePath();
// The same for the program behind a /proc/PID/exe link.
Result<std::string> ExecutablePathOf(const std::string& exeLink);

// Starts program with args (args[0] is the program's own name, as exec
// expects) without a shell and without waiting for it. The platform's error
// when it cannot be started.
Error StartDetached(const std::string& program, const std::vector<std::string>& args);

// How App finds and starts its own executable; tests put doubles here.
struct Launcher {
  std::function<Result<std::string>()> executablePath = ExecutablePath;
  std::function<Error(const std::string&, const std::vector<std::string>&)> start = StartDetached;
};

}  // namespace tarvolen

#endif  // TARVOLEN_APP_LAUNCHER_H_
