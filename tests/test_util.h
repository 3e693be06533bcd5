// Helpers shared by the tests: temporary directories and files, and documents
// made from bytes.

#ifndef TARVOLEN_TESTS_TEST_UTIL_H_
#define TARVOLEN_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>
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
std::vector<uint8_t> Bytes(const std::string& text);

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

}  // namespace tarvolen::testing

#endif  // TARVOLEN_TESTS_TEST_UTIL_H_
