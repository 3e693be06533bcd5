// The window-less strings mode of the executable: prints a file's
// English-looking strings, one a line, and ends.
//
//   tarvolen --strings FILE     (also -strings, strings)
//
// The file is streamed through a 4 KiB buffer; only the buffer and the run in
// progress are held. Each accepted run is written as soon as it ends, exactly
// as its bytes stand and followed by a newline; the lines equal the values
// ExtractPrintableStrings gives for the whole file. A failed write (a closed
// pipe, say) is ignored and the reading goes on.

#ifndef TARVOLEN_APP_CLI_STRINGS_H_
#define TARVOLEN_APP_CLI_STRINGS_H_

#include <unistd.h>

#include <optional>
#include <string>

namespace tarvolen {

// Prints the English-looking strings of the file at path to outFd and its
// messages to errFd. Answers the exit status: 0 once the whole file was read,
// 1 on the first failure ("Error opening file: ", "Error initializing
// dictionary: " or "Error reading file: " followed by the cause). Ignores
// SIGPIPE from then on, for the rest of the process, which this mode ends.
int runCLIStrings(const std::string& path, int outFd = STDOUT_FILENO, int errFd = STDERR_FILENO);

// When argv[1] is exactly "--strings", "-strings" or "strings", runs the
// strings mode on argv[2] and answers the exit status the process ends with;
// without argv[2] it writes "Usage: ARGV0 ARGV1 <file_path>" to errFd and
// answers 1. Answers none for any other command line (window mode).
std::optional<int> MaybeRunStringsMode(int argc, char** argv, int outFd = STDOUT_FILENO,
                                       int errFd = STDERR_FILENO);

}  // namespace tarvolen

#endif  // TARVOLEN_APP_CLI_STRINGS_H_
