// A save must reach stable storage before it replaces the user's file: the
// temporary file is flushed before the rename and the directory after it.
// The test binary interposes fsync and rename to record the order of calls.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "editor/document.h"
#include "test_util.h"

namespace {

std::mutex g_mu;
bool g_recording = false;
std::vector<std::string> g_calls;

void Record(std::string call) {
  std::lock_guard lock(g_mu);
  if (g_recording) g_calls.push_back(std::move(call));
}

std::string PathOfFd(int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  Record("fsync " + PathOfFd(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  Record(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace tarvolen {
namespace {

TEST(SaveDurabilityTest, FlushesTheDataBeforeTheRenameAndTheDirectoryAfter) {
  testing::TempDir dir;
  // Resolve the directory the way /proc shows descriptors.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  const std::string base = real;
  testing::WriteFile(base + "/f", "0123456789");
  auto doc = OpenDocument(base + "/f").value();
  doc->Insert(0, testing::Bytes("A"));
  {
    std::lock_guard lock(g_mu);
    g_recording = true;
  }
  Error err = doc->Save();
  {
    std::lock_guard lock(g_mu);
    g_recording = false;
  }
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].rfind("fsync " + base + "/tarvolen_tmp_", 0), 0u) << g_calls[0];
  EXPECT_EQ(g_calls[1].rfind("rename " + base + "/tarvolen_tmp_", 0), 0u) << g_calls[1];
  EXPECT_EQ(g_calls[1].substr(g_calls[1].size() - 2), "/f") << g_calls[1];
  EXPECT_EQ(g_calls[2], "fsync " + base) << g_calls[2];
  EXPECT_EQ(testing::ReadFile(base + "/f"), testing::Bytes("A0123456789"));
}

}  // namespace
}  // namespace tarvolen
