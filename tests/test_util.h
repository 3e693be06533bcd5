// Helpers shared by the tests: temporary directories and files, and documents
// made from bytes.

#ifndef TARVOLEN_TESTS_TEST_UTIL_H_
#define TARVOLEN_TESTS_TEST_UTIL_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/fd.h"
#include "util/json_writer.h"

namespace tarvolen {
class Document;
}

namespace tarvolen::testing {

// A fresh directory under TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteFile(const std::string& path, const std::string& text);
std::vector<uint8_t> ReadFile(const std::string& path);
// Everything an open descriptor's file holds, read from its first byte.
std::string ReadFromStart(int fd);
std::vector<uint8_t> Bytes(const std::string& text);

// open levels times, inner, then close levels times: nested JSON text.
std::string Nested(const std::string& open, const std::string& close, int levels, const std::string& inner = "");

// JSON text as the backend sends it, parsed back for comparing values (keys
// sorted); Text keeps it as sent, for checking the key order.
inline nlohmann::json Parsed(const JsonText& text) {
  std::string joined;
  text.AppendTo(joined);
  return nlohmann::json::parse(joined);
}
template <typename T>
nlohmann::json JsonOf(const T& value) {
  return Parsed(ToJsonText(value));
}
template <typename T>
std::string Text(const T& value) {
  return ToJsonText(value).Join();
}

// An untitled document whose content is bytes, held in memory.
std::shared_ptr<Document> MemoryDocument(const std::vector<uint8_t>& bytes);
// Writes bytes to dir/name and opens that file as a document (a failure to
// open fails the test and answers nullptr).
std::shared_ptr<Document> OpenBytes(const TempDir& dir, const std::vector<uint8_t>& bytes,
                                    const std::string& name = "doc");

// Makes a FIFO at path (failing the test when it cannot).
void MakeFifo(const std::string& path);
// Makes a copy of the null device (character device 1, 3) at path; false
// where this process may not make device nodes (only the superuser may).
bool MakeNullDevice(const std::string& path);
// Leaves the file of a Unix-domain socket at path, no longer listening
// (failing the test when it cannot).
void MakeSocket(const std::string& path);

// A kind of file that is no regular file, with the error that opening or
// writing one answers, for tables of cases.
struct SpecialKind {
  std::string name;
  std::string message;
  // Makes one at path (failing the test when it cannot). A link's target is
  // made beside it, at path + ".target".
  std::function<void(const std::string& path)> make;
};
// A FIFO, a character device (where this process may make one), a socket, a
// symbolic link to the device (to a FIFO where there is none) and a
// directory.
std::vector<SpecialKind> SpecialKinds();

// One of each kind made in dir, with the error an open of it answers.
struct SpecialFile {
  std::string path;
  std::string message;
};
std::vector<SpecialFile> SpecialFiles(const TempDir& dir);

// What lstat and stat tell of path (kind, inode, device number, size, mode,
// a link's text), for checking that it was left exactly as it was.
std::string NodeState(const std::string& path);

// Names of the temporary files of replacements and saves left in dir.
std::vector<std::string> TemporaryFiles(const std::string& dir);

// A loop device attached to an image file, detached again on destruction,
// and a block device node for it made in a test directory, so that no test
// writes to a node under /dev. path() is empty where the system does not
// allow this (no superuser, no loop driver).
class BlockDevice {
 public:
  BlockDevice(const std::string& image, const std::string& node);
  ~BlockDevice();
  BlockDevice(const BlockDevice&) = delete;
  BlockDevice& operator=(const BlockDevice&) = delete;
  const std::string& path() const { return path_; }

 private:
  UniqueFd loop_;
  std::string path_;
};

// Guards code that must not wait on the FIFO at path. Should the code still
// run after a long grace period, the watchdog opens the FIFO's writing end,
// which releases a reader blocked in its open, and its reading end, held
// until Finish, which releases a writer, so a faulty open fails the test
// instead of hanging the suite. Finish answers whether that was needed. A
// path that is no FIFO is left alone.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::string path);
  ~FifoWatchdog() { Finish(); }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

  // Stops watching; true when the guarded code had to be released.
  bool Finish();

 private:
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// The calling thread's id in the kernel, as /proc/self/task names it.
pid_t ThreadId();

// What a blocked thread waits for.
enum class BlockedOn {
  kLock,        // a contended mutex or reader-writer lock
  kDescriptor,  // a descriptor to become ready (poll)
};

// Waits until thread tid of this process is asleep in the kernel, waiting for
// what is named, and answers true; false when that has not happened within a
// generous bound. For tests that must act only once another thread has
// reached a wait, whatever the load on the machine: no fixed pause is long
// enough for that.
bool WaitUntilBlocked(pid_t tid, BlockedOn what);

// A function running on a thread of its own whose kernel id is known as soon
// as the object is made, so that a test can wait until it blocks.
template <typename T>
class Worker {
 public:
  explicit Worker(std::function<T()> fn) {
    std::promise<pid_t> started;
    std::future<pid_t> id = started.get_future();
    result_ = std::async(std::launch::async,
                         [fn = std::move(fn), started = std::move(started)]() mutable {
                           started.set_value(ThreadId());
                           return fn();
                         });
    tid_ = id.get();
  }

  pid_t tid() const { return tid_; }
  std::future<T>& result() { return result_; }

 private:
  pid_t tid_ = 0;
  std::future<T> result_;
};

}  // namespace tarvolen::testing

#endif  // TARVOLEN_TESTS_TEST_UTIL_H_
