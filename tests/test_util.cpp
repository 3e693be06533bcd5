#include "test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "editor/document.h"

namespace tarvolen::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvolen-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& text) { WriteFile(path, Bytes(text)); }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadFromStart(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof(buf), static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::shared_ptr<Document> MemoryDocument(const std::vector<uint8_t>& bytes) {
  auto doc = NewEmptyDocument();
  doc->Insert(0, bytes);
  return doc;
}

std::shared_ptr<Document> OpenBytes(const TempDir& dir, const std::vector<uint8_t>& bytes,
                                    const std::string& name) {
  WriteFile(dir.File(name), bytes);
  auto doc = OpenDocument(dir.File(name));
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  return doc.ok() ? doc.value() : nullptr;
}

void MakeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

std::vector<SpecialFile> SpecialFiles(const TempDir& dir) {
  MakeFifo(dir.File("fifo"));
  return {
      {dir.File("fifo"), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir.path(), std::strerror(EISDIR)},
  };
}

FifoWatchdog::FifoWatchdog(std::string path) : path_(std::move(path)) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) return;
    fired_ = true;
    // A writer that opens and closes again lets a blocked reader through,
    // which then sees the end of the stream.
    while (!done_) {
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
    }
  });
}

bool FifoWatchdog::Finish() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return fired_;
}

std::string Nested(const std::string& open, const std::string& close, int levels, const std::string& inner) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

}  // namespace tarvolen::testing
