// Helpers shared by the tests: temporary directories and files.

#ifndef TARVOLEN_TESTS_TEST_UTIL_H_
#define TARVOLEN_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace tarvolen::testing

#endif  // TARVOLEN_TESTS_TEST_UTIL_H_
