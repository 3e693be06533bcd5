// Helpers shared by the tests: temporary directories and files, and documents
// made from bytes.

#ifndef TARVOLEN_TESTS_TEST_UTIL_H_
#define TARVOLEN_TESTS_TEST_UTIL_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

// Paths that name no regular file, with the error an open of each answers: a
// FIFO made in dir, a character device, and dir itself.
struct SpecialFile {
  std::string path;
  std::string message;
};
std::vector<SpecialFile> SpecialFiles(const TempDir& dir);

// Guards code that must not wait on the FIFO at path. Should the code still
// run after a long grace period, the watchdog opens the FIFO's writing end,
// which releases a reader blocked in its open, so a faulty open fails the
// test instead of hanging the suite. Finish answers whether that was needed.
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

}  // namespace tarvolen::testing

#endif  // TARVOLEN_TESTS_TEST_UTIL_H_
