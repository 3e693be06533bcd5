// The terminal sessions of the running program.
//
// A SessionManager numbers its sessions term-1, term-2, ... (numbers are never
// reused, also not after a failed start or CloseAll), starts each one's shell
// through spawnPty and finds sessions by id to write to, resize or close them.
// Each session's reader sends "terminal:data:<id>" and "terminal:exit:<id>"
// through the emitter that was installed when the session was created; a
// session created while none is installed works but sends nothing.
//
// The context: the backend hands over an EventSink (its window shell).
// SetContext(sink) installs an emitter that forwards every event to
// sink->EmitEvent; SetContext(nullptr) installs one that sends nothing. The
// sink must outlive every session created while it was installed.
//
// Locking: the session map is guarded by a reader-writer lock (exclusive for
// create, for the whole start of the shell, and for the removal in a close;
// shared for the look-up of a write or resize). Each session has a mutex that
// serialises its writes and resizes. The two are never held together.
// Closing does not wait behind a write blocked on a full terminal: the close
// marks the session closed, ends its driver (which wakes the blocked write) and
// then waits for the write to return, so CloseSession and CloseAll always
// return promptly.

#ifndef TARVOLEN_TERMINAL_SESSION_H_
#define TARVOLEN_TERMINAL_SESSION_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/json_writer.h"
#include "util/rwlock.h"
#include "terminal/event_sink.h"
#include "terminal/pty_unix.h"

namespace tarvolen {

// What the page learns of a session.
struct SessionInfo {
  std::string ID;     // "term-N"
  std::string Title;  // "N: <shell base name>"
  std::string Shell;  // base name of the shell's path
  std::string Cwd;    // the directory the shell was started in
};

// Keys id, title, shell, cwd, in this order.
void WriteJson(JsonWriter& w, const SessionInfo& info);

struct Session {
  SessionInfo Info;                   // set at creation, never changed
  std::unique_ptr<ptyDriver> driver;  // always a unixPty
  std::atomic<bool> closed{false};    // set once, by a close; never cleared
  std::mutex mu;                      // serialises the calls into driver
};

class SessionManager {
 public:
  SessionManager() = default;
  // Ends every session still open.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Installs the emitter for sessions created from now on (see above).
  void SetContext(EventSink* ctx);
  void SetEmitter(EventEmitter e);

  // Starts a shell (getDefaultShell) in cwd (getDefaultCwd when empty) with the
  // size given (the driver's defaults apply). Errors: those of spawnPty.
  Result<SessionInfo> CreateSession(int64_t cols, int64_t rows, const std::string& cwd);
  // Writes data unchanged. Errors: "terminal session <id> not found", "terminal
  // session <id> is closed" (closed while this call waited for it), or the
  // driver's error (such as the closed-file error once the shell has ended).
  Error WriteSession(const std::string& id, const std::string& data);
  // "terminal session <id> not found", the driver's error, or none (also for a
  // session closed while this call waited for it).
  Error ResizeSession(const std::string& id, int64_t cols, int64_t rows);
  // Removes the session and ends its shell. None also for an unknown id.
  Error CloseSession(const std::string& id);
  // Removes and ends every session. The shells are not waited for.
  void CloseAll();

  std::string GetDefaultShell() const { return getDefaultShell(); }
  std::string GetDefaultCwd() const { return getDefaultCwd(); }

 private:
  std::shared_ptr<Session> Find(const std::string& id);
  // Marks s closed and ends its driver, once; then waits for a driver call
  // still in progress to return.
  static void Shut(Session& s);

  EventSink* ctx_ = nullptr;
  EventEmitter emitter_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  RWLock mu_;
  int64_t counter_ = 0;
};

// A new manager: no sessions, no context, no emitter, counter 0.
std::unique_ptr<SessionManager> NewSessionManager();

}  // namespace tarvolen

#endif  // TARVOLEN_TERMINAL_SESSION_H_
