/*
 * Runs the window-less strings mode. MaybeRunStringsMode recognises one of three spellings in
 * argv[1] and hands argv[2] to runCLIStrings. runCLIStrings opens the file, loads the dictionary
 * and streams the file through a stack buffer into a PrintableRunFinder. Each run the finder
 * reports is kept only if LooksEnglish accepts it, and is then written at once with a newline.
 * Fail writes any failure to errFd and gives exit status 1.
 */
#include "app/cli_strings.h"

#include <csignal>
#include <cstring>
#include <span>
#include <string_view>

#include "editor/english.h"
#include "util/fd.h"
#include "editor/strings.h"

namespace tarvolen {

namespace {

constexpr size_t kReadBuffer = 4096;

// The result of WriteFull is dropped, so a failed write does not stop the reading.
void WriteText(int fd, std::string_view text) {
  (void)WriteFull(fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Returns 1 so that callers can return its result directly as the exit status.
int Fail(int errFd, std::string_view what, const Error& cause) {
  std::string line(what);
  line += cause.message();
  line += '\n';
  WriteText(errFd, line);
  return 1;
}

}  // namespace

int runCLIStrings(const std::string& path, int outFd, int errFd) {
  // Output goes on after a reader has gone away: a write to a closed pipe
  // must fail with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto file = OpenReadOnly(path);
  if (!file.ok()) return Fail(errFd, "Error opening file: ", file.error());
  if (Error e = InitializeDictionary()) return Fail(errFd, "Error initializing dictionary: ", e);

  PrintableRunFinder finder;
  std::string line;  // reused: one write per accepted run, nothing held back
  auto print = [&](int64_t, std::string_view text) {
    if (!LooksEnglish(text)) return;
    line.assign(text);
    line += '\n';
    WriteText(outFd, line);
  };
  uint8_t buf[kReadBuffer];
  for (;;) {
    ssize_t r = ::read(file.value().get(), buf, sizeof(buf));
    if (r < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return Fail(errFd, "Error reading file: ", Error::FromErrno(errno));
    }
    if (r == 0) break;
    finder.Feed(std::span<const uint8_t>(buf, static_cast<size_t>(r)), print);
  }
  // Flushes a run still open at end of file; without it a string ending exactly at the last byte
  // would be lost.
  finder.Finish(print);
  return 0;
}

std::optional<int> MaybeRunStringsMode(int argc, char** argv, int outFd, int errFd) {
  if (argc < 2) return std::nullopt;
  std::string_view word = argv[1];
  if (word != "--strings" && word != "-strings" && word != "strings") return std::nullopt;
  if (argc < 3) {
    std::string usage = "Usage: ";
    // argv[0] may be null, in which case the program name is left out of the usage line.
    usage += argv[0] ? argv[0] : "";
    usage += ' ';
    usage += word;
    usage += " <file_path>\n";
    WriteText(errFd, usage);
    return 1;
  }
  return runCLIStrings(argv[2], outFd, errFd);
}

}  // namespace tarvolen
