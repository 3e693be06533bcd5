#include "editor/zip_memo.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compress_fixtures.h"
#include "test_util.h"

namespace tarvolen {
namespace {

using testing::BuildZip;
using testing::Bytes;
using testing::ByteVec;
using testing::Concat;
using testing::Filler;
using testing::PutLE;
using testing::Size;

struct EndFields {
  uint16_t disk = 0;
  uint16_t directoryDisk = 0;
  uint16_t diskEntries = 0;
  uint16_t entries = 0;
  uint32_t directorySize = 0;
  uint32_t directoryOffset = 0;
  uint16_t commentLength = 0;
};

ByteVec End(const EndFields& f) {
  ByteVec out;
  PutLE(out, 0x06054b50, 4);
  PutLE(out, f.disk, 2);
  PutLE(out, f.directoryDisk, 2);
  PutLE(out, f.diskEntries, 2);
  PutLE(out, f.entries, 2);
  PutLE(out, f.directorySize, 4);
  PutLE(out, f.directoryOffset, 4);
  PutLE(out, f.commentLength, 2);
  return out;
}

ByteVec Repeat(const ByteVec& what, size_t times) {
  ByteVec out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), what.begin(), what.end());
  return out;
}

const ByteVec kEmpty = End({});
// One entry whose directory would begin at the candidate's first byte, which
// holds a local header: libzip finds no directory there.
const ByteVec kNoDirectory = End({.diskEntries = 1, .entries = 1, .directorySize = 46});

// A central directory entry of an empty stored file named "a".
ByteVec DirectoryEntry() {
  ByteVec out;
  PutLE(out, 0x02014b50, 4);
  for (int field : {20, 20, 0, 0, 0, 0x21}) PutLE(out, field, 2);
  for (int i = 0; i < 3; ++i) PutLE(out, 0, 4);  // CRC-32 and sizes
  for (int field : {1, 0, 0, 0, 0}) PutLE(out, field, 2);
  PutLE(out, 0, 4);  // external attributes
  PutLE(out, 0, 4);  // local header offset
  out.push_back('a');
  return out;
}

// How far local headers lie from the end of the document, which their
// archives share: on both sides of the bytes that libzip reads (65,578) and
// of the first it searches (65,558), and close to the end.
std::vector<int64_t> Distances(int64_t shift) {
  std::vector<int64_t> out;
  for (int64_t d : {90000, 66000, 65590, 65582, 65578, 65574, 65566, 65562, 65558, 65554, 65000, 40000, 30000, 3000,
                    300, 100, 60, 30}) {
    out.push_back(d + shift);
  }
  return out;
}

struct Tail {
  const char* name;
  ByteVec bytes;  // the document's end; its last end record bounds every archive
  // The most candidates of a document left to libzip; -1: no bound.
  int undecided;
};

std::vector<Tail> Tails() {
  const ByteVec entry = DirectoryEntry();
  // A record of one entry whose directory, for the candidate 30,000 bytes
  // before the end only, is the directory entry that lies entryAt bytes
  // before the end.
  const auto entryFor30000 = [&entry](uint32_t entryAt) {
    return End({.diskEntries = 1,
                .entries = 1,
                .directorySize = static_cast<uint32_t>(entry.size()),
                .directoryOffset = 30000 - entryAt});
  };
  const auto entrySize = static_cast<uint32_t>(entry.size());
  const ByteVec locator = Concat({Bytes("PK\x06\x07"), ByteVec(16, 0)});
  const ByteVec stored = BuildZip({{"a.txt", Bytes("first entry"), 0}});
  const ByteVec nested = BuildZip({{"a.txt", Bytes("first entry"), 0}, {"inner.zip", stored, 0}});
  return {
      {"an archive without entries", kEmpty, 0},
      {"many archives without entries", Repeat(kEmpty, 3100), 0},
      {"another disk", End({.disk = 1}), 0},
      {"the directory on another disk", End({.directoryDisk = 1}), 0},
      {"entry counts that differ", End({.diskEntries = 2, .entries = 1, .directorySize = 46}), 0},
      {"entries without directory bytes", End({.diskEntries = 1, .entries = 1}), 0},
      {"entries without directory bytes, far in",
       End({.diskEntries = 3, .entries = 3, .directoryOffset = 100}), 0},
      {"directory bytes without entries", End({.directorySize = 46}), 0},
      {"no directory where the record puts it", kNoDirectory, 0},
      // Candidates more than 60,054 bytes before the end see the first
      // record open; nearer ones see its directory run past it.
      {"a directory that ends past the record for nearer candidates",
       Concat({End({.directoryOffset = 60000}), Filler(10), kNoDirectory}), 0},
      {"a comment longer than what follows its record",
       Concat({End({.commentLength = 33}), Filler(10), kNoDirectory}), 0},
      {"a comment that fits", Concat({End({.commentLength = 32}), Filler(10), kNoDirectory}), 0},
      {"a refused record, then an open one", Concat({kNoDirectory, Filler(5), kEmpty}), 0},
      {"an open record, then a refused one", Concat({kEmpty, Filler(5), kNoDirectory}), 0},
      {"an open record, then one of another disk", Concat({kEmpty, Filler(5), End({.disk = 1})}), 0},
      {"an open record, then a directory entry for one candidate",
       Concat({kEmpty, entry, entryFor30000(22 + entrySize)}), 1},
      {"a directory entry for one candidate, then a refused record",
       Concat({entry, entryFor30000(51 + entrySize), Filler(7), kNoDirectory}), 1},
      // The candidate 30,000 bytes before the end sees the directory run one
      // byte past the record: refused before the directory is read.
      {"a directory entry for one candidate, running past the record",
       Concat({entry,
               End({.diskEntries = 1,
                    .entries = 1,
                    .directorySize = entrySize + 1,
                    .directoryOffset = 30000 - (49 + entrySize)}),
               Filler(5), kNoDirectory}),
       0},
      {"a ZIP64 locator in front", Concat({locator, kEmpty}), -1},
      {"a ZIP64 locator in front of an earlier record", Concat({locator, kEmpty, Filler(3), kNoDirectory}), -1},
      // A locator counts only inside the input: the candidate 8 bytes after
      // it sees the record 12 bytes in, and no locator.
      {"a ZIP64 locator before the candidate",
       Concat({Bytes("PK\x06\x07"), Filler(4), Bytes("PK\x03\x04"), Filler(8), kEmpty}), -1},
      {"an archive right behind a local header", Concat({Bytes("PK\x03\x04"), kEmpty}), 0},
      {"an open record just before the bytes libzip searches",
       Concat({kEmpty, Filler(65559 - 44), kNoDirectory}), 0},
      {"an open record at the first byte libzip searches", Concat({kEmpty, Filler(65558 - 44), kNoDirectory}), 0},
      {"an archive stored at the end of another", nested, -1},
      // From its first local header the empty archive's record opens first,
      // and libzip then prefers the outer archive, whose entries span bytes.
      {"an archive storing an empty one", BuildZip({{"empty.zip", kEmpty, 0}}), 1},
  };
}

// The document: filler, the tail, and local headers at the given distances
// from its end wherever they fall on filler.
ByteVec Document(const ByteVec& tail, const std::vector<int64_t>& distances) {
  ByteVec doc = Concat({Filler(100000), tail});
  const int64_t size = Size(doc);
  for (int64_t d : distances) {
    const int64_t at = size - d;
    if (at < 0 || std::any_of(doc.begin() + at, doc.begin() + at + 4, [](uint8_t b) { return b != '.'; })) continue;
    std::memcpy(doc.data() + at, "PK\x03\x04", 4);
  }
  return doc;
}

// Every local header of doc, in document order.
std::vector<int64_t> Candidates(const ByteVec& doc) {
  std::vector<int64_t> out;
  for (int64_t c = 0; c + 4 <= Size(doc); ++c) {
    if (std::memcmp(doc.data() + c, "PK\x03\x04", 4) == 0) out.push_back(c);
  }
  return out;
}

// The memo's predictions are libzip's answers, whatever order the candidates
// come in, and it makes them wherever the end records alone decide.
TEST(ZipScanMemoTest, PredictsWhatLibzipAnswers) {
  for (const Tail& t : Tails()) {
    SCOPED_TRACE(t.name);
    for (int64_t shift = 0; shift < 4; ++shift) {
      SCOPED_TRACE(shift);
      const ByteVec doc = Document(t.bytes, Distances(shift));
      std::vector<int64_t> candidates = Candidates(doc);
      // An input may also begin with an end record.
      if (std::memcmp(t.bytes.data(), "PK\x05\x06", 4) == 0) candidates.push_back(Size(doc) - Size(t.bytes));
      std::sort(candidates.begin(), candidates.end());
      auto input = [&doc](int64_t c) {
        return std::span<const uint8_t>(doc).subspan(static_cast<size_t>(c));
      };
      std::map<int64_t, ProbeResult> alone;
      for (int64_t c : candidates) alone[c] = TryDecompressData(input(c), "ZIP Archive");

      std::vector<int64_t> order = candidates;
      for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass == 0 ? "document order" : pass == 1 ? "reverse order" : "shuffled");
        if (pass == 1) std::reverse(order.begin(), order.end());
        if (pass == 2) std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(shift)));
        ZipScanMemo memo;
        int undecided = 0;
        for (int64_t c : order) {
          SCOPED_TRACE(::testing::Message() << "candidate " << Size(doc) - c << " bytes before the end");
          MemorySource in(input(c));
          Result<ZipBounds> bounds = FindZipBounds(in, &memo, c);
          ASSERT_TRUE(bounds.ok()) << bounds.error().message();
          const ZipOpening opening = memo.PredictOpening(in, c, bounds.value());
          const ProbeResult& want = alone[c];
          // A directory that would run past the record makes the probe move
          // the offsets or refuse the candidate itself, without libzip.
          Result<EndRecord> end = ReadEndRecord(in, bounds->endRecord);
          ASSERT_TRUE(end.ok());
          if (end->Plain() && !end->DirectoryEndsBy(bounds->endRecord)) {
            EXPECT_EQ(opening.kind, ZipOpening::Kind::kUnknown);
            continue;
          }
          switch (opening.kind) {
            case ZipOpening::Kind::kUnknown:
              ++undecided;
              break;
            case ZipOpening::Kind::kEmpty:
              EXPECT_FALSE(want.error) << want.error.message();
              EXPECT_EQ(want.compressedSize, bounds->size);
              EXPECT_EQ(want.decompressedSize, 0);
              break;
            case ZipOpening::Kind::kRefused:
              EXPECT_EQ(opening.error.message(), want.error.message());
              break;
          }
        }
        if (t.undecided >= 0) {
          EXPECT_LE(undecided, t.undecided);
        }
      }
    }
  }
}

// A prediction that needs bytes it cannot read is left to libzip; the bytes
// are read again when asked again.
TEST(ZipScanMemoTest, ReadErrorsLeaveTheAnswerToLibzip) {
  const ByteVec doc = Concat({Bytes("PK\x03\x04"), Filler(5000), kNoDirectory});
  // Reads of the first bytes, where the record puts the directory, fail
  // while bad is set.
  class Flaky final : public ByteSource {
   public:
    explicit Flaky(const ByteVec& data) : data_(data) {}
    int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
    Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) override {
      *n = 0;
      if (bad && off < 4) return Error::New("bad sector");
      return MemorySource(data_).ReadAt(p, off, n);
    }
    bool bad = false;

   private:
    const ByteVec& data_;
  };
  Flaky in(doc);
  ZipScanMemo memo;
  Result<ZipBounds> bounds = FindZipBounds(in, &memo, 0);
  ASSERT_TRUE(bounds.ok());
  in.bad = true;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(memo.PredictOpening(in, 0, bounds.value()).kind, ZipOpening::Kind::kUnknown);
  in.bad = false;
  const ZipOpening opening = memo.PredictOpening(in, 0, bounds.value());
  EXPECT_EQ(opening.kind, ZipOpening::Kind::kRefused);
  EXPECT_EQ(opening.error.message(), "zip: Not a zip archive");
}

}  // namespace
}  // namespace tarvolen
