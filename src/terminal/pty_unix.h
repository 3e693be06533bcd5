// Runs one shell on a new pseudo-terminal and forwards what it prints.
//
// spawnPty starts the shell with the slave side of a fresh pseudo-terminal as
// its standard input, output and error and as its controlling terminal, and
// starts a reader thread that sends every read of the master side (at most
// 4096 bytes) as the event "terminal:data:<id>" and, once the shell has ended
// and been reaped, "terminal:exit:<id>" with its exit code (the exit status, or
// -1 when a signal ended it). All data events of a shell come before its exit
// event, and there is exactly one exit event.
//
// Process guarantees:
//  - every descriptor opened here is close-on-exec, and the child marks every
//    other inherited descriptor close-on-exec too, so the shell receives
//    nothing but its slave side (no other session's master);
//  - a failure to change directory or to start the program in the child is
//    reported back through a close-on-exec pipe and answered as
//    "failed to start pty: <cause>"; nothing of the attempt stays open and the
//    child is reaped;
//  - the reader reaps its own child by pid (SIGCHLD is left alone), and a
//    process that has been reaped is never signalled, so a reused pid is safe.
//
// Descriptor guarantees: Close marks the master side closed at once; every
// later Write or Resize fails with the closed-file error. The descriptor itself
// is released only once no operation uses it any more, so no operation ever
// reaches a number that may already belong to another file. Close wakes a
// reader blocked waiting for output and a Write blocked on a full terminal, so
// it returns promptly and they end promptly, whatever the shell or the
// programs it left behind are doing.

#ifndef TARVOLEN_TERMINAL_PTY_UNIX_H_
#define TARVOLEN_TERMINAL_PTY_UNIX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace tarvolen {

// Sends a named event to the page. data is a JSON array of the event's values;
// the terminal events carry exactly one. Strings in data are always valid
// UTF-8. May be called from any thread, by several threads at once. An empty
// function means "no emitter": nothing is sent.
using EventEmitter = std::function<void(const std::string& event, const nlohmann::ordered_json& data)>;

// What a session uses of its pseudo-terminal.
class ptyDriver {
 public:
  virtual ~ptyDriver() = default;

  // Kills the shell (SIGTERM, then SIGKILL at once, unless it has been reaped
  // already) and closes the master side. Never fails; safe to repeat and to
  // call while a Write or the reader is blocked. The shell is not waited for
  // here: the reader reaps it and sends its exit event (-1 for the kill).
  virtual Error Close() = 0;
  // Sets the window size; a count of 0 or less becomes 80 columns or 24 rows,
  // then each is narrowed to its low 16 bits.
  virtual Error Resize(int64_t cols, int64_t rows) = 0;
  // Writes every byte of data, waiting while the terminal cannot take more.
  // *written is the count written before the first error.
  virtual Error Write(std::string_view data, int64_t* written) = 0;
};

class PtyMaster;     // the master side, shared with the reader
class ShellProcess;  // the shell's process record, shared with the reader

// The one implementation of ptyDriver. Made only by spawnPty for a started
// shell. Write and Resize are expected one at a time (the session manager
// serialises them); Close may overlap either.
class unixPty : public ptyDriver {
 public:
  unixPty(std::shared_ptr<PtyMaster> file, std::shared_ptr<ShellProcess> cmd);
  ~unixPty() override;
  unixPty(const unixPty&) = delete;
  unixPty& operator=(const unixPty&) = delete;

  Error Close() override;
  Error Resize(int64_t cols, int64_t rows) override;
  Error Write(std::string_view data, int64_t* written) override;

 private:
  std::shared_ptr<PtyMaster> file;
  std::shared_ptr<ShellProcess> cmd;
};

// Starts shell (getDefaultShell() when empty) without arguments in cwd
// (getDefaultCwd() when empty) on a new pseudo-terminal of cols x rows, each
// narrowed to 16 bits and then 0 replaced by 80 columns or 24 rows. A shell
// name without a slash is looked up in the absolute directories of PATH; the
// name as given is argument zero. The shell inherits the environment with
// TERM=xterm-256color and COLORTERM=truecolor replacing any inherited values.
// The reader is running when this answers. Errors: "failed to start pty: "
// followed by the cause.
Result<std::unique_ptr<unixPty>> spawnPty(EventEmitter emitter, const std::string& id,
                                          std::string shell, std::string cwd, int64_t cols,
                                          int64_t rows);

// SHELL when set and not empty, else the first existing of /bin/zsh, /bin/bash,
// /bin/sh, else "/bin/sh". Chosen afresh at every call.
std::string getDefaultShell();

// HOME when set and not empty, else the current directory, else "/".
std::string getDefaultCwd();

}  // namespace tarvolen

#endif  // TARVOLEN_TERMINAL_PTY_UNIX_H_
