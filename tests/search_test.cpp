#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "editor/document.h"
#include "editor/inspect.h"
#include "test_util.h"

namespace tarvolen {
namespace {

using testing::Bytes;
using testing::TempDir;
using testing::WriteFile;

// The window of a single search and the chunk of a search for all hits.
constexpr int64_t kWindow = 262144;
constexpr int64_t kChunk = 524288;

std::shared_ptr<Document> OpenBytes(const TempDir& dir, const std::vector<uint8_t>& bytes) {
  WriteFile(dir.File("doc"), bytes);
  auto doc = OpenDocument(dir.File("doc"));
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  return doc.value();
}

std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Plain references to compare against.
std::vector<int64_t> AllHits(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& p) {
  std::vector<int64_t> hits;
  if (p.empty() || p.size() > hay.size()) return hits;
  for (size_t i = 0; i + p.size() <= hay.size(); ++i) {
    if (std::equal(p.begin(), p.end(), hay.begin() + static_cast<ptrdiff_t>(i))) hits.push_back(static_cast<int64_t>(i));
  }
  return hits;
}

int64_t FirstAtOrAfter(const std::vector<int64_t>& hits, int64_t start) {
  auto it = std::lower_bound(hits.begin(), hits.end(), start);
  return it == hits.end() ? -1 : *it;
}

int64_t LastAtOrBefore(const std::vector<int64_t>& hits, int64_t start) {
  auto it = std::upper_bound(hits.begin(), hits.end(), start);
  return it == hits.begin() ? -1 : *(it - 1);
}

TEST(SearchTest, NothingToFind) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string pattern;
  };
  const Case cases[] = {
      {"empty pattern", "abcabc", ""},
      {"empty document", "", "a"},
      {"empty both", "", ""},
      {"pattern longer than document", "abc", "abcd"},
      {"absent", "abcabc", "cb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = OpenBytes(dir, Bytes(c.content));
    auto p = Bytes(c.pattern);
    for (int64_t start : {int64_t{-5}, int64_t{0}, int64_t{2}, int64_t{100}}) {
      EXPECT_EQ(doc->Search(p, start, true), -1);
      EXPECT_EQ(doc->Search(p, start, false), -1);
    }
    EXPECT_TRUE(doc->SearchAll(p, 0).empty());
    EXPECT_TRUE(doc->SearchAll(p, 5).empty());
  }
}

TEST(SearchTest, StartIsClampedAndCounted) {
  TempDir dir;
  // Hits of "AB" at 2, 6 and 10 (the last one at S - L).
  auto doc = OpenBytes(dir, Bytes("xxABxxABxxAB"));
  auto p = Bytes("AB");
  struct Case {
    int64_t start;
    bool forward;
    int64_t want;
  };
  const Case cases[] = {
      {-1, true, 2},       {-1000, true, 2},   {0, true, 2},     {2, true, 2},
      {3, true, 6},        {6, true, 6},       {10, true, 10},   {11, true, -1},
      {1000, true, -1},    {10, false, 10},    {11, false, 10},  {1000, false, 10},
      {9, false, 6},       {6, false, 6},      {5, false, 2},    {2, false, 2},
      {1, false, -1},      {0, false, -1},     {-1, false, -1},  {-1000, false, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc->Search(p, c.start, c.forward), c.want)
        << "start " << c.start << (c.forward ? " forward" : " backward");
  }
}

TEST(SearchTest, OverlappingHitsAndResultLimit) {
  TempDir dir;
  auto doc = OpenBytes(dir, {0x41, 0x41, 0x41, 0x41});
  std::vector<uint8_t> aa = {0x41, 0x41};
  EXPECT_EQ(doc->SearchAll(aa, 0), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(doc->Search(aa, 1, true), 1);
  EXPECT_EQ(doc->Search(aa, 3, false), 2);

  auto five = OpenBytes(dir, Bytes("-x-x-x-x-x-"));
  EXPECT_EQ(five->SearchAll(Bytes("x"), 3), (std::vector<int64_t>{1, 3, 5}));
  EXPECT_EQ(five->SearchAll(Bytes("x"), 5).size(), 5u);
  EXPECT_EQ(five->SearchAll(Bytes("x"), 6).size(), 5u);

  // A limit of 0 or less means 10000; a larger limit is taken as given.
  auto zeros = OpenBytes(dir, std::vector<uint8_t>(25000, 0));
  std::vector<uint8_t> z = {0};
  for (int64_t limit : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    auto hits = zeros->SearchAll(z, limit);
    ASSERT_EQ(hits.size(), 10000u) << "limit " << limit;
    EXPECT_EQ(hits.front(), 0);
    EXPECT_EQ(hits.back(), 9999);
  }
  EXPECT_EQ(zeros->SearchAll(z, 10001).size(), 10001u);
  EXPECT_EQ(zeros->SearchAll(z, INT64_MAX).size(), 25000u);
}

// Moves one occurrence across each place where two windows or chunks meet:
// the first forward window's end, the first backward window's start (searching
// back from the end) and the first chunk's end of SearchAll. Every placement
// must be found, and found once.
TEST(SearchTest, OccurrenceStraddlingWindowBoundaries) {
  TempDir dir;
  const int64_t S = 700000;
  auto doc = OpenBytes(dir, std::vector<uint8_t>(static_cast<size_t>(S), 0));
  for (int64_t L : {2, 5, 16}) {
    std::vector<uint8_t> p(static_cast<size_t>(L));
    for (int64_t k = 0; k < L; ++k) p[static_cast<size_t>(k)] = static_cast<uint8_t>(k + 1);
    for (int64_t boundary : {kWindow, S - kWindow, kChunk}) {
      for (int64_t q = boundary - L - 2; q <= boundary + 2; ++q) {
        SCOPED_TRACE("L " + std::to_string(L) + " at " + std::to_string(q));
        doc->Replace(q, L, p);
        EXPECT_EQ(doc->Search(p, 0, true), q);
        EXPECT_EQ(doc->Search(p, -1, true), q);
        EXPECT_EQ(doc->Search(p, S, false), q);
        EXPECT_EQ(doc->SearchAll(p, 0), std::vector<int64_t>{q});
        ASSERT_TRUE(doc->Undo());
      }
    }
  }
}

TEST(SearchTest, OnlyOccurrenceAtZeroFoundBackwardFromTheEnd) {
  TempDir dir;
  auto bytes = std::vector<uint8_t>(3 * kWindow + 123, 0x20);
  bytes[0] = 'Q';
  bytes[1] = 'Z';
  auto doc = OpenBytes(dir, bytes);
  auto p = Bytes("QZ");
  EXPECT_EQ(doc->Search(p, doc->Size(), false), 0);
  EXPECT_EQ(doc->Search(p, INT64_MAX, false), 0);
  EXPECT_EQ(doc->Search(p, 1, true), -1);
}

// Random content over two letters so that hits are frequent and fall at
// arbitrary places relative to windows and chunks; every answer is checked
// against a plain scan.
TEST(SearchTest, AgreesWithPlainScan) {
  TempDir dir;
  std::mt19937_64 rng(7);
  std::vector<uint8_t> bytes(1100000);
  for (auto& b : bytes) b = (rng() & 1) ? 'a' : 'b';
  auto doc = OpenBytes(dir, bytes);
  const int64_t S = static_cast<int64_t>(bytes.size());
  for (std::string text : {"b", "abb", "abaabbbaba"}) {
    SCOPED_TRACE(text);
    auto p = Bytes(text);
    auto hits = AllHits(bytes, p);
    ASSERT_FALSE(hits.empty());
    auto all = doc->SearchAll(p, INT64_MAX);
    EXPECT_EQ(all, hits);
    auto capped = doc->SearchAll(p, 0);
    EXPECT_EQ(capped, std::vector<int64_t>(hits.begin(), hits.begin() + std::min<size_t>(hits.size(), 10000)));
    std::uniform_int_distribution<int64_t> pick(-10, S + 10);
    for (int i = 0; i < 60; ++i) {
      int64_t start = pick(rng);
      EXPECT_EQ(doc->Search(p, start, true), FirstAtOrAfter(hits, std::max<int64_t>(start, 0)))
          << "forward from " << start;
      EXPECT_EQ(doc->Search(p, start, false), LastAtOrBefore(hits, start)) << "backward from " << start;
    }
  }
}

TEST(SearchTest, LongPatternsAndOverlappingWindows) {
  TempDir dir;
  const int64_t S = 1200000;
  auto bytes = RandomBytes(static_cast<size_t>(S), 11);
  // A 200000-byte pattern: windows then advance by only 62145 bytes.
  auto p = RandomBytes(200000, 12);
  const int64_t at[] = {10000, 400000, 700001, 1000000 - 1};
  for (int64_t q : at) std::copy(p.begin(), p.end(), bytes.begin() + q);
  auto doc = OpenBytes(dir, bytes);
  auto hits = AllHits(bytes, p);
  ASSERT_EQ(hits, std::vector<int64_t>(std::begin(at), std::end(at)));

  EXPECT_EQ(doc->SearchAll(p, 0), hits);
  struct Case {
    int64_t start;
    bool forward;
    int64_t want;
  };
  const Case cases[] = {
      {0, true, 10000},         {10001, true, 400000},      {400001, true, 700001},
      {700002, true, 999999},   {1000000, true, -1},        {S, false, 999999},
      {999998, false, 700001},  {700001, false, 700001},    {700000, false, 400000},
      {399999, false, 10000},   {9999, false, -1},          {10000, false, 10000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc->Search(p, c.start, c.forward), c.want)
        << "start " << c.start << (c.forward ? " forward" : " backward");
  }

  // A pattern as long as the window still fits one; windows then move by
  // one byte, so the hit stays near the start.
  auto full = std::vector<uint8_t>(bytes.begin() + 100, bytes.begin() + 100 + kWindow);
  EXPECT_EQ(doc->Search(full, 0, true), 100);
  EXPECT_EQ(doc->Search(full, 150, false), 100);
  EXPECT_EQ(doc->Search(full, 99, false), -1);
  EXPECT_EQ(doc->SearchAll(full, 0), std::vector<int64_t>{100});

  // Longer than the window: a single search never finds it, SearchAll does.
  auto huge = std::vector<uint8_t>(bytes.begin() + 500000, bytes.begin() + 500000 + kWindow + 1);
  EXPECT_EQ(doc->Search(huge, 0, true), -1);
  EXPECT_EQ(doc->Search(huge, S, false), -1);
  EXPECT_EQ(doc->SearchAll(huge, 0), std::vector<int64_t>{500000});
}

TEST(SearchTest, SearchesTheEditedContent) {
  TempDir dir;
  auto doc = OpenBytes(dir, Bytes("0123456789"));
  // "45" is split by the insert; "4xy5" straddles file and memory pieces.
  doc->Insert(5, Bytes("xy"));
  EXPECT_EQ(doc->Search(Bytes("45"), 0, true), -1);
  EXPECT_EQ(doc->Search(Bytes("4xy5"), 0, true), 4);
  EXPECT_EQ(doc->Search(Bytes("4xy5"), 9, false), 4);
  EXPECT_EQ(doc->SearchAll(Bytes("y56"), 0), std::vector<int64_t>{6});
  ASSERT_TRUE(doc->Undo());
  EXPECT_EQ(doc->SearchAll(Bytes("45"), 0), std::vector<int64_t>{4});
}

// Content: 300000 bytes in memory (inserted before the file's bytes), then the
// file's bytes, whose file is then closed. Reads that reach the file fail after
// delivering the memory bytes before it.
TEST(SearchTest, ReadErrorMidway) {
  TempDir dir;
  auto p = Bytes("NEEDLE");
  auto fileBytes = std::vector<uint8_t>(500000, '.');
  std::copy(p.begin(), p.end(), fileBytes.begin() + 1000);  // never reachable
  auto doc = OpenBytes(dir, fileBytes);
  auto mem = std::vector<uint8_t>(300000, '-');
  for (int64_t q : {5, 290000}) std::copy(p.begin(), p.end(), mem.begin() + q);
  doc->Insert(0, mem);
  ASSERT_FALSE(doc->Close());
  const int64_t S = doc->Size();
  ASSERT_EQ(S, 800000);

  // The first window reads memory only; the second fails after delivering the
  // rest of the memory bytes, which still hold a hit.
  EXPECT_EQ(doc->Search(p, 0, true), 5);
  EXPECT_EQ(doc->Search(p, 6, true), 290000);
  EXPECT_EQ(doc->Search(p, 290001, true), -1);
  EXPECT_EQ(doc->Search(p, 300000, true), -1);
  EXPECT_EQ(doc->SearchAll(p, 0), (std::vector<int64_t>{5, 290000}));
  // Backward from the end the first window lies wholly in the closed file.
  EXPECT_EQ(doc->Search(p, S, false), -1);
  EXPECT_EQ(doc->Search(p, 290000, false), 290000);
  EXPECT_EQ(doc->Search(p, 289999, false), 5);
}

// Searches and inspections run beside edits; a search that took the
// document's lock twice would hang here behind the waiting edit.
TEST(SearchTest, RunsBesideEdits) {
  TempDir dir;
  auto bytes = std::vector<uint8_t>(kChunk + 1000, 0);
  auto p = Bytes("MARK");
  std::copy(p.begin(), p.end(), bytes.begin() + 4242);
  auto doc = OpenBytes(dir, bytes);
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    while (!stop) {
      doc->Insert(doc->Size(), Bytes("tail"));
      doc->Undo();
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (doc->Search(p, 0, true) != 4242) ++wrong;
        if (doc->Search(p, INT64_MAX, false) != 4242) ++wrong;
        if (doc->SearchAll(p, 0) != std::vector<int64_t>{4242}) ++wrong;
        if (doc->Inspect(4242).UTF8.rfind("MARK", 0) != 0) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  editor.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tarvolen
