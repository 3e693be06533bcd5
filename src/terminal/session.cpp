#include "terminal/session.h"

#include <utility>
#include <vector>

namespace tarvolen {

namespace {

// The last element of a path, trailing slashes ignored ("/" stays "/").
std::string BaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  size_t slash = path.rfind('/', end);
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end + 1 - start);
}

}  // namespace

void WriteJson(JsonWriter& w, const SessionInfo& info) {
  w.BeginObject();
  w.Field("id", info.ID);
  w.Field("title", info.Title);
  w.Field("shell", info.Shell);
  w.Field("cwd", info.Cwd);
  w.EndObject();
}

std::unique_ptr<SessionManager> NewSessionManager() { return std::make_unique<SessionManager>(); }

SessionManager::~SessionManager() { CloseAll(); }

void SessionManager::SetContext(EventSink* ctx) {
  WriteLock lock(mu_);
  ctx_ = ctx;
  emitter_ = [ctx](const std::string& event, const nlohmann::ordered_json& data) {
    if (ctx) ctx->EmitEvent(event, data);
  };
}

void SessionManager::SetEmitter(EventEmitter e) {
  WriteLock lock(mu_);
  emitter_ = std::move(e);
}

Result<SessionInfo> SessionManager::CreateSession(int64_t cols, int64_t rows,
                                                  const std::string& cwd) {
  WriteLock lock(mu_);
  // The number is taken before anything can fail, so a failed start uses it up.
  const int64_t n = ++counter_;
  const std::string id = "term-" + std::to_string(n);
  const std::string shell = getDefaultShell();
  const std::string name = BaseName(shell);
  std::string dir = cwd.empty() ? getDefaultCwd() : cwd;

  Result<std::unique_ptr<unixPty>> pty = spawnPty(emitter_, id, shell, dir, cols, rows);
  if (!pty.ok()) return pty.error();

  auto session = std::make_shared<Session>();
  session->Info = SessionInfo{id, std::to_string(n) + ": " + name, name, std::move(dir)};
  session->driver = std::move(pty.value());
  sessions_[id] = session;
  return session->Info;
}

std::shared_ptr<Session> SessionManager::Find(const std::string& id) {
  ReadLock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

Error SessionManager::WriteSession(const std::string& id, const std::string& data) {
  std::shared_ptr<Session> s = Find(id);
  if (!s) return Error::New("terminal session " + id + " not found");
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->closed.load()) return Error::New("terminal session " + id + " is closed");
  int64_t written = 0;
  return s->driver->Write(data, &written);
}

Error SessionManager::ResizeSession(const std::string& id, int64_t cols, int64_t rows) {
  std::shared_ptr<Session> s = Find(id);
  if (!s) return Error::New("terminal session " + id + " not found");
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->closed.load()) return Error();
  Error err = s->driver->Resize(cols, rows);
  // A close ends the driver without waiting for this lock (see Shut), so it
  // can land between the test above and the size request; resizing a closed
  // session is still no error.
  if (err && s->closed.load()) return Error();
  return err;
}

void SessionManager::Shut(Session& s) {
  if (s.closed.exchange(true)) return;
  // Ends the driver without waiting for the session's lock, which a write
  // blocked on a full terminal may hold; the driver's close wakes that write.
  (void)s.driver->Close();
  // Taking the lock once waits for a write or resize still running to return.
  std::lock_guard<std::mutex> lock(s.mu);
}

Error SessionManager::CloseSession(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    WriteLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Error();
    s = std::move(it->second);
    sessions_.erase(it);
  }
  Shut(*s);
  return Error();
}

void SessionManager::CloseAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    WriteLock lock(mu_);
    all.reserve(sessions_.size());
    for (auto& [id, s] : sessions_) all.push_back(std::move(s));
    sessions_.clear();
  }
  for (const auto& s : all) Shut(*s);
}

}  // namespace tarvolen
