#include "editor/entropy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "editor/document.h"
#include "test_util.h"

namespace tarvolen {
namespace {

using testing::MemoryDocument;
using testing::TempDir;
using testing::Bytes;
using testing::WriteFile;

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> Repeat(const std::vector<uint8_t>& part, int times) {
  std::vector<uint8_t> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<uint8_t> Ascending(int from, int count) {
  std::vector<uint8_t> out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(from + i));
  return out;
}

// A document whose middle part is a backing file that has been closed: reads
// of bytes in front of it succeed, reads that reach it fail with the
// closed-file error, reads behind it succeed again.
std::shared_ptr<Document> DocumentWithDeadMiddle(const TempDir& dir, const std::vector<uint8_t>& head,
                                                 int64_t deadBytes, const std::vector<uint8_t>& tail) {
  WriteFile(dir.File("middle"), std::vector<uint8_t>(static_cast<size_t>(deadBytes), 0xEE));
  auto opened = OpenDocument(dir.File("middle"));
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  auto doc = opened.value();
  doc->Insert(0, head);
  doc->Insert(doc->Size(), tail);
  EXPECT_FALSE(doc->Close());
  return doc;
}

// A profile of zeros entries of 0 followed by ones entries of 1.
std::vector<double> ZerosThenOnes(size_t zeros, size_t ones) {
  std::vector<double> out(zeros, 0.0);
  out.insert(out.end(), ones, 1.0);
  return out;
}

TEST(EntropyTest, ShannonEntropyOfBlocks) {
  const struct {
    const char* what;
    std::vector<uint8_t> block;
    double bits;
  } cases[] = {
      {"empty", {}, 0},
      {"one byte", {0x41}, 0},
      {"one repeated value", std::vector<uint8_t>(1000, 0x7F), 0},
      {"two values equally often", {1, 2, 1, 2}, 1},
      {"three to one", {0, 0, 0, 1}, -(0.75 * std::log2(0.75) + 0.25 * std::log2(0.25))},
      {"every value once", Ascending(0, 256), 8},
      {"every value four times", Repeat(Ascending(0, 256), 4), 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(calculateShannonEntropy(c.block), c.bits);
  }
}

TEST(EntropyTest, GlobalValueAndProfile) {
  // 1000 bytes: block size 7, so blocks cover 0..895 (zeros) and the varying
  // bytes 896..999 count only in the global value.
  const auto thousand = Concat({std::vector<uint8_t>(896, 0), Ascending(1, 104)});
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    double global;
    std::vector<double> profile;  // empty: an empty list
  } cases[] = {
      {"one byte", {0x41}, 0, std::vector<double>(128, 0)},
      {"every value once", Ascending(0, 256), 8, std::vector<double>(128, 1)},
      {"under 128 bytes", Ascending(0, 100), std::log2(100.0), std::vector<double>(128, 0)},
      {"1000 bytes", thousand, calculateShannonEntropy(thousand), std::vector<double>(128, 0)},
      {"one value, then 0 to 127", Concat({std::vector<uint8_t>(128, 0xAA), Ascending(0, 128)}),
       calculateShannonEntropy(Concat({std::vector<uint8_t>(128, 0xAA), Ascending(0, 128)})),
       ZerosThenOnes(64, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = MemoryDocument(c.bytes);
    auto r = GetFileEntropy(doc.get());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_NEAR(r->Global, c.global, 1e-12);
    ASSERT_EQ(r->Profile.size(), c.profile.size());
    for (size_t i = 0; i < c.profile.size(); ++i) EXPECT_DOUBLE_EQ(r->Profile[i], c.profile[i]) << "block " << i;
  }
}

TEST(EntropyTest, EmptyDocumentAndNoDocument) {
  auto empty = NewEmptyDocument();
  auto r = GetFileEntropy(empty.get());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Global, 0);
  EXPECT_TRUE(r->Profile.empty());
  // The page reads an empty list, never null.
  EXPECT_EQ(testing::Text(r.value()), R"({"global":0.0,"profile":[]})");

  auto none = GetFileEntropy(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no active document");
}

// Large enough to be counted by several threads; each block holds a different
// mixture, and the last 77 bytes lie in no block.
TEST(EntropyTest, LargeFileMatchesBlockByBlockComputation) {
  const int64_t blockSize = 131072;
  const int64_t size = 128 * blockSize + 77;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (int64_t p = 0; p < size; ++p) {
    int64_t block = p / blockSize;
    bytes[static_cast<size_t>(p)] = static_cast<uint8_t>(block + (p * 7919) % (block % 23 + 1));
  }
  TempDir dir;
  WriteFile(dir.File("large"), bytes);
  auto opened = OpenDocument(dir.File("large"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();

  auto r = GetFileEntropy(opened.value().get());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_DOUBLE_EQ(r->Global, calculateShannonEntropy(bytes));
  ASSERT_EQ(r->Profile.size(), 128u);
  for (size_t i = 0; i < 128; ++i) {
    auto block = std::span<const uint8_t>(bytes).subspan(i * blockSize, blockSize);
    EXPECT_DOUBLE_EQ(r->Profile[i], calculateShannonEntropy(block)) << "block " << i;
  }
}

TEST(EntropyTest, ReadErrorsShortenWhatIsCountedWithoutFailing) {
  TempDir dir;
  // 1024 bytes, block size 8: values 0..255 once each, 512 unreadable bytes,
  // then 256 bytes alternating 0 and 1.
  std::vector<uint8_t> alternating;
  for (int i = 0; i < 256; ++i) alternating.push_back(static_cast<uint8_t>(i % 2));
  auto doc = DocumentWithDeadMiddle(dir, Ascending(0, 256), 512, alternating);
  ASSERT_EQ(doc->Size(), 1024);

  auto r = GetFileEntropy(doc.get());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The whole-document count ends at the first failing read, and is still
  // divided by the whole size: 256 values of probability 1/1024.
  EXPECT_DOUBLE_EQ(r->Global, 2.5);
  ASSERT_EQ(r->Profile.size(), 128u);
  for (size_t i = 0; i < 128; ++i) {
    double want = i < 32 ? 3 : i < 96 ? 0 : 1;
    EXPECT_DOUBLE_EQ(r->Profile[i], want) << "block " << i;
  }

  // A block that a failing read cuts short: the entropy of what it delivered.
  auto cut = DocumentWithDeadMiddle(dir, Ascending(0, 252), 772, {});
  auto c = GetFileEntropy(cut.get());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_DOUBLE_EQ(c->Global, 252.0 * 10 / 1024);
  EXPECT_DOUBLE_EQ(c->Profile[30], 3);
  EXPECT_DOUBLE_EQ(c->Profile[31], 2);  // four of its eight bytes
  EXPECT_DOUBLE_EQ(c->Profile[32], 0);
}

struct RowCase {
  const char* what;
  int64_t width;
  std::vector<uint8_t> bytes;
  std::vector<std::pair<int64_t, int64_t>> runs;
};

std::vector<std::pair<int64_t, int64_t>> Runs(const std::vector<DuplicateRun>& runs) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& r : runs) out.emplace_back(r.StartOffset, r.EndOffset);
  return out;
}

TEST(EntropyTest, RunsOfIdenticalRows) {
  const std::vector<uint8_t> a = Ascending(0, 16);
  const std::vector<uint8_t> b = Ascending(100, 16);
  const std::vector<uint8_t> halfA = Ascending(0, 8);
  const RowCase cases[] = {
      {"empty document", 16, {}, {}},
      {"three zero rows", 16, std::vector<uint8_t>(48, 0), {{0, 32}}},
      {"two identical rows only", 16, Concat({std::vector<uint8_t>(32, 0), b}), {}},
      {"A A A B B B", 16, Concat({a, a, a, b, b, b}), {{0, 32}, {48, 80}}},
      {"B A A and half of A", 16, Concat({b, a, a, halfA}), {}},
      {"A A A A B A A A", 16, Concat({a, a, a, a, b, a, a, a}), {{0, 48}, {80, 112}}},
      {"run ending at the last complete row", 16, Concat({b, a, a, a, halfA}), {{16, 48}}},
      {"width above a third of the document", 16, std::vector<uint8_t>(47, 0), {}},
      {"width of one byte", 1, Bytes("xaaaabbbcc"), {{1, 4}, {5, 7}}},
      {"rows equal to the row before only", 2, Bytes("ababbabab"), {}},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = MemoryDocument(c.bytes);
    auto r = FindDuplicateRuns(doc.get(), c.width);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Runs(r.value()), c.runs);
  }
}

// The runs found row by row in the plainest way, to check the scan's
// shortcuts (whole stretches of equal rows compared at once, differing rows
// skipped by their first byte) against.
std::vector<std::pair<int64_t, int64_t>> PlainRuns(const std::vector<uint8_t>& bytes, int64_t w) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  const int64_t rows = static_cast<int64_t>(bytes.size()) / w;
  auto sameAsBefore = [&](int64_t k) {
    return std::equal(bytes.begin() + k * w, bytes.begin() + (k + 1) * w, bytes.begin() + (k - 1) * w);
  };
  for (int64_t k = 1; k < rows;) {
    if (!sameAsBefore(k)) {
      ++k;
      continue;
    }
    int64_t first = k - 1;
    while (k < rows && sameAsBefore(k)) ++k;
    if (k - first >= 3) runs.emplace_back(first * w, (k - 1) * w);
  }
  return runs;
}

TEST(EntropyTest, RunsOfMixedRowsAcrossChunks) {
  // Rows drawn from a few patterns that share their first bytes and differ
  // near their end, repeated a varying number of times, over several chunks.
  for (int64_t w : {1, 3, 16, 100, 4096}) {
    SCOPED_TRACE(w);
    uint64_t state = 12345;
    auto next = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state >> 33;
    };
    std::vector<uint8_t> bytes;
    while (bytes.size() < 700000) {
      std::vector<uint8_t> row(static_cast<size_t>(w), 0x5A);
      row.back() = static_cast<uint8_t>(next() % 3);
      if (next() % 4 == 0) row.front() = static_cast<uint8_t>(next());
      uint64_t times = next() % 5 == 0 ? next() % 5000 : next() % 4 + 1;
      for (uint64_t t = 0; t < times && bytes.size() < 700000; ++t) bytes.insert(bytes.end(), row.begin(), row.end());
    }
    bytes.resize(bytes.size() + static_cast<size_t>(w / 2), 0x5A);  // a partial row
    auto doc = MemoryDocument(bytes);
    auto r = FindDuplicateRuns(doc.get(), w);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto want = PlainRuns(bytes, w);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Runs(r.value()), want);
  }
}

TEST(EntropyTest, RowWidthChecks) {
  auto doc = MemoryDocument(std::vector<uint8_t>(64, 0));
  for (int64_t width : {int64_t{0}, int64_t{-16}, std::numeric_limits<int64_t>::min()}) {
    auto r = FindDuplicateRuns(doc.get(), width);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid bytesPerRow");
    // Without a document: an empty list, no error, whatever the width.
    auto none = FindDuplicateRuns(nullptr, width);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());
  }
  auto huge = FindDuplicateRuns(doc.get(), std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(huge.ok());
  EXPECT_TRUE(huge.value().empty());

  EXPECT_EQ(testing::Text(std::vector<DuplicateRun>{{0, 32}}), R"([{"startOffset":0,"endOffset":32}])");
  EXPECT_EQ(testing::Text(std::vector<DuplicateRun>{}), "[]");
}

TEST(EntropyTest, RunAcrossFourChunksOfZeros) {
  TempDir dir;
  const int64_t size = 1 << 20;
  WriteFile(dir.File("zeros"), std::vector<uint8_t>(size, 0));
  auto opened = OpenDocument(dir.File("zeros"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto r = FindDuplicateRuns(opened.value().get(), 16);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Runs(r.value()), (std::vector<std::pair<int64_t, int64_t>>{{0, size - 16}}));
}

// Rows of width 3 are read 87381 rows (262143 bytes) at a time; a run that
// crosses the first chunk's end is still one run.
TEST(EntropyTest, RunCrossingAChunkBoundaryOfThreeByteRows) {
  const int64_t rows = 200000;
  std::vector<uint8_t> bytes;
  for (int64_t k = 0; k < rows; ++k) {
    // Every row unique, except six equal rows around the chunk boundary
    // (rows 87379 to 87384) and three at the very end.
    int64_t v = k;
    if (k >= 87379 && k <= 87384) v = 87379;
    if (k >= rows - 3) v = rows - 3;
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v >> 16));
  }
  bytes.push_back(0xFF);  // a partial row takes no part
  auto doc = MemoryDocument(bytes);
  auto r = FindDuplicateRuns(doc.get(), 3);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Runs(r.value()), (std::vector<std::pair<int64_t, int64_t>>{
                                 {87379 * 3, 87384 * 3}, {(rows - 3) * 3, (rows - 1) * 3}}));
}

// Rows wider than one read buffer are compared a buffer at a time; a
// difference late in a row still separates it from the one before.
TEST(EntropyTest, RowsWiderThanAReadBuffer) {
  const int64_t width = 300000;
  const std::vector<uint8_t> z(width, 0);
  std::vector<uint8_t> x = z;
  x[290000] = 1;
  auto doc = MemoryDocument(Concat({z, z, z, x, x, x, std::vector<uint8_t>(1000, 0)}));
  auto r = FindDuplicateRuns(doc.get(), width);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Runs(r.value()),
            (std::vector<std::pair<int64_t, int64_t>>{{0, 2 * width}, {3 * width, 5 * width}}));

  auto two = MemoryDocument(Concat({z, z, x, x}));
  auto t = FindDuplicateRuns(two.get(), width);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_TRUE(t.value().empty());
}

TEST(EntropyTest, RowScanGoesOnAfterAReadThatDeliveredBytes) {
  TempDir dir;
  // Ten zero rows, 64 unreadable bytes, then zeros to 300000 bytes. The first
  // chunk's read delivers the ten rows and fails; the next chunk (from
  // 262144) compares its first row with the tenth row.
  auto doc = DocumentWithDeadMiddle(dir, std::vector<uint8_t>(160, 0), 64,
                                    std::vector<uint8_t>(300000 - 160 - 64, 0));
  auto r = FindDuplicateRuns(doc.get(), 16);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Runs(r.value()), (std::vector<std::pair<int64_t, int64_t>>{{0, 300000 - 16}}));

  // A read that delivers nothing ends the scan; the open run is kept.
  auto dead = DocumentWithDeadMiddle(dir, std::vector<uint8_t>(262144, 0), 64,
                                     std::vector<uint8_t>(100000, 0));
  auto d = FindDuplicateRuns(dead.get(), 16);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(Runs(d.value()), (std::vector<std::pair<int64_t, int64_t>>{{0, 262144 - 16}}));
}

}  // namespace
}  // namespace tarvolen
