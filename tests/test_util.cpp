#include "test_util.h"

#include <cstdlib>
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

}  // namespace tarvolen::testing
