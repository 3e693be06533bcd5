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
using testing::Noise;
using testing::PutLE;
using testing::Repeat;
using testing::Size;
using testing::Zip64Locator;
using testing::ZipEnd;
using testing::ZipEndFields;

const ByteVec kEmpty = ZipEnd({});
// One entry whose directory would begin at the candidate's first byte, which
// holds a local header: libzip finds no directory there.
const ByteVec kNoDirectory = ZipEnd({.diskEntries = 1, .entries = 1, .directorySize = 46});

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
    return ZipEnd({.diskEntries = 1,
                .entries = 1,
                .directorySize = static_cast<uint32_t>(entry.size()),
                .directoryOffset = 30000 - entryAt});
  };
  const auto entrySize = static_cast<uint32_t>(entry.size());
  const ByteVec locator = Concat({Bytes("PK\x06\x07"), ByteVec(16, 0)});
  const ByteVec zip64End = Concat({Bytes("PK\x06\x06"), ByteVec(52, 0)});
  // End records of one entry whose directories lie at count offsets, step
  // apart, from first on.
  const auto directoriesAt = [](int64_t first, int64_t step, int count, uint32_t size) {
    ByteVec out;
    for (int i = 0; i < count; ++i) {
      const auto offset = static_cast<uint32_t>(first + i * step);
      out = Concat({out, ZipEnd({.diskEntries = 1, .entries = 1, .directorySize = size, .directoryOffset = offset})});
    }
    return out;
  };
  // 2,900 records, one of whose directories is, for the candidate 90,000
  // bytes before the end only, a directory entry in front of them all.
  const int64_t manyLength = entrySize + 2900 * 22;
  const ByteVec manyWithEntry = Concat({entry, directoriesAt(90000 - manyLength - 7 * 1450, 7, 2900, entrySize)});
  // Directory entry signatures every 8 bytes, on no filler, and records whose
  // directories lie among them for most candidates.
  const ByteVec entrySignatures = Repeat(Bytes("PK\x01\x02xyzw"), 3000);
  const ByteVec stored = BuildZip({{"a.txt", Bytes("first entry"), 0}});
  const ByteVec nested = BuildZip({{"a.txt", Bytes("first entry"), 0}, {"inner.zip", stored, 0}});
  return {
      {"an archive without entries", kEmpty, 0},
      {"many archives without entries", Repeat(kEmpty, 3100), 0},
      {"another disk", ZipEnd({.disk = 1}), 0},
      {"the directory on another disk", ZipEnd({.directoryDisk = 1}), 0},
      {"entry counts that differ", ZipEnd({.diskEntries = 2, .entries = 1, .directorySize = 46}), 0},
      {"entries without directory bytes", ZipEnd({.diskEntries = 1, .entries = 1}), 0},
      {"entries without directory bytes, far in",
       ZipEnd({.diskEntries = 3, .entries = 3, .directoryOffset = 100}), 0},
      {"directory bytes without entries", ZipEnd({.directorySize = 46}), 0},
      {"no directory where the record puts it", kNoDirectory, 0},
      // Candidates more than 60,054 bytes before the end see the first
      // record open; nearer ones see its directory run past it.
      {"a directory that ends past the record for nearer candidates",
       Concat({ZipEnd({.directoryOffset = 60000}), Filler(10), kNoDirectory}), 0},
      {"a comment longer than what follows its record",
       Concat({ZipEnd({.commentLength = 33}), Filler(10), kNoDirectory}), 0},
      {"a comment that fits", Concat({ZipEnd({.commentLength = 32}), Filler(10), kNoDirectory}), 0},
      {"a refused record, then an open one", Concat({kNoDirectory, Filler(5), kEmpty}), 0},
      {"an open record, then a refused one", Concat({kEmpty, Filler(5), kNoDirectory}), 0},
      {"an open record, then one of another disk", Concat({kEmpty, Filler(5), ZipEnd({.disk = 1})}), 0},
      {"an open record, then a directory entry for one candidate",
       Concat({kEmpty, entry, entryFor30000(22 + entrySize)}), 1},
      {"a directory entry for one candidate, then a refused record",
       Concat({entry, entryFor30000(51 + entrySize), Filler(7), kNoDirectory}), 1},
      // The candidate 30,000 bytes before the end sees the directory run one
      // byte past the record: refused before the directory is read.
      {"a directory entry for one candidate, running past the record",
       Concat({entry,
               ZipEnd({.diskEntries = 1,
                    .entries = 1,
                    .directorySize = entrySize + 1,
                    .directoryOffset = 30000 - (49 + entrySize)}),
               Filler(5), kNoDirectory}),
       0},
      // The locator points at the candidate's first byte: a local header,
      // or, for candidates less than 76 bytes before it, where the ZIP64 end
      // record would not end before the locator.
      {"a ZIP64 locator in front", Concat({locator, kEmpty}), 0},
      {"a ZIP64 locator in front of an earlier record", Concat({locator, kEmpty, Filler(3), kNoDirectory}), 0},
      {"a ZIP64 locator in front of a record after an open one",
       Concat({kEmpty, Filler(3), locator, kNoDirectory}), 0},
      // A locator counts only inside the input: the candidate 8 bytes after
      // it sees the record 12 bytes in, and no locator.
      {"a ZIP64 locator before the candidate",
       Concat({Bytes("PK\x06\x07"), Filler(4), Bytes("PK\x03\x04"), Filler(8), kEmpty}), 0},
      {"a ZIP64 locator pointing past what can be sought", Concat({Zip64Locator(uint64_t{1} << 63), kEmpty}), 0},
      {"a ZIP64 locator pointing at the last place that can be sought", Concat({Zip64Locator(INT64_MAX), kEmpty}), 0},
      // For the candidate 30,000 bytes before the end, the ZIP64 end record
      // ends right at the locator.
      {"a ZIP64 end record where the locator points for one candidate",
       Concat({zip64End, Zip64Locator(30000 - 98), kEmpty}), 1},
      // The same, one byte too close to the locator.
      {"a ZIP64 end record that overlaps the locator for one candidate",
       Concat({Bytes("PK\x06\x06"), ByteVec(51, 0), Zip64Locator(30000 - 97), kEmpty}), 0},
      // The disk count of the locator holds a local header, whose input
      // begins 4 bytes before the record: it sees no locator, and the
      // record opens; the bounding record refuses every candidate. In
      // reverse order the memo meets the record first where it cannot tell
      // whether a locator lies in front.
      {"a ZIP64 end record where the locator points for one candidate, a local header in the locator",
       Concat({zip64End, Zip64Locator(30000 - 98 - 27, 0x04034b50), kEmpty, Filler(5), ZipEnd({.disk = 1})}), 1},
      {"end records whose directories lie at 2,900 offsets", directoriesAt(0, 1, 2900, 46), 0},
      {"end records whose directories lie at 2,900 offsets, one on an entry", manyWithEntry, 1},
      // Many candidates find a signature here: which ones, the records
      // looked at one by one tell.
      {"end records whose directories lie among directory entry signatures",
       Concat({entrySignatures, directoriesAt(40000, 3, 700, 46), kEmpty}), -1},
      {"end records whose ZIP64 end records lie among their signatures",
       Concat({Repeat(Concat({zip64End, Bytes("xyzw")}), 400), Zip64Locator(30000), kNoDirectory, Zip64Locator(33333),
               kNoDirectory, Zip64Locator(40004), kNoDirectory}),
       -1},
      // The directory of every local header here begins with a directory
      // entry signature: libzip must read each.
      {"directories that begin with a directory entry",
       Concat({Repeat(Bytes("PK\x03\x04PK\x01\x02"), 300), ZipEnd({.diskEntries = 1, .entries = 1, .directorySize = 46,
                                                                 .directoryOffset = 4})}),
       -1},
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

bool SignatureAt(const ByteVec& doc, int64_t at, const char* signature) {
  return at >= 0 && at + 4 <= Size(doc) && std::memcmp(doc.data() + at, signature, 4) == 0;
}

uint64_t LittleEndianAt(const ByteVec& doc, int64_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | doc[static_cast<size_t>(at + i)];
  return v;
}

// Where end-record signatures begin in doc.
std::vector<int64_t> EndSignatures(const ByteVec& doc) {
  std::vector<int64_t> out;
  for (int64_t at = 0; at + 4 <= Size(doc); ++at) {
    if (SignatureAt(doc, at, "PK\x05\x06")) out.push_back(at);
  }
  return out;
}

// Whether an end record that libzip tries when it opens the archive of the
// candidate at c sends it to a signature that is there: a directory whose
// first entry it must read, or a ZIP64 end record where a locator in front
// of the record points. Each record is looked at as libzip looks at it, one
// by one; exactly for such a candidate the memo leaves the answer to libzip.
// ends: EndSignatures(doc).
bool SendsLibzipToASignature(const ByteVec& doc, const std::vector<int64_t>& ends, int64_t c,
                             const ZipBounds& bounds) {
  const int64_t end = c + bounds.size;
  const int64_t first = bounds.size >= 65578 ? end - 65558 : c;
  for (auto it = std::lower_bound(ends.begin(), ends.end(), first); it != ends.end(); ++it) {
    const int64_t at = *it;
    if (at > c + bounds.endRecord) break;
    if (at - c >= 20 && SignatureAt(doc, at - 20, "PK\x06\x07")) {
      const uint64_t offset = LittleEndianAt(doc, at - 12, 8);
      if (at - c >= 76 && offset <= static_cast<uint64_t>(at - c - 76) &&
          SignatureAt(doc, c + static_cast<int64_t>(offset), "PK\x06\x06")) {
        return true;
      }
      continue;
    }
    const auto field = [&](int from, int bytes) { return static_cast<int64_t>(LittleEndianAt(doc, at + from, bytes)); };
    const int64_t size = field(12, 4);
    const int64_t offset = field(16, 4);
    if (field(4, 2) != 0 || field(6, 2) != 0 || field(8, 2) != field(10, 2) || field(20, 2) > end - at - 22 ||
        size == 0 || offset + size > at - c) {
      continue;
    }
    if (SignatureAt(doc, c + offset, "PK\x01\x02")) return true;
  }
  return false;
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
      const std::vector<int64_t> ends = EndSignatures(doc);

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
          EXPECT_EQ(opening.kind == ZipOpening::Kind::kUnknown, SendsLibzipToASignature(doc, ends, c, bounds.value()));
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

// A document of random end records near its end, of every kind the memo
// sorts (without entries, with directory bytes, with a ZIP64 locator in
// front, refused for their fields), whose directories and ZIP64 end records
// often land on their signatures for some candidate, often right at the
// last candidate they reach. Signatures are planted one by one and in runs
// that fill a stretch; local headers also right in front of records, inside
// a locator too. Half the documents are long enough that libzip reads only
// their end.
ByteVec RandomTailDocument(std::mt19937_64& rng) {
  const auto pick = [&rng](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  const auto any = [&pick](const std::vector<int64_t>& v) { return v[static_cast<size_t>(pick(std::ssize(v)))]; };
  const int64_t size = pick(2) == 0 ? 66000 + pick(4000) : 300 + pick(3000);
  ByteVec doc = pick(3) == 0 ? Noise(static_cast<size_t>(size), rng()) : Filler(static_cast<size_t>(size));
  const auto put = [&doc](int64_t at, const ByteVec& what) {
    if (at >= 0 && at + Size(what) <= Size(doc)) std::copy(what.begin(), what.end(), doc.begin() + at);
  };
  const ByteVec localHeader = Bytes("PK\x03\x04");
  const ByteVec directory = Bytes("PK\x01\x02");
  const ByteVec zip64End = Bytes("PK\x06\x06");
  // The records lie in the last tailLength bytes; candidates and signatures
  // anywhere. Many records, whose directories lie at as many offsets, are
  // sent to a few signatures or to crowds of them.
  const int64_t records = pick(3) == 0 ? 50 + pick(300) : 1 + pick(10);
  const int64_t tailLength = std::min<int64_t>(size / 2, 40 + records * 20 + pick(pick(2) == 0 ? 400 : 3000));
  const int64_t tail = size - tailLength;
  std::vector<int64_t> candidates;
  for (int64_t i = 0, n = 3 + pick(30); i < n; ++i) candidates.push_back(pick(tail));
  if (pick(2) == 0) {  // a run of local headers, which may bring 64 candidates or more into one stretch
    constexpr int64_t kStrides[] = {4, 5, 7, 8, 9, 12, 21, 32};
    const int64_t stride = kStrides[pick(8)];
    for (int64_t at = pick(tail), n = 0; at < tail && n < 300; at += stride, ++n) candidates.push_back(at);
  }
  for (int64_t c : candidates) put(c, localHeader);
  std::vector<int64_t> spots;  // where signatures were planted
  for (int64_t i = 0, n = records > 10 ? 1 + pick(3) : pick(12); i < n; ++i) {
    const int64_t at = pick(4) == 0 ? any(candidates) + 4 + pick(60) : pick(size);
    put(at, pick(2) == 0 ? directory : zip64End);
    spots.push_back(at);
  }
  if (pick(3) == 0) {  // a run of signatures
    const int64_t stride = 4 + pick(9);
    const int64_t from = pick(size);
    const ByteVec& what = pick(2) == 0 ? directory : zip64End;
    for (int64_t at = from, n = 0; at < size && n < 300; at += stride, ++n) {
      put(at, what);
      spots.push_back(at);
    }
  }
  // Offsets that land on a signature for some candidate, or anywhere.
  const auto offset = [&]() -> int64_t {
    if (spots.empty() || pick(4) == 0) return pick(pick(2) == 0 ? 100 : size);
    const int64_t at = any(spots);
    const int64_t c = any(candidates);
    return at >= c ? at - c : pick(200);
  };
  for (int64_t i = 0; i < records; ++i) {
    // Many records one after another, a few anywhere.
    const int64_t at = records > 10 ? std::min(size - 22, tail + 23 * i + pick(2)) : tail + pick(tailLength - 22);
    const int64_t c = any(candidates);  // the last candidate a record reaches, where it has one
    ZipEndFields f;
    const int64_t kind = pick(10);
    if (kind < 1) {  // without entries
    } else if (kind < 6) {  // with directory bytes
      f.entries = f.diskEntries = static_cast<uint16_t>(pick(3));
      f.directorySize = static_cast<uint32_t>(pick(4) == 0 ? pick(300) : 46);
      f.directoryOffset = static_cast<uint32_t>(offset());
      if (pick(3) == 0) {  // ending at the record for c, or a byte past it
        int64_t spot = records > 10 && !spots.empty() ? any(spots) : -1;
        if (spot < c || spot >= at) {
          spot = c + pick(at - c);
          put(spot, directory);
        }
        f.directoryOffset = static_cast<uint32_t>(spot - c);
        f.directorySize = static_cast<uint32_t>(std::max<int64_t>(1, at - spot + pick(2)));
      }
    } else {  // refused for a field, or with a locator in front
      const int64_t field = pick(5);
      if (field == 0) f.disk = 1;
      if (field == 1) f.entries = 1;
      if (field == 2) f.commentLength = static_cast<uint16_t>(pick(60));
      if (field == 3) f.directorySize = 0, f.entries = f.diskEntries = 2;
    }
    put(at, ZipEnd(f));
    if (kind >= 6 && pick(3) != 0) {
      const int64_t which = pick(9);
      uint64_t where = static_cast<uint64_t>(offset());
      if (which == 0) where = uint64_t{1} << 63;
      if (which == 1) where = INT64_MAX;
      if (which == 2) where = static_cast<uint64_t>(pick(size));
      if (which >= 6 && at - 76 >= c) {  // a ZIP64 end record that ends at the locator for c, or a byte past
        const int64_t spot = at - 76 + pick(2);
        put(spot, zip64End);
        where = static_cast<uint64_t>(spot - c);
      }
      put(at - 20, Zip64Locator(where, pick(4) == 0 ? 0x04034b50 : 1));  // the disk count may hold a local header
    }
    if (pick(4) == 0) put(at - 4 - pick(20), localHeader);
  }
  return doc;
}

// Random documents, with the candidates in document order and shuffled: the
// memo answers as libzip answers wherever it answers, and it answers exactly
// for the candidates whose records do not send libzip to a signature. Where
// candidates crowd, libzip is asked about some of them only.
TEST(ZipScanMemoTest, PredictsWhatLibzipAnswersForRandomTails) {
  std::mt19937_64 rng(20261212);
  std::map<ZipOpening::Kind, int> seen;
  for (int round = 0; round < 200; ++round) {
    const ByteVec doc = RandomTailDocument(rng);
    const std::vector<int64_t> ends = EndSignatures(doc);
    std::vector<int64_t> candidates = Candidates(doc);
    candidates.insert(candidates.end(), ends.begin(), ends.end());  // inputs that begin with an end record
    std::sort(candidates.begin(), candidates.end());
    const size_t step = candidates.size() / 10 + 1;
    std::map<int64_t, ProbeResult> alone;  // of every step-th candidate
    for (size_t i = 0; i < candidates.size(); i += step) {
      const int64_t c = candidates[i];
      alone[c] = TryDecompressData(std::span<const uint8_t>(doc).subspan(static_cast<size_t>(c)), "ZIP Archive");
    }
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) std::shuffle(candidates.begin(), candidates.end(), rng);
      ZipScanMemo memo;
      for (int64_t c : candidates) {
        SCOPED_TRACE(::testing::Message() << "round " << round << ", candidate " << c << " of " << Size(doc));
        MemorySource in(std::span<const uint8_t>(doc).subspan(static_cast<size_t>(c)));
        Result<ZipBounds> bounds = FindZipBounds(in, &memo, c);
        if (!bounds.ok()) continue;
        const ZipOpening opening = memo.PredictOpening(in, c, bounds.value());
        Result<EndRecord> end = ReadEndRecord(in, bounds->endRecord);
        ASSERT_TRUE(end.ok());
        if (end->Plain() && !end->DirectoryEndsBy(bounds->endRecord)) {
          EXPECT_EQ(opening.kind, ZipOpening::Kind::kUnknown);
          continue;
        }
        ++seen[opening.kind];
        ASSERT_EQ(opening.kind == ZipOpening::Kind::kUnknown, SendsLibzipToASignature(doc, ends, c, bounds.value()));
        const auto want = alone.find(c);
        if (want == alone.end() || opening.kind == ZipOpening::Kind::kUnknown) continue;
        if (opening.kind == ZipOpening::Kind::kEmpty) {
          EXPECT_FALSE(want->second.error) << want->second.error.message();
          EXPECT_EQ(want->second.compressedSize, bounds->size);
        } else {
          EXPECT_EQ(opening.error.message(), want->second.error.message());
        }
      }
    }
  }
  // Every outcome turns up often enough for agreeing to mean something.
  for (auto kind : {ZipOpening::Kind::kUnknown, ZipOpening::Kind::kEmpty, ZipOpening::Kind::kRefused}) {
    EXPECT_GT(seen[kind], 500) << static_cast<int>(kind);
  }
}

// Candidates close together are answered 64 at a time. Each candidate here
// finds one directory entry signature through a record of its own, whose
// directory ends right at the record for it, or one byte past. Alone, the
// signature makes the memo go from it to the records; among a crowd of
// signatures, from each record to the signatures.
TEST(ZipScanMemoTest, AnswersEachOfManyCandidatesAlike) {
  constexpr int64_t kSignature = 20000;
  constexpr int64_t kRecords = 30000;
  constexpr int kCandidates = 200;
  for (int64_t stride : {4, 7, 9, 21}) {
    for (bool crowd : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "stride " << stride << (crowd ? ", in a crowd" : ""));
      ByteVec doc = Filler(kRecords + 23 * kCandidates);
      const auto put = [&doc](int64_t at, const char* what) { std::memcpy(doc.data() + at, what, 4); };
      for (int k = 0; k < kCandidates; ++k) put(1000 + stride * k, "PK\x03\x04");
      put(kSignature, "PK\x01\x02");
      for (int64_t at = 12000; crowd && at < kSignature; at += 8) put(at, "PK\x01\x02");
      for (int k = 0; k < kCandidates; ++k) {
        const int64_t c = 1000 + stride * k;
        const int64_t at = kRecords + 23 * k;
        const ByteVec record = ZipEnd({.diskEntries = 1,
                                    .entries = 1,
                                    .directorySize = static_cast<uint32_t>(at - kSignature + (k % 3 == 0)),
                                    .directoryOffset = static_cast<uint32_t>(kSignature - c)});
        std::copy(record.begin(), record.end(), doc.begin() + at);
      }
      const std::vector<int64_t> ends = EndSignatures(doc);
      ZipScanMemo memo;
      int found = 0;
      for (int64_t c : Candidates(doc)) {
        SCOPED_TRACE(c);
        MemorySource in(std::span<const uint8_t>(doc).subspan(static_cast<size_t>(c)));
        Result<ZipBounds> bounds = FindZipBounds(in, &memo, c);
        ASSERT_TRUE(bounds.ok());
        const bool unknown = memo.PredictOpening(in, c, bounds.value()).kind == ZipOpening::Kind::kUnknown;
        EXPECT_EQ(unknown, SendsLibzipToASignature(doc, ends, c, bounds.value()));
        found += unknown;
      }
      EXPECT_GE(found, kCandidates * 2 / 3);
    }
  }
}

// The signatures held are those a plain look at the bytes finds, whatever
// stretches are asked for one after another: creeping forward (what lies
// behind is dropped), jumping back and far ahead, overlapping or not.
TEST(SignatureSpotsTest, HoldsWhatALookAtTheBytesFinds) {
  std::mt19937_64 rng(7);
  const auto pick = [&rng](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  ByteVec data = Filler(400000, 'P');
  const char* kinds[2] = {"PK\x01\x02", "PK\x06\x06"};
  for (int i = 0; i < 3000; ++i) std::memcpy(data.data() + pick(Size(data) - 3), kinds[pick(2)], 4);
  for (int64_t at = 150000; at < 170000; at += 4 + 4 * pick(2)) std::memcpy(data.data() + at, kinds[pick(2)], 4);
  const int64_t last = Size(data) - 4;  // the last position a signature fits
  const auto isAt = [&](int kind, int64_t at) { return SignatureAt(data, at, kinds[kind]); };

  SignatureSpots spots;
  int64_t lo = 0;
  for (int i = 0; i < 3000; ++i) {
    const int64_t move = pick(10);
    lo = move < 7 ? std::min(last, lo + pick(200)) : move < 9 ? pick(last + 1) : std::max<int64_t>(0, lo - pick(5000));
    const int64_t hi = std::min(last, lo + pick(pick(2) == 0 ? 100 : 70000));
    const int64_t ahead = std::min(last, hi + pick(20000));
    const int64_t base = lo - pick(lo + 1);
    SCOPED_TRACE(::testing::Message() << "request " << i << ": [" << lo << ", " << hi << "]");
    MemorySource in(std::span<const uint8_t>(data).subspan(static_cast<size_t>(base)));
    ASSERT_TRUE(spots.Cover(in, base, lo, hi, ahead));
    for (int q = 0; q < 5; ++q) {
      const int kind = static_cast<int>(pick(2));
      const auto k = static_cast<SignatureSpots::Kind>(kind);
      int64_t a = lo + pick(hi - lo + 1);
      int64_t b = lo + pick(hi - lo + 1);
      if (a > b) std::swap(a, b);
      int64_t count = 0;
      for (int64_t at = a; at <= b; ++at) count += isAt(kind, at);
      EXPECT_EQ(spots.Count(k, a, b), count) << "[" << a << ", " << b << "]";
      int64_t next = a;
      while (next <= hi && !isAt(kind, next)) ++next;
      const int64_t got = spots.Next(k, a);
      if (next <= hi) {
        EXPECT_EQ(got, next) << a;
      } else {
        EXPECT_GT(got, hi) << a;
      }
      uint64_t bits = 0;
      for (int64_t j = 0; j < 64 && a + j <= hi; ++j) bits |= uint64_t{isAt(kind, a + j)} << j;
      const uint64_t held = hi - a >= 63 ? ~uint64_t{0} : (uint64_t{2} << (hi - a)) - 1;
      EXPECT_EQ(spots.Of(k).Bits(a) & held, bits) << a;
    }
  }
}

// A prediction that needs bytes it cannot read is left to libzip; the bytes
// are read again when asked again.
TEST(ZipScanMemoTest, ReadErrorsLeaveTheAnswerToLibzip) {
  // Reads that begin in [badFrom, badTo) fail while bad is set.
  class Flaky final : public ByteSource {
   public:
    Flaky(const ByteVec& data, int64_t badFrom, int64_t badTo) : data_(data), badFrom_(badFrom), badTo_(badTo) {}
    int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
    Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) override {
      *n = 0;
      if (bad && off >= badFrom_ && off < badTo_) return Error::New("bad sector");
      return MemorySource(data_).ReadAt(p, off, n);
    }
    bool bad = false;

   private:
    const ByteVec& data_;
    int64_t badFrom_;
    int64_t badTo_;
  };
  const ByteVec zip64End = Concat({Bytes("PK\x06\x06"), ByteVec(52, 0)});
  struct Case {
    const char* name;
    ByteVec doc;
    int64_t badFrom, badTo;
    ZipOpening::Kind kind;  // once the bytes can be read
    const char* error;
  };
  const Case cases[] = {
      // Where the record puts the directory.
      {"the directory", Concat({Bytes("PK\x03\x04"), Filler(5000), kNoDirectory}), 0, 4, ZipOpening::Kind::kRefused,
       "zip: Not a zip archive"},
      // The locator in front of the record, which points where the ZIP64 end
      // record lies, or a byte before.
      {"the locator", Concat({Bytes("PK\x03\x04"), Filler(100), zip64End, Zip64Locator(104), kEmpty}), 160, 161,
       ZipOpening::Kind::kUnknown, ""},
      {"the locator of a missing ZIP64 end record",
       Concat({Bytes("PK\x03\x04"), Filler(100), zip64End, Zip64Locator(103), kEmpty}), 160, 161,
       ZipOpening::Kind::kRefused, "zip: Zip archive inconsistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flaky in(c.doc, c.badFrom, c.badTo);
    ZipScanMemo memo;
    Result<ZipBounds> bounds = FindZipBounds(in, &memo, 0);
    ASSERT_TRUE(bounds.ok());
    in.bad = true;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(memo.PredictOpening(in, 0, bounds.value()).kind, ZipOpening::Kind::kUnknown);
    in.bad = false;
    const ZipOpening opening = memo.PredictOpening(in, 0, bounds.value());
    EXPECT_EQ(opening.kind, c.kind);
    EXPECT_EQ(opening.error.message(), c.error);
    if (opening.kind != ZipOpening::Kind::kUnknown) {
      EXPECT_EQ(opening.error.message(), TryDecompressData(c.doc, "ZIP Archive").error.message());
    }
  }
}

}  // namespace
}  // namespace tarvolen
