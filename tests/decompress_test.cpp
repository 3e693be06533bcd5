#include "editor/decompress.h"
#include "editor/zip_memo.h"
#include "util/paths.h"

#include <dirent.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compress_fixtures.h"
#include "test_util.h"

namespace tarvolen {
namespace {

using testing::BuildZip;
using testing::Bytes;
using testing::ByteVec;
using testing::Bzip2Stream;
using testing::Concat;
using testing::Filler;
using testing::GzipMember;
using testing::ListDir;
using testing::Noise;
using testing::ScopedTmpdir;
using testing::Size;
using testing::TempDir;
using testing::XzStream;
using testing::ZipEntrySpec;
using testing::ZlibStream;

// LimitWriterTest and ProbeLimitTest both compare against this exact text, so changing the wording
// means changing it here too.
constexpr char kLimitMessage[] = "decompression limit exceeded (potential zip bomb)";

// An inner writer that keeps every byte it accepts in got. Tests can then check that refused bytes
// never arrived, and with fail set it can stand in for a failing disk.
class RecordingWriter final : public Writer {
 public:
  Error Write(std::span<const uint8_t> p, int64_t* n) override {
    // A failing write appends nothing and reports 0 bytes, so a wrapper that adds n to its count
    // gains nothing from it.
    if (fail) {
      *n = 0;
      return Error::New("disk full");
    }
    got.insert(got.end(), p.begin(), p.end());
    *n = static_cast<int64_t>(p.size());
    return Error();
  }
  bool fail = false;
  ByteVec got;
};

TEST(LimitWriterTest, RefusesWholeWritesThatWouldPassTheLimit) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    std::vector<bool> accepted;
    int64_t total;
  };
  // The limit is 10. Tracing {6, 5, 4}: 6 is accepted (total 6), 5 would make 11 and is refused
  // whole, and 4 brings the total to exactly 10. A refusal does not block later writes that still
  // fit.
  const std::vector<Case> cases = {
      {"exactly the limit in one write", {10}, {true}, 10},
      {"one byte over in one write", {11}, {false}, 0},
      {"a later write that would pass", {6, 5, 4}, {true, false, true}, 10},
      {"after reaching the limit", {10, 1}, {true, false}, 10},
      {"empty writes at the limit", {10, 0}, {true, true}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter inner;
    // A fresh inner writer and LimitWriter for each case, so totals never carry from one case into
    // the next.
    LimitWriter w(inner, 10);
    for (size_t i = 0; i < c.writes.size(); ++i) {
      // Starts at -1, so a refused write must set n to 0 itself rather than leave it untouched.
      int64_t n = -1;
      Error err = w.Write(ByteVec(c.writes[i], 'x'), &n);
      if (c.accepted[i]) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(n, static_cast<int64_t>(c.writes[i]));
      } else {
        EXPECT_EQ(err.message(), kLimitMessage);
        EXPECT_EQ(n, 0);
      }
    }
    EXPECT_EQ(w.written(), c.total);
    // The inner writer must hold exactly the counted bytes, so a refused write may not pass even
    // part of itself on.
    EXPECT_EQ(static_cast<int64_t>(inner.got.size()), c.total) << "refused bytes reached the inner writer";
  }
}

// The first write of 4 bytes is counted. The second fails in the inner writer, so written() must
// stay at 4 and the inner error text must come back unchanged.
TEST(LimitWriterTest, InnerFailureLeavesTheCountUnchanged) {
  RecordingWriter inner;
  LimitWriter w(inner, 100);
  int64_t n = 0;
  ASSERT_FALSE(w.Write(ByteVec(4, 'a'), &n));
  inner.fail = true;
  Error err = w.Write(ByteVec(4, 'b'), &n);
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_EQ(w.written(), 4);
}

// The inner reader returns min(3, 8) = 3 bytes and end-of-file in the same call. The counter must
// still add those 3 bytes and pass the end-of-file on.
TEST(CountingReaderTest, CountsBytesDeliveredWithAnError) {
  class LastPieceWithEof final : public Reader {
   public:
    Error Read(std::span<uint8_t> p, int64_t* n) override {
      *n = std::min<int64_t>(3, static_cast<int64_t>(p.size()));
      return Error::EndOfFile();
    }
  } inner;
  CountingReader r(inner);
  uint8_t buf[8];
  int64_t n = 0;
  EXPECT_TRUE(r.Read(buf, &n).IsEndOfFile());
  EXPECT_EQ(n, 3);
  EXPECT_EQ(r.n(), 3);
}

// The input is a valid gzip member, so any rejection comes from the type text alone. Case, spacing
// and the empty text must all match exactly, and the text is echoed in the message.
TEST(TryDecompressDataTest, UnknownTypeTextsRunNoProbe) {
  const ByteVec gzip = GzipMember(Bytes("payload"));
  for (const std::string type : {"RAR Archive", "gzip compressed", "GZIP  Compressed", ""}) {
    ProbeResult r = TryDecompressData(gzip, type);
    EXPECT_EQ(r.error.message(), "unsupported compression format: " + type);
    EXPECT_EQ(r.compressedSize, 0);
    EXPECT_EQ(r.decompressedSize, 0);
  }
}

TEST(TryDecompressDataTest, MinimumInputLengths) {
  struct Case {
    const char* type;
    ByteVec magic;
    size_t minimum;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"GZIP Compressed", {0x1F, 0x8B, 0x08}, 18, "data too short for GZIP"},
      {"ZLIB Compressed", {0x78, 0x9C}, 6, "data too short for ZLIB"},
      {"BZIP2 Compressed", Bytes("BZh9"), 10, "data too short for BZIP2"},
      {"XZ Compressed", {0xFD, '7', 'z', 'X', 'Z', 0}, 12, "data too short for XZ"},
      {"ZIP Archive", Bytes("PK\x05\x06"), 22, "data too short for ZIP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ByteVec shortInput = c.magic;
    // Pads the magic with 0xEE to one byte under the minimum. For GZIP that is 3 magic bytes plus
    // 14 pad bytes, 17 in all, which must give the "too short" message.
    shortInput.resize(c.minimum - 1, 0xEE);
    EXPECT_EQ(TryDecompressData(shortInput, c.type).error.message(), c.message);
    // At the minimum the decoder decides; these bytes are no valid stream.
    ByteVec longEnough = c.magic;
    longEnough.resize(c.minimum, 0xEE);
    ProbeResult r = TryDecompressData(longEnough, c.type);
    EXPECT_TRUE(r.error);
    // At the minimum length the input reaches the decoder, which fails with some other message
    // about the invalid bytes.
    EXPECT_NE(r.error.message(), c.message);
    EXPECT_EQ(r.compressedSize, 0);
  }
}

// One input for RunStreamCases. compressed and decompressed are only compared when ok is set.
struct StreamCase {
  const char* name;
  ByteVec input;
  bool ok;
  int64_t compressed;    // when ok
  int64_t decompressed;  // when ok
};

// Runs each case under type. A failing case must report zero for both sizes, so a probe that fails
// part way reports no partial size.
void RunStreamCases(const char* type, const std::vector<StreamCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(type) + ": " + c.name);
    ProbeResult r = TryDecompressData(c.input, type);
    if (c.ok) {
      EXPECT_FALSE(r.error) << r.error.message();
      EXPECT_EQ(r.compressedSize, c.compressed);
      EXPECT_EQ(r.decompressedSize, c.decompressed);
    } else {
      EXPECT_TRUE(r.error);
      EXPECT_EQ(r.compressedSize, 0);
      EXPECT_EQ(r.decompressedSize, 0);
    }
  }
}

// The input may hold one or more whole members and nothing else. Even one extra byte, nine header
// bytes or zero padding after a good member fails the whole probe.
TEST(GzipProbeTest, WhatMayFollowAMember) {
  const ByteVec d1 = Bytes("the first member's text, long enough to compress a little");
  const ByteVec d2 = Noise(3000);
  const ByteVec m1 = GzipMember(d1);
  const ByteVec m2 = GzipMember(d2);
  ByteVec badCrc = m1;
  // A gzip trailer is a CRC-32 followed by a 4-byte length, so size-8 is the CRC's first byte.
  // Flipping it leaves the deflate data intact while the checksum no longer matches.
  badCrc[badCrc.size() - 8] ^= 1;
  // The first nine bytes of a member's ten-byte header, one byte short of a complete header.
  const ByteVec header9(m2.begin(), m2.begin() + 9);
  const ByteVec empty = GzipMember({});
  RunStreamCases("GZIP Compressed",
                 {
                     {"member filling the input", m1, true, Size(m1), Size(d1)},
                     {"second member", Concat({m1, m2}), true, Size(m1) + Size(m2), Size(d1) + Size(d2)},
                     {"empty member", empty, true, Size(empty), 0},
                     {"one more byte", Concat({m1, {0x1F}}), false, 0, 0},
                     {"nine bytes of a header", Concat({m1, header9}), false, 0, 0},
                     {"ten bytes that are no member", Concat({m1, Bytes("0123456789")}), false, 0, 0},
                     {"zero padding", Concat({m1, ByteVec(16, 0)}), false, 0, 0},
                     {"checksum mismatch", badCrc, false, 0, 0},
                     {"truncated member", ByteVec(m2.begin(), m2.end() - 1), false, 0, 0},
                 });
}

TEST(ZlibProbeTest, SizeCountsTheReadAheadAndIgnoresWhatFollows) {
  // Level 0 stores the bytes: 2 header + 5 block header + data + 4 checksum.
  const ByteVec s200 = ZlibStream(Noise(189), 0);
  ASSERT_EQ(s200.size(), 200u);
  const ByteVec big = ZlibStream(Noise(5000), 0);
  ASSERT_GT(big.size(), 4096u);
  ASSERT_LT(big.size(), 8192u);
  ByteVec badAdler = s200;
  // The last byte belongs to the Adler-32 checksum, so the data decodes but the check fails.
  badAdler.back() ^= 1;
  ByteVec dictionary = {0x78, 0xBB};  // a valid header asking for a preset dictionary
  dictionary.resize(20, 0);
  // The expected compressed sizes follow 4096-byte reads capped by the input length. With 10,000
  // bytes after the 200-byte stream, one read of 4096 is counted. With 100 bytes after it, the
  // whole 300-byte input is counted. A stream between 4096 and 8192 bytes long takes two reads, so
  // 8192 is counted.
  RunStreamCases("ZLIB Compressed",
                 {
                     {"stream filling the input", s200, true, 200, 189},
                     {"10,000 bytes follow", Concat({s200, Noise(10000, 9)}), true, 4096, 189},
                     {"100 bytes follow", Concat({s200, Noise(100, 9)}), true, 300, 189},
                     {"stream past one read-ahead", Concat({big, Noise(10000, 9)}), true, 8192, 5000},
                     {"checksum mismatch", Concat({badAdler, Noise(100, 9)}), false, 0, 0},
                     {"truncated", ByteVec(s200.begin(), s200.end() - 1), false, 0, 0},
                     {"preset dictionary", dictionary, false, 0, 0},
                 });
}

TEST(Bzip2ProbeTest, WhatMayFollowAStream) {
  const ByteVec d1 = Bytes("bzip2 payload bzip2 payload bzip2 payload");
  const ByteVec d2 = Noise(2000);
  const ByteVec b1 = Bzip2Stream(d1);
  const ByteVec b2 = Bzip2Stream(d2);
  ByteVec corrupt = b1;
  // Flipping a bit in the middle of the stream damages the block data rather than the stream
  // header.
  corrupt[corrupt.size() / 2] ^= 0x10;
  RunStreamCases("BZIP2 Compressed",
                 {
                     {"stream filling the input", b1, true, Size(b1), Size(d1)},
                     {"second stream", Concat({b1, b2}), true, Size(b1) + Size(b2), Size(d1) + Size(d2)},
                     {"one more byte", Concat({b1, {0x00}}), false, 0, 0},
                     {"BZ and nothing more", Concat({b1, Bytes("BZ")}), false, 0, 0},
                     {"ten other bytes", Concat({b1, Bytes("0123456789")}), false, 0, 0},
                     {"corrupt block", corrupt, false, 0, 0},
                 });
}

// Zero bytes between or after streams are accepted in groups of four and counted in the compressed
// size. Two zero bytes, not a multiple of four, and any other trailing bytes fail the probe.
TEST(XzProbeTest, PaddingAndWhatMayFollowAStream) {
  const ByteVec d1 = Bytes("xz payload xz payload xz payload");
  const ByteVec d2 = Noise(2500);
  const ByteVec x1 = XzStream(d1);
  const ByteVec x2 = XzStream(d2);
  ByteVec badHeader = x1;
  badHeader[7] ^= 1;  // stream flags no longer match their checksum
  const ByteVec eight(8, 0);
  RunStreamCases("XZ Compressed",
                 {
                     {"stream filling the input", x1, true, Size(x1), Size(d1)},
                     {"eight bytes of padding", Concat({x1, eight}), true, Size(x1) + 8, Size(d1)},
                     {"padding then a second stream", Concat({x1, ByteVec(4, 0), x2}), true,
                      Size(x1) + 4 + Size(x2), Size(d1) + Size(d2)},
                     {"two zero bytes", Concat({x1, ByteVec(2, 0)}), false, 0, 0},
                     {"other bytes", Concat({x1, Bytes("abcd")}), false, 0, 0},
                     {"header checksum mismatch", badHeader, false, 0, 0},
                     {"truncated", ByteVec(x1.begin(), x1.end() - 4), false, 0, 0},
                 });
}

// The same stream with its block header asking for a dictionary of dictSize.
ByteVec WithDictionary(ByteVec xz, uint32_t dictSize) {
  // Decodes the first block header, which starts right after the 12-byte stream header, and sets
  // the first filter's dictionary size. It then re-encodes the header in place. On any failure it
  // returns an empty vector, which the caller's ASSERT rejects.
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 0;
  block.check = LZMA_CHECK_CRC64;
  block.filters = filters;
  // A block header's size is coded in its first byte, and decoding needs it set beforehand.
  block.header_size = lzma_block_header_size_decode(xz[LZMA_STREAM_HEADER_SIZE]);
  if (lzma_block_header_decode(&block, nullptr, xz.data() + LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return {};
  // The stream comes from lzma_easy_buffer_encode, whose only filter here is LZMA2, so the first
  // filter's options are an lzma_options_lzma.
  static_cast<lzma_options_lzma*>(filters[0].options)->dict_size = dictSize;
  const uint32_t headerSize = block.header_size;
  // The new header is written over the old one only if it has the same size. Otherwise the block
  // data after it would no longer start where the header ends. Encoding also writes a new CRC-32
  // for the header.
  bool same = lzma_block_header_size(&block) == LZMA_OK && block.header_size == headerSize &&
              lzma_block_header_encode(&block, xz.data() + LZMA_STREAM_HEADER_SIZE) == LZMA_OK;
  // lzma_block_header_decode allocated the options with the default allocator, so they are freed
  // here by walking the list up to its LZMA_VLI_UNKNOWN end.
  for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) free(filters[i].options);
  return same ? xz : ByteVec{};
}

// A 64 MiB dictionary (64 << 20 bytes) must decode normally. 3 GiB (3 << 30, which still fits in
// uint32_t) must be refused with a message that mentions memory, before any data is counted.
TEST(XzProbeTest, HugeDictionaryIsRefusedNotAllocated) {
  const ByteVec data = Bytes("a small stream whose header asks for a huge dictionary");
  const ByteVec modest = WithDictionary(XzStream(data), 64u << 20);
  const ByteVec huge = WithDictionary(XzStream(data), 3u << 30);
  ASSERT_FALSE(modest.empty());
  ASSERT_FALSE(huge.empty());
  ProbeResult ok = TryDecompressData(modest, "XZ Compressed");
  EXPECT_FALSE(ok.error) << ok.error.message();
  EXPECT_EQ(ok.decompressedSize, static_cast<int64_t>(data.size()));
  ProbeResult refused = TryDecompressData(huge, "XZ Compressed");
  EXPECT_NE(refused.error.message().find("memory"), std::string::npos) << refused.error.message();
  EXPECT_EQ(refused.compressedSize, 0);
}

TEST(ProbeLimitTest, ExactlyTheLimitAndOneByteOver) {
  // Holds decompressionLimit zero bytes in memory. Zeros compress to very little, so every encoded
  // input stays small.
  const ByteVec atLimit(static_cast<size_t>(decompressionLimit), 0);
  ByteVec over = atLimit;
  over.push_back(0);
  struct Kind {
    const char* type;
    ByteVec (*make)(const ByteVec&);
  };
  const std::vector<Kind> kinds = {
      {"GZIP Compressed", [](const ByteVec& d) { return GzipMember(d); }},
      {"ZLIB Compressed", [](const ByteVec& d) { return ZlibStream(d); }},
      {"BZIP2 Compressed", [](const ByteVec& d) { return Bzip2Stream(d); }},
      {"XZ Compressed", [](const ByteVec& d) { return XzStream(d); }},
      {"ZIP Archive", [](const ByteVec& d) { return BuildZip({{"zeros", d, 8}}); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    ProbeResult ok = TryDecompressData(k.make(atLimit), k.type);
    EXPECT_FALSE(ok.error) << ok.error.message();
    EXPECT_EQ(ok.decompressedSize, decompressionLimit);
    // One byte past the limit must give the exact limit message and a decompressed size of zero.
    ProbeResult bomb = TryDecompressData(k.make(over), k.type);
    EXPECT_EQ(bomb.error.message(), kLimitMessage);
    EXPECT_EQ(bomb.decompressedSize, 0);
  }
}

TEST(ZipProbeTest, ArchiveBoundsAndFirstEntry) {
  const ByteVec first = Bytes("first entry");
  const ByteVec second = Noise(500);
  const ByteVec stored = BuildZip({{"a.txt", first, 0}, {"b.bin", second, 0}});
  const ByteVec deflated = BuildZip({{"a.txt", Noise(4000), 8}});
  const ByteVec withComment = BuildZip({{"a.txt", first, 0}}, "a comment");
  const ByteVec empty = BuildZip({});
  // An archive with no entries is only its end record: 4 signature bytes, 16 bytes of fields and a
  // 2-byte comment length.
  ASSERT_EQ(empty.size(), 22u);
  // An end record whose comment would run past the input, behind a good archive.
  ByteVec badLastRecord = Concat({stored, Bytes("PK\x05\x06"), ByteVec(16, 0), {0xFF, 0x00}});
  const ByteVec otherMethod = BuildZip({{"a.bz2", first, 12}});
  const ByteVec laterOtherMethod = BuildZip({{"a.txt", first, 0}, {"b.bz2", second, 12}});
  const ByteVec badCrc = BuildZip({{"a.txt", first, 0, 1}});
  // Offsets counted from 1000 bytes before the archive, as `zip -A` leaves
  // them behind a self-extracting program.
  const ByteVec behindProgram = BuildZip({{"a.txt", first, 0}, {"b.bin", second, 0}}, "", 1000);
  // A local header is 30 fixed bytes, then the 5-byte name "a.txt", then the 11 bytes of "first
  // entry", so the second local header starts at 46.
  const size_t firstLocal = 30 + 5 + first.size();

  struct Case {
    const char* name;
    ByteVec input;
    bool ok;
    int64_t compressed;
    int64_t decompressed;
    const char* message;  // when not ok and the message is ours
  };
  // Only bytes up to the end of the archive count, so trailing noise is left out. Where two
  // archives follow each other, the later end record sets the bound. Only the first entry is
  // decoded, so a method-12 entry fails only when it comes first. Cutting off the start leaves the
  // recorded offsets pointing outside the input.
  const std::vector<Case> cases = {
      {"stored entries", stored, true, Size(stored), Size(first), nullptr},
      {"deflated entry", deflated, true, Size(deflated), 4000, nullptr},
      {"comment counts", withComment, true, Size(withComment), Size(first), nullptr},
      {"no entries", empty, true, 22, 0, nullptr},
      {"followed by other bytes", Concat({stored, Noise(300, 3)}), true, Size(stored), Size(first), nullptr},
      {"the later of two end records bounds", Concat({stored, withComment}), true,
       Size(stored) + Size(withComment), Size(first), nullptr},
      {"last end record too long", badLastRecord, false, 0, 0, "invalid ZIP archive size"},
      {"no end record", Concat({ByteVec(stored.begin(), stored.end() - 22), Filler(30)}), false, 0, 0,
       "ZIP EOCD signature not found"},
      {"first entry of another method", otherMethod, false, 0, 0, nullptr},
      {"later entry of another method", laterOtherMethod, true, Size(laterOtherMethod), Size(first), nullptr},
      {"checksum mismatch", badCrc, false, 0, 0, nullptr},
      {"from a later local header", ByteVec(stored.begin() + firstLocal, stored.end()), false, 0, 0,
       "zip: central directory outside the archive"},
      {"offsets counted from before the input", behindProgram, true, Size(behindProgram), Size(first), nullptr},
      {"offsets counted from before, from a later local header",
       ByteVec(behindProgram.begin() + firstLocal, behindProgram.end()), false, 0, 0,
       "zip: central directory outside the archive"},
      {"offsets counted from before, first entry not at the start", Concat({Filler(10), behindProgram}), false, 0,
       0, "zip: central directory outside the archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeResult r = TryDecompressData(c.input, "ZIP Archive");
    if (c.ok) {
      EXPECT_FALSE(r.error) << r.error.message();
      EXPECT_EQ(r.compressedSize, c.compressed);
      EXPECT_EQ(r.decompressedSize, c.decompressed);
    } else {
      EXPECT_TRUE(r.error);
      // A null message means only the failure and the zero size are checked.
      if (c.message) {
        EXPECT_EQ(r.error.message(), c.message);
      }
      EXPECT_EQ(r.compressedSize, 0);
    }
  }
}

// The bytes of data from base on; reads touching [badFrom, badTo) fail while
// bad is set.
class WindowSource final : public ByteSource {
 public:
  WindowSource(const ByteVec& data, int64_t base) : data_(data), base_(base) {}
  int64_t Size() const override { return Size(data_) - base_; }
  Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) override {
    *n = 0;
    const int64_t from = base_ + off;
    // A read that overlaps the bad range at all fails as a whole and reports 0 bytes.
    if (bad && from < badTo && from + static_cast<int64_t>(p.size()) > badFrom) return Error::New("bad sector");
    MemorySource whole(std::span<const uint8_t>(data_).subspan(static_cast<size_t>(base_)));
    return whole.ReadAt(p, off, n);
  }
  // Inside the class, the unqualified name Size finds the members first, so this overload is the
  // one that serves Size(data_) above.
  static int64_t Size(const ByteVec& v) { return static_cast<int64_t>(v.size()); }

  bool bad = false;
  int64_t badFrom = 0;
  int64_t badTo = 0;

 private:
  const ByteVec& data_;
  int64_t base_;
};

// The reference answer: the highest q in [lo, hi] where the end-record signature starts, or -1 if
// there is none. Each test reads 4 bytes at q, so hi may be at most the data size minus 4.
int64_t LastSignatureIn(const ByteVec& data, int64_t lo, int64_t hi) {
  for (int64_t q = hi; q >= lo; --q) {
    if (std::memcmp(data.data() + q, "PK\x05\x06", 4) == 0) return q;
  }
  return -1;
}

TEST(ZipScanMemoTest, AnswersAsAFreshSearchWhateverTheOrderOfQueries) {
  // Signatures in clusters and alone, some across the 64 KiB windows in which
  // the search reads, over bytes that hold none by chance.
  ByteVec data = Filler(400000, 'P');
  std::mt19937_64 rng(11);
  // 131071 runs across 131072, two 64 KiB windows in. 200000 and 200004 lie back to back. 399996
  // is the last position at which a signature fits.
  std::vector<int64_t> planted = {4, 65530, 65536, 131071, 200000, 200004, 399996};
  // rng() % (size - 3) gives a value from 0 to size - 4, so every planted copy fits within the
  // data.
  for (int i = 0; i < 60; ++i) planted.push_back(static_cast<int64_t>(rng() % (data.size() - 3)));
  for (int64_t at : planted) std::memcpy(data.data() + at, "PK\x05\x06", 4);
  const int64_t last = Size(data) - 4;  // the last position a signature fits
  ZipScanMemo memo;
  for (int i = 0; i < 1000; ++i) {
    int64_t lo = static_cast<int64_t>(rng() % static_cast<uint64_t>(last + 1));
    int64_t hi = static_cast<int64_t>(rng() % static_cast<uint64_t>(last + 1));
    if (lo > hi) std::swap(lo, hi);
    // Even-numbered queries cover at most 20000 bytes, capped at the last position, so short
    // ranges get tested as well as wide ones.
    if (i % 2 == 0) hi = std::min(last, lo + static_cast<int64_t>(rng() % 20000));  // short ones too
    // base lies in [0, lo], so the whole query range falls inside the source that begins at base.
    const int64_t base = static_cast<int64_t>(rng() % static_cast<uint64_t>(lo + 1));
    SCOPED_TRACE(::testing::Message() << "query " << i << ": [" << lo << ", " << hi << "] from " << base);
    WindowSource in(data, base);
    // One memo answers every query even though base changes between them. lo, hi and the answer
    // are in data's positions, as LastSignatureIn compares.
    Result<int64_t> got = memo.LastEndRecord(in, base, lo, hi);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got.value(), LastSignatureIn(data, lo, hi));
  }
}

TEST(ZipScanMemoTest, BytesThatFailedToReadAreSearchedAgain) {
  ByteVec data = Filler(300000);
  std::memcpy(data.data() + 1000, "PK\x05\x06", 4);
  std::memcpy(data.data() + 250000, "PK\x05\x06", 4);
  WindowSource in(data, 0);
  in.bad = true;
  in.badFrom = 100000;
  // Only byte 100000 is unreadable. It lies outside the first query's range but inside the
  // second's.
  in.badTo = 100001;
  ZipScanMemo memo;
  // Above the bad byte the search succeeds and is remembered.
  ASSERT_EQ(memo.LastEndRecord(in, 0, 200000, 290000).value(), 250000);
  // Across it the read's error comes back, as often as it is asked.
  for (int i = 0; i < 2; ++i) {
    // Asking twice must give the read error both times. A failed search may not be remembered as a
    // range that holds no signature.
    Result<int64_t> r = memo.LastEndRecord(in, 0, 0, 240000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "bad sector");
  }
  in.bad = false;
  // Once the byte reads again, the signature at 1000 is found, so nothing below the failed read
  // was recorded as already searched.
  EXPECT_EQ(memo.LastEndRecord(in, 0, 0, 240000).value(), 1000);
}

TEST(ProbeFilesTest, ProbesLeaveNothingInTheTemporaryDirectory) {
  TempDir dir;
  ScopedTmpdir tmp(dir.path());
  const ByteVec good = GzipMember(Noise(1000));
  ByteVec bad = good;
  // A gzip trailer's CRC-32 fills bytes size-8 to size-5, so this flips the CRC's top byte.
  bad[bad.size() - 5] ^= 1;
  // The good and the damaged member each go through every type's probe, and a deflated ZIP is
  // probed as well. The directory must be empty after all of these, whether the probe passed or
  // failed.
  for (const auto& input : {good, bad}) {
    for (const std::string type :
         {"GZIP Compressed", "ZLIB Compressed", "BZIP2 Compressed", "XZ Compressed", "ZIP Archive"}) {
      (void)TryDecompressData(input, type);
    }
  }
  (void)TryDecompressData(BuildZip({{"a", Noise(100), 8}}), "ZIP Archive");
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(TempOutputFileTest, NamedOnlyWhenKept) {
  TempDir dir;
  ScopedTmpdir tmp(dir.path());
  auto file = TempOutputFile::Create("tarvolen-decompressed-*.bin");
  ASSERT_TRUE(file.ok()) << file.error().message();
  const ByteVec data = Bytes("decoded");
  // WriteFull returns an Error, which converts to true when set, so ASSERT_FALSE requires a clean
  // write.
  ASSERT_FALSE(WriteFull(file.value()->fd(), data));
  // Until kept, a process that dies leaves nothing in the directory.
  EXPECT_TRUE(ListDir(dir.path()).empty());
  auto dropped = TempOutputFile::Create("tarvolen-decompressed-*.bin");
  ASSERT_TRUE(dropped.ok());
  // Dropping a file that was never kept must leave no entry behind, which the final count of 1
  // confirms.
  dropped.value().reset();

  // Keep gives the file its name: TMPDIR, the prefix and the ".bin" suffix after the star. The
  // file has mode 0600 and holds the bytes written through fd().
  ASSERT_FALSE(file.value()->Keep());
  const std::string path = file.value()->path();
  EXPECT_EQ(path.rfind(dir.path() + "/tarvolen-decompressed-", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".bin");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::ReadFile(path), data);
  file.value().reset();
  // The kept file outlives its object. The dropped one left nothing, so exactly one entry remains.
  EXPECT_EQ(ListDir(dir.path()).size(), 1u);
}

TEST(TempOutputFileTest, NamedAtOnceIsExclusiveAndRemovedUnlessKept) {
  TempDir dir;
  ScopedTmpdir tmp(dir.path());
  // With kAtOnce both files appear in the directory at Create, under different names. When reset,
  // the one not kept is removed.
  auto kept = TempOutputFile::Create("tarvolen-zip-*", TempOutputFile::Naming::kAtOnce);
  auto dropped = TempOutputFile::Create("tarvolen-zip-*", TempOutputFile::Naming::kAtOnce);
  ASSERT_TRUE(kept.ok() && dropped.ok());
  EXPECT_NE(kept.value()->path(), dropped.value()->path());
  EXPECT_EQ(kept.value()->path().rfind(dir.path() + "/tarvolen-zip-", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(kept.value()->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ListDir(dir.path()).size(), 2u);
  ASSERT_FALSE(kept.value()->Keep());
  kept.value().reset();
  dropped.value().reset();
  EXPECT_EQ(ListDir(dir.path()).size(), 1u);
}

// An empty TMPDIR falls back to /tmp. No TempDir cleans /tmp, so the test unlinks the kept file
// itself.
TEST(TempOutputFileTest, EmptyTmpdirMeansTmp) {
  ScopedTmpdir tmp("");
  EXPECT_EQ(TempDirectory(), "/tmp");
  auto file = TempOutputFile::Create("tarvolen-decompressed-*.bin");
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_FALSE(file.value()->Keep());
  EXPECT_EQ(file.value()->path().rfind("/tmp/tarvolen-decompressed-", 0), 0u);
  ::unlink(file.value()->path().c_str());
}

// The answered path is the directory and the name joined by one separator,
// also when TMPDIR is written with a trailing slash.
TEST(TempOutputFileTest, PathJoinsDirectoryAndNameWithOneSlash) {
  TempDir dir;
  // TMPDIR with no trailing slash, with one and with two must all yield the directory, one "/" and
  // the name, under both namings.
  for (const std::string& tmpdir : {dir.path(), dir.path() + "/", dir.path() + "//"}) {
    SCOPED_TRACE(tmpdir);
    ScopedTmpdir tmp(tmpdir);
    for (auto naming : {TempOutputFile::Naming::kAtOnce, TempOutputFile::Naming::kWhenKept}) {
      auto file = TempOutputFile::Create("tarvolen-decompressed-*.bin", naming);
      ASSERT_TRUE(file.ok()) << file.error().message();
      ASSERT_FALSE(file.value()->Keep());
      const std::string path = file.value()->path();
      EXPECT_EQ(path.rfind(dir.path() + "/tarvolen-decompressed-", 0), 0u) << path;
      ::unlink(path.c_str());
    }
  }
}

TEST(TempOutputFileTest, FailedCloseRemovesTheFileAndReportsTheError) {
  TempDir dir;
  ScopedTmpdir tmp(dir.path());
  for (auto naming : {TempOutputFile::Naming::kAtOnce, TempOutputFile::Naming::kWhenKept}) {
    auto file = TempOutputFile::Create("tarvolen-decompressed-*.bin", naming);
    ASSERT_TRUE(file.ok());
    // Closing the descriptor behind the file's back makes its own close fail,
    // as a close that reports a lost write would.
    ASSERT_EQ(::close(file.value()->fd()), 0);
    // Keep returns the failed close's Error, which converts to true. Resetting the object must
    // then remove the file under either naming.
    EXPECT_TRUE(file.value()->Keep());
    file.value().reset();
    EXPECT_TRUE(ListDir(dir.path()).empty());
  }
}

}  // namespace
}  // namespace tarvolen
