#include "editor/magic.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compress_fixtures.h"
#include "editor/document.h"
#include "editor/zip_memo.h"
#include "test_util.h"

namespace tarvolen {
namespace {

using testing::BuildZip;
using testing::Bytes;
using testing::ByteVec;
using testing::Concat;
using testing::Filler;
using testing::GzipMember;
using testing::MemoryDocument;
using testing::Noise;
using testing::Repeat;
using testing::Size;
using testing::TempDir;
using testing::WriteFile;
using testing::Zip64Locator;
using testing::ZipEnd;
using testing::ZipEntrySpec;
using testing::ZlibStream;

// offset, type and description of each match, for compact comparisons.
struct Seen {
  int64_t offset;
  std::string type;
  std::string description;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.offset << ", " << s.type << ", " << s.description << "}";
}

std::vector<Seen> Brief(const std::optional<std::vector<MagicMatch>>& matches) {
  std::vector<Seen> out;
  if (matches) {
    for (const auto& m : *matches) out.push_back({m.Offset, m.Type, m.Description});
  }
  return out;
}

std::optional<std::vector<MagicMatch>> Scan(Document& doc, int64_t start, int64_t length) {
  auto r = doc.ScanMagic(start, length);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : std::nullopt;
}

std::vector<Seen> ScanAll(const ByteVec& bytes) {
  auto doc = MemoryDocument(bytes);
  return Brief(Scan(*doc, 0, static_cast<int64_t>(bytes.size())));
}

ByteVec BE32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
ByteVec LE32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
ByteVec LE16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

const ByteVec kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

ByteVec Png(uint32_t w, uint32_t h) { return Concat({kPng, BE32(13), Bytes("IHDR"), BE32(w), BE32(h), {8, 6, 0, 0, 0}}); }
ByteVec Gif(const char* version, uint16_t w, uint16_t h) { return Concat({Bytes(version), LE16(w), LE16(h), {0, 0, 0}}); }

TEST(ScanMagicTest, RangeEdges) {
  const ByteVec bytes = Concat({Filler(50), Bytes("MZ"), Filler(48)});
  auto doc = MemoryDocument(bytes);
  struct Case {
    const char* name;
    int64_t start, length;
    bool list;  // a list (possibly empty) rather than null
    size_t matches;
  };
  const std::vector<Case> cases = {
      {"start before the document", -1, 10, true, 0},
      {"start at the document's end", 100, 10, true, 0},
      {"empty range", 0, 0, true, 0},
      {"negative length", 10, -5, true, 0},
      {"range without a signature", 60, 40, false, 0},
      {"length past the end is cut", 40, 1000, true, 1},
      {"signature cut by the range's end", 0, 51, false, 0},
      {"signature at the range's end", 0, 52, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = doc->ScanMagic(c.start, c.length);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().has_value(), c.list);
    if (c.list) {
      EXPECT_EQ(r.value()->size(), c.matches);
    }
  }
  auto empty = NewEmptyDocument();
  auto r = empty->ScanMagic(0, 10);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().has_value());
  EXPECT_TRUE(r.value()->empty());
}

TEST(ScanMagicTest, Descriptions) {
  struct Case {
    const char* name;
    ByteVec bytes;
    int64_t rangeLength;  // -1: the whole document
    std::vector<Seen> want;
  };
  const ByteVec jpegNear = Concat({{0xFF, 0xD8, 0xFF, 0xE0}, Filler(16), {0xFF, 0xC0, 0, 17, 8}, {0x01, 0xE0},
                                   {0x02, 0x80}, Filler(20)});
  const ByteVec jpegFar = Concat({{0xFF, 0xD8, 0xFF, 0xE0}, Filler(300), {0xFF, 0xC2, 0, 17, 8, 1, 0, 1, 0}});
  const ByteVec bmp = Concat({Bytes("BM"), Filler(16), LE32(100), LE32(static_cast<uint32_t>(-50)), Filler(10)});
  const std::vector<Case> cases = {
      {"PNG with its header chunk", Concat({Png(640, 480), Filler(10)}), -1, {{0, "PNG Image", "PNG image, 640 x 480"}}},
      {"PNG cut before 24 bytes", Concat({Png(640, 480), Filler(10)}), 23, {{0, "PNG Image", "PNG image"}}},
      {"PDF version ending in CR LF", Bytes("%PDF-1.7\r\n%more"), -1,
       {{0, "PDF Document", "PDF document, version 1.7\r"}}},
      {"PDF line feed at byte 14", Bytes("%PDF-123456789\nxx"), -1,
       {{0, "PDF Document", "PDF document, version 123456789"}}},
      {"PDF without a line feed in bytes 5 to 14", Bytes("%PDF-1.7 abcdefgh\n"), -1, {{0, "PDF Document", "PDF document"}}},
      {"PDF version not valid UTF-8", Concat({Bytes("%PDF-1."), {0xFF, 0xC3}, Bytes("\n.........")}), -1,
       {{0, "PDF Document", "PDF document, version 1.\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"JPEG with a frame marker", jpegNear, -1, {{0, "JPEG Image", "JPEG image, 640 x 480"}}},
      {"JPEG frame marker past the window", jpegFar, -1, {{0, "JPEG Image", "JPEG image"}}},
      {"GIF87a", Concat({Gif("GIF87a", 320, 200), Filler(4)}), -1, {{0, "GIF Image (GIF87a)", "GIF87a image, 320 x 200"}}},
      {"GIF89a cut short", Gif("GIF89a", 320, 200), 9, {{0, "GIF Image (GIF89a)", "GIF89a image"}}},
      {"ELF 64-bit LSB", Concat({Bytes("\x7F" "ELF"), {2, 1}, Filler(10)}), -1,
       {{0, "ELF Executable", "ELF 64-bit LSB executable"}}},
      {"ELF 32-bit MSB", Concat({Bytes("\x7F" "ELF"), {1, 2}, Filler(10)}), -1,
       {{0, "ELF Executable", "ELF 32-bit MSB executable"}}},
      {"ELF unknown class and data", Concat({Bytes("\x7F" "ELF"), {3, 0}, Filler(10)}), -1,
       {{0, "ELF Executable", "ELF unknown bit unknown endian executable"}}},
      {"ELF cut short", Concat({Bytes("\x7F" "ELF"), {2}}), -1, {{0, "ELF Executable", "ELF executable"}}},
      {"BMP with a top-down height", bmp, -1, {{0, "BMP Image", "BMP image, 100 x 4294967246"}}},
      {"fixed texts", Concat({Bytes("MZ.."), Bytes("Rar!\x1A\x07"), {0}, Bytes(".Rar!\x1A\x07\x01"), {0},
                              Bytes(".7z\xBC\xAF\x27\x1C.ID3.")}),
       -1,
       {{0, "PE Executable", "PE32/PE32+ MS-DOS executable (EXE)"},
        {4, "RAR Archive", "RAR archive (v4)"},
        {12, "RAR Archive", "RAR archive (v5)"},
        {21, "7z Archive", "7-zip archive"},
        {28, "MP3 Audio", "MP3 audio file with ID3 tag"}}},
      {"ftyp at position 4", Concat({{0, 0, 0, 0x18}, Bytes("ftypisom")}), -1, {{0, "MP4 Video", "MP4 media file"}}},
      {"ftyp at position 2", Concat({{0, 0x18}, Bytes("ftypisom")}), -1, {}},
      {"MZ and ftyp at one offset", Bytes("MZ..ftypisom"), -1,
       {{0, "PE Executable", "PE32/PE32+ MS-DOS executable (EXE)"}, {0, "MP4 Video", "MP4 media file"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = MemoryDocument(c.bytes);
    const int64_t length = c.rangeLength < 0 ? static_cast<int64_t>(c.bytes.size()) : c.rangeLength;
    EXPECT_EQ(Brief(Scan(*doc, 0, length)), c.want);
  }
}

TEST(ScanMagicTest, NonUTF8DescriptionEncodesAsJSON) {
  auto doc = MemoryDocument(Concat({Bytes("%PDF-"), {0xC0, 0x80, 0xED, 0xA0, 0x80, 'x'}, Bytes("\n......")}));
  auto matches = Scan(*doc, 0, doc->Size());
  ASSERT_TRUE(matches);
  nlohmann::json j;
  ASSERT_NO_THROW(j = testing::JsonOf(*matches));
  EXPECT_EQ(j[0]["description"], (*matches)[0].Description.str());
  std::string bad;
  for (int i = 0; i < 5; ++i) bad += "\xEF\xBF\xBD";
  EXPECT_EQ((*matches)[0].Description, "PDF document, version " + bad + "x");
}

TEST(ScanMagicTest, ValidUTF8KeepsGoodSequencesAndReplacesEachBadByte) {
  struct Case {
    std::string in, out;
  };
  const std::string bad = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"1.7", "1.7"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF", bad},
      {"a\xC3", "a" + bad},              // truncated sequence
      {"\xC0\xAF", bad + bad},           // overlong
      {"\xED\xA0\x80", bad + bad + bad},  // surrogate
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.out) << c.in;
}

// Four million "MZ" matches must not hold four million copies of their
// texts: matches of one scan share each distinct type and description.
TEST(ScanMagicTest, MatchesShareTheirTexts) {
  auto doc = MemoryDocument(Bytes("MZ..MZ..BM..BM"));
  auto matches = Scan(*doc, 0, doc->Size());
  ASSERT_TRUE(matches);
  ASSERT_EQ(matches->size(), 4u);
  const auto& m = *matches;
  EXPECT_EQ(&m[0].Type.str(), &m[1].Type.str());
  EXPECT_EQ(&m[0].Description.str(), &m[1].Description.str());
  EXPECT_EQ(&m[2].Description.str(), &m[3].Description.str());
  EXPECT_NE(&m[0].Description.str(), &m[2].Description.str());
  EXPECT_EQ(m[2].Description, "BMP image");
}

TEST(ScanMagicTest, JSONLeavesOutZeroSizes) {
  MagicMatch valid{10, "ZIP Archive", "d", 22, 0, false};
  MagicMatch flagged{5, "GZIP Compressed", "d", 0, 0, true};
  MagicMatch both{0, "ZLIB Compressed", "d", 4096, 100, false};
  EXPECT_EQ(testing::Text(valid),
            R"({"offset":10,"type":"ZIP Archive","description":"d","compressedSize":22,"isFalsePositive":false})");
  EXPECT_EQ(testing::Text(both),
            R"({"offset":0,"type":"ZLIB Compressed","description":"d","compressedSize":4096,)"
            R"("decompressedSize":100,"isFalsePositive":false})");
  nlohmann::json j = testing::JsonOf(flagged);
  EXPECT_FALSE(j.contains("compressedSize"));
  EXPECT_FALSE(j.contains("decompressedSize"));
  EXPECT_EQ(j["isFalsePositive"], true);
  j = testing::JsonOf(both);
  EXPECT_EQ(j["compressedSize"], 4096);
  EXPECT_EQ(j["decompressedSize"], 100);
}

// Signatures whose bytes or windows cross the chunks in which the range is
// read come out as if the range were read whole.
TEST(ScanMagicTest, ChunkBoundaries) {
  constexpr int64_t kMiB = 1 << 20;
  ByteVec bytes = Filler(static_cast<size_t>(3 * kMiB + 5000));
  auto put = [&bytes](int64_t at, const ByteVec& what) {
    std::copy(what.begin(), what.end(), bytes.begin() + at);
  };
  const ByteVec stream = ZlibStream(Noise(300), 0);
  for (int64_t start : {0, 1000}) {
    SCOPED_TRACE(start);
    std::fill(bytes.begin(), bytes.end(), '.');
    const int64_t b1 = start + kMiB;
    const int64_t b2 = start + 2 * kMiB;
    const int64_t b3 = start + 3 * kMiB;
    put(b1 - 40, Gif("GIF89a", 7, 9));  // description window across the boundary
    put(b1 - 3, Png(1, 2));             // signature across it
    put(b2 - 1, Bytes("MZ"));
    put(b2 + 1, Bytes("ftyp"));          // structure starting before it
    put(b3 - 200, stream);              // a stream running past the range's end
    auto doc = MemoryDocument(bytes);
    auto matches = Scan(*doc, start, 3 * kMiB + 2);
    const std::string zlibText = "ZLIB Compressed (valid, compressed size: 4096, decompressed size: 300)";
    const std::vector<Seen> want = {
        {b1 - 40, "GIF Image (GIF89a)", "GIF89a image, 7 x 9"},
        {b1 - 3, "PNG Image", "PNG image, 1 x 2"},
        {b2 - 3, "MP4 Video", "MP4 media file"},
        {b2 - 1, "PE Executable", "PE32/PE32+ MS-DOS executable (EXE)"},
        {b3 - 200, "ZLIB Compressed", zlibText},
    };
    EXPECT_EQ(Brief(matches), want);
  }
}

// Over random bytes with signatures planted around the chunk edges, every
// occurrence that a plain search of each row finds is reported, at the right
// offset, and nothing else (random bytes decode as no stream, so nothing is
// dropped).
TEST(ScanMagicTest, EveryOccurrenceOfEveryRowOverRandomBytes) {
  constexpr int64_t kKiB = 1024;
  ByteVec bytes = Noise(static_cast<size_t>(2100 * kKiB), 11);
  const auto rows = MagicSignatures();
  // Each row across the edge of a chunk (the first row of each group) or of a
  // 32-byte block, straddling it at a different point each time.
  for (int64_t k = 1; k <= 7; ++k) {
    for (size_t r = 0; r < rows.size(); ++r) {
      const auto len = static_cast<int64_t>(rows[r].Magic.size());
      const int64_t edge = k * 256 * kKiB + static_cast<int64_t>(r) * 64;
      const int64_t at = edge - 1 - (k + static_cast<int64_t>(r)) % (len - 1);
      std::copy(rows[r].Magic.begin(), rows[r].Magic.end(), bytes.begin() + at);
    }
  }
  auto doc = MemoryDocument(bytes);
  for (int64_t start : {int64_t{0}, int64_t{977}}) {
    SCOPED_TRACE(start);
    const int64_t length = static_cast<int64_t>(bytes.size()) - start - 3;
    std::vector<std::pair<int64_t, std::string>> want;
    for (const auto& row : rows) {
      const auto len = static_cast<int64_t>(row.Magic.size());
      for (int64_t p = 0; p + len <= length; ++p) {
        if (std::memcmp(row.Magic.data(), bytes.data() + start + p, row.Magic.size()) == 0 && p >= row.Offset) {
          want.emplace_back(start + p - row.Offset, std::string(row.Type));
        }
      }
    }
    std::sort(want.begin(), want.end());
    auto matches = Scan(*doc, start, length);
    ASSERT_TRUE(matches);
    std::vector<std::pair<int64_t, std::string>> got;
    for (const auto& m : *matches) {
      got.emplace_back(m.Offset, m.Type);
      EXPECT_EQ(m.IsFalsePositive, isCompressedType(m.Type));
    }
    std::sort(got.begin(), got.end());
    EXPECT_GT(want.size(), 150u);
    EXPECT_EQ(got, want);
  }
}

TEST(ScanMagicTest, MatchesInsideDecodedStreamsAreDropped) {
  // Level 0 keeps the payload's bytes, signatures included, inside the stream.
  const ByteVec payload = Concat({Filler(20), Bytes("MZ"), Filler(20), kPng, Filler(20)});
  const ByteVec z = ZlibStream(payload, 0);
  ByteVec bytes = Concat({Filler(100), z, Filler(6000)});
  std::copy_n("MZ", 2, bytes.begin() + 100 + 4095);  // last byte of the stream's range
  std::copy_n("BM", 2, bytes.begin() + 100 + 4096);  // first byte after it
  const std::string zlibText = "ZLIB Compressed (valid, compressed size: 4096, decompressed size: " +
                               std::to_string(payload.size()) + ")";
  const std::vector<Seen> want = {
      {100, "ZLIB Compressed", zlibText},
      {100 + 4096, "BMP Image", "BMP image, 774778414 x 774778414"},
  };
  EXPECT_EQ(ScanAll(bytes), want);
}

// A structure whose signature lies inside a stream that decoded, but that
// begins before the stream, stays: here an MP4 box whose "ftyp" is a zlib
// stream's third to sixth byte.
TEST(ScanMagicTest, StructureBeginningBeforeADecodedStreamStays) {
  const ByteVec z = {0x78, 0x01, 0x0B, 'f', 't', 'y', 'p', 0xB1, 0x01, 0xD0, 0x07, 0xCF, 0x02, 0xCA};
  ByteVec bytes = Concat({Filler(10), {0}, z, Filler(100)});
  std::copy_n("MZ", 2, bytes.begin() + 60);
  const std::vector<Seen> want = {
      {10, "MP4 Video", "MP4 media file"},
      {11, "ZLIB Compressed", "ZLIB Compressed (valid, compressed size: 114, decompressed size: 6)"},
  };
  EXPECT_EQ(ScanAll(bytes), want);
}

TEST(ScanMagicTest, FailedStreamsKeepWhatTheyHold) {
  const ByteVec payload = Concat({Filler(10), Bytes("GIF89a"), Filler(20)});
  const ByteVec gz = GzipMember(payload, 0);
  // Followed by other bytes: the probe fails and the signature inside stays.
  const std::vector<Seen> followed = ScanAll(Concat({gz, Filler(50)}));
  const size_t gifAt = std::search(gz.begin(), gz.end(), payload.begin() + 10, payload.begin() + 16) - gz.begin();
  const std::vector<Seen> wantFollowed = {
      {0, "GZIP Compressed", "GZIP Compressed (decompression failed, potential false positive)"},
      {static_cast<int64_t>(gifAt), "GIF Image (GIF89a)", "GIF89a image, 11822 x 11822"},
  };
  EXPECT_EQ(followed, wantFollowed);
  // At the document's end: valid, and the signature inside is dropped.
  const std::vector<Seen> atEnd = ScanAll(Concat({Filler(7), gz}));
  const std::vector<Seen> wantAtEnd = {
      {7, "GZIP Compressed", "GZIP Compressed (valid, compressed size: " + std::to_string(gz.size()) +
                                 ", decompressed size: " + std::to_string(payload.size()) + ")"},
  };
  EXPECT_EQ(atEnd, wantAtEnd);
}

TEST(ScanMagicTest, ZipArchiveIsOneMatch) {
  const ByteVec first = Bytes("first entry");
  const ByteVec zip = BuildZip({{"a.txt", first, 0}, {"b.txt", Bytes("MZ inside a stored file"), 0}, {"c", Noise(50), 8}});
  const ByteVec bytes = Concat({Filler(50), zip, Bytes("MZ"), Filler(30)});
  auto doc = MemoryDocument(bytes);
  auto matches = Scan(*doc, 0, doc->Size());
  ASSERT_TRUE(matches);
  const std::vector<Seen> want = {
      {50, "ZIP Archive", "ZIP Archive (valid, compressed size: " + std::to_string(zip.size()) +
                              ", decompressed size: " + std::to_string(first.size()) + ")"},
      {50 + static_cast<int64_t>(zip.size()), "PE Executable", "PE32/PE32+ MS-DOS executable (EXE)"},
  };
  EXPECT_EQ(Brief(matches), want);
  EXPECT_EQ((*matches)[0].CompressedSize, static_cast<int64_t>(zip.size()));
  EXPECT_EQ((*matches)[0].DecompressedSize, static_cast<int64_t>(first.size()));
  EXPECT_FALSE((*matches)[0].IsFalsePositive);
}

// A self-extracting archive: a program, then an archive whose offsets `zip -A`
// counted from the program's first byte. The archive is one valid match at its
// first local header; a local header signature inside the program and the
// archive's later local headers stay false positives.
TEST(ScanMagicTest, ArchiveBehindAProgram) {
  const ByteVec first = Bytes("first entry");
  const ByteVec program = Concat({Bytes("MZ"), Filler(100), Bytes("PK\x03\x04"), Filler(200)});
  const int64_t at = Size(program);
  const std::string flagged = "ZIP Archive (decompression failed, potential false positive)";
  const std::vector<ZipEntrySpec> entries = {{"a.txt", first, 0}, {"b.bin", Noise(300), 8}};
  struct Case {
    const char* name;
    ByteVec archive;
  };
  const std::vector<Case> cases = {
      {"offsets counted from the program's start", BuildZip(entries, "", static_cast<uint32_t>(at))},
      {"offsets counted from the archive's start", BuildZip(entries)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Seen> want = {
        {0, "PE Executable", "PE32/PE32+ MS-DOS executable (EXE)"},
        {102, "ZIP Archive", flagged},
        {at, "ZIP Archive", "ZIP Archive (valid, compressed size: " + std::to_string(c.archive.size()) +
                                ", decompressed size: " + std::to_string(first.size()) + ")"},
    };
    EXPECT_EQ(ScanAll(Concat({program, c.archive})), want);
    // The same archive scanned from its second local header on.
    const int64_t second = at + 30 + 5 + Size(first);
    auto doc = MemoryDocument(Concat({program, c.archive}));
    EXPECT_EQ(Brief(Scan(*doc, second, doc->Size() - second)), (std::vector<Seen>{{second, "ZIP Archive", flagged}}));
  }
}

// Every field of every match, in the scan's order.
using Record = std::tuple<int64_t, std::string, std::string, int64_t, int64_t, bool>;

std::optional<std::vector<Record>> Records(const std::optional<std::vector<MagicMatch>>& matches) {
  if (!matches) return std::nullopt;
  std::vector<Record> out;
  for (const auto& m : *matches) {
    out.emplace_back(m.Offset, m.Type, m.Description, m.CompressedSize, m.DecompressedSize, m.IsFalsePositive);
  }
  return out;
}

// An end record of an archive without entries, which reads as an empty
// archive from any local header before it.
ByteVec EmptyEndRecord() { return ZipEnd({}); }
// An end record whose directory would begin before the document.
ByteVec BadEndRecord() { return ZipEnd({.directorySize = 0x7FFF0000}); }
// An end record that lists entries but no directory bytes, its directory at
// offset.
ByteVec NoDirectoryBytes(uint32_t offset) {
  return ZipEnd({.diskEntries = 2, .entries = 2, .directoryOffset = offset});
}

// An end record of one entry whose 46 directory bytes lie at offset.
ByteVec OneEntryRecord(uint32_t offset) {
  return ZipEnd({.diskEntries = 1, .entries = 1, .directorySize = 46, .directoryOffset = offset});
}

// End records of one entry whose directories lie at count offsets, step
// apart, from first on.
ByteVec OneEntryRecords(uint32_t first, uint32_t step, uint32_t count) {
  ByteVec out;
  for (uint32_t i = 0; i < count; ++i) out = Concat({out, OneEntryRecord(first + i * step)});
  return out;
}

struct Crafted {
  std::string name;
  ByteVec bytes;
};

// Documents whose ZIP candidates find their end records in many ways.
std::vector<Crafted> CraftedZipDocuments() {
  const ByteVec first = Bytes("first entry");
  const ByteVec stored = BuildZip({{"a.txt", first, 0}, {"b.txt", Bytes("MZ in a stored file"), 0}});
  const ByteVec deflated = BuildZip({{"c.bin", Noise(3000, 5), 8}, {"d.bin", Noise(40, 6), 0}});
  const ByteVec commented = BuildZip({{"e.txt", first, 0}}, "a comment PK\x05\x06 inside");
  const ByteVec nested = BuildZip({{"inner.zip", deflated, 0}, {"f.txt", first, 0}});
  const ByteVec nestedLast = BuildZip({{"f.txt", first, 0}, {"inner.zip", stored, 0}});
  const ByteVec program = Concat({Bytes("MZ"), Filler(60), Bytes("PK\x03\x04"), Filler(100)});
  const ByteVec selfExtracting = BuildZip({{"g.txt", first, 0}, {"h.bin", Noise(200, 8), 8}}, "",
                                          static_cast<uint32_t>(program.size()));
  const ByteVec localHeader = Bytes("PK\x03\x04");
  ByteVec otherDisk = stored;  // the end record says its directory is on disk 1
  otherDisk[otherDisk.size() - 22 + 6] = 1;
  auto cut = [](const ByteVec& v, size_t from, size_t to) { return ByteVec(v.begin() + from, v.begin() + to); };

  // Noise with local headers and end records planted across the windows in
  // which end records are searched and the chunks in which the range is read,
  // and with archives among them.
  ByteVec noisy = Noise(600000, 13);
  std::mt19937_64 rng(17);
  for (int i = 0; i < 300; ++i) {
    const ByteVec what = i % 7 == 0 ? EmptyEndRecord() : i % 7 == 1 ? BadEndRecord() : localHeader;
    std::copy(what.begin(), what.end(), noisy.begin() + static_cast<ptrdiff_t>(rng() % (noisy.size() - 30)));
  }
  for (size_t at : {size_t{1000}, size_t{65530}, size_t{262100}, size_t{500000}}) {
    std::copy(stored.begin(), stored.end(), noisy.begin() + static_cast<ptrdiff_t>(at));
  }

  return {
      {"archives back to back", Concat({stored, deflated, commented, stored})},
      {"archives apart", Concat({Filler(10), stored, Filler(300), deflated, Noise(500, 3), commented, Filler(5)})},
      {"nested", Concat({Filler(7), nested, Filler(7), stored})},
      {"truncated", Concat({cut(stored, 0, stored.size() - 10), Filler(40), cut(deflated, 0, deflated.size() / 2),
                            Filler(3), cut(commented, 0, commented.size() - 30), stored,
                            cut(nested, 0, nested.size() - 1)})},
      {"repeated local headers", Concat({Repeat(localHeader, 3000), stored, Repeat(localHeader, 500),
                                         Repeat(BadEndRecord(), 20), Repeat(localHeader, 700)})},
      {"repeated local headers and end records",
       Concat({Repeat(Concat({localHeader, BadEndRecord(), localHeader, EmptyEndRecord()}), 200), Filler(3)})},
      {"last end record too long", Concat({Repeat(localHeader, 30), stored, Repeat(localHeader, 30),
                                           Bytes("PK\x05\x06"), ByteVec(16, 0), {0xFF, 0xFF}})},
      // Every header before an archive sees its end record, whose offsets
      // then point into the headers; the tail may hold other end records (a
      // nested archive's, one in a comment) or a record of another disk.
      {"repeated local headers before archives",
       Concat({Repeat(localHeader, 400), nested, Repeat(localHeader, 400), commented, Repeat(localHeader, 400),
               otherDisk, Repeat(localHeader, 400), deflated})},
      // Every local header in front of an archive finds its end record, and
      // what libzip makes of that archive's tail.
      {"local headers before an empty archive", Concat({Repeat(localHeader, 3000), EmptyEndRecord()})},
      {"local headers before an archive storing another at its end",
       Concat({Repeat(localHeader, 1000), nestedLast, Filler(3), Repeat(localHeader, 200), nestedLast})},
      {"local headers before many empty end records",
       Concat({Repeat(localHeader, 300), Repeat(EmptyEndRecord(), 3100)})},
      // Every candidate's ZIP64 end record would begin at its first byte, or
      // 4 bytes on, where it begins for candidates among ZIP64 end records.
      {"local headers before a ZIP64 locator", Concat({Repeat(localHeader, 2000), Zip64Locator(0, 0), EmptyEndRecord()})},
      {"local headers among ZIP64 end records before a ZIP64 locator",
       Concat({Repeat(Concat({localHeader, Bytes("PK\x06\x06")}), 300), ByteVec(52, 0), Zip64Locator(4, 0),
               EmptyEndRecord()})},
      // Records whose directories lie at many offsets from a candidate: on
      // local headers; among directory entry signatures, on none of them
      // (candidates lie 4 bytes past a multiple of 8, signatures on one, the
      // directories 1 byte past one) and on them.
      {"end records whose directories lie at many offsets",
       Concat({Repeat(localHeader, 2000), OneEntryRecords(0, 1, 400)})},
      {"end records whose directories lie among directory entry signatures",
       Concat({Repeat(Bytes("PK\x01\x02PK\x03\x04"), 1000), OneEntryRecords(1, 8, 400)})},
      {"end records whose directories lie on directory entry signatures",
       Concat({Repeat(Bytes("PK\x01\x02PK\x03\x04"), 300), OneEntryRecords(1, 8, 100), OneEntryRecords(4, 8, 3)})},
      // Every candidate's directory begins with a directory entry signature.
      {"directories of directory entry signatures",
       Concat({Repeat(Bytes("PK\x03\x04PK\x01\x02"), 300), OneEntryRecord(4)})},
      {"end records that list entries without directory bytes",
       Concat({Repeat(localHeader, 50), NoDirectoryBytes(0), Repeat(localHeader, 50), NoDirectoryBytes(100),
               Repeat(localHeader, 50), NoDirectoryBytes(0)})},
      {"behind a program", Concat({program, selfExtracting})},
      {"behind data, offsets from the archive", Concat({program, stored, Filler(30)})},
      {"two programs", Concat({program, selfExtracting, program, stored, program, selfExtracting})},
      {"noise", noisy},
  };
}

// The scan whose ZIP probes share their searches answers exactly as the scan
// whose probes each search alone, for the whole document and for a selection.
TEST(ScanMagicTest, SharedZipSearchesChangeNoAnswer) {
  for (const Crafted& c : CraftedZipDocuments()) {
    SCOPED_TRACE(c.name);
    ByteArray content;
    content.Insert(0, c.bytes);
    const int64_t size = Size(c.bytes);
    for (const auto& [start, length] : {std::pair{int64_t{0}, size}, std::pair{size / 3, size / 3}}) {
      SCOPED_TRACE(start);
      auto shared = ScanMagicContent(content, start, length);
      auto alone = ScanMagicContent(content, start, length, false);
      ASSERT_TRUE(shared.ok() && alone.ok());
      EXPECT_EQ(Records(shared.value()), Records(alone.value()));
    }
  }
}

// Every ZIP candidate of a document, probed in document order with one memo
// and each on its own, with the scan's input (up to the read limit), must
// give the same sizes and the same error, whichever end record each finds.
// This also sees the candidates that the scan drops for lying inside an
// archive. Answers each candidate's offset, compressed size and error text.
using ProbeSeen = std::tuple<int64_t, int64_t, std::string>;

std::vector<ProbeSeen> ExpectSameProbes(const ByteVec& bytes) {
  std::vector<ProbeSeen> seen;
  ZipScanMemo memo;
  const int64_t size = Size(bytes);
  for (int64_t c = 0; c + 4 <= size; ++c) {
    if (std::memcmp(bytes.data() + c, "PK\x03\x04", 4) != 0) continue;
    const auto input = std::span<const uint8_t>(bytes).subspan(
        static_cast<size_t>(c), static_cast<size_t>(std::min(size - c, compressedReadLimit)));
    MemorySource sharing(input);
    MemorySource alone(input);
    ProbeResult a = TryDecompressSource(sharing, "ZIP Archive", {.zip = &memo}, c);
    ProbeResult b = TryDecompressSource(alone, "ZIP Archive");
    EXPECT_EQ(std::tie(a.compressedSize, a.decompressedSize), std::tie(b.compressedSize, b.decompressedSize))
        << "at " << c;
    EXPECT_EQ(a.error.message(), b.error.message()) << "at " << c;
    seen.emplace_back(c, a.compressedSize, a.error.message());
  }
  return seen;
}

TEST(ScanMagicTest, SharedZipSearchesGiveEachCandidateItsOwnAnswer) {
  int valid = 0;
  std::set<std::string> errors;
  for (const Crafted& c : CraftedZipDocuments()) {
    SCOPED_TRACE(c.name);
    for (const auto& [offset, compressed, error] : ExpectSameProbes(c.bytes)) {
      if (error.empty()) ++valid;
      errors.insert(error);
    }
  }
  // Both outcomes and every way to fail turn up, so that agreeing means
  // something.
  EXPECT_GT(valid, 100);
  for (const char* message : {"ZIP EOCD signature not found", "invalid ZIP archive size",
                              "zip: central directory outside the archive", "zip: Not a zip archive",
                              "zip: Zip archive inconsistent"}) {
    EXPECT_TRUE(errors.count(message)) << message;
  }
}

// Candidates whose searches are cut at the read limit, each at another place.
TEST(ScanMagicTest, SharedZipSearchesAcrossTheReadLimit) {
  constexpr int64_t kMiB = 1 << 20;
  ByteVec bytes = Filler(static_cast<size_t>(60 * kMiB));
  auto put = [&bytes](int64_t at, const ByteVec& what) { std::copy(what.begin(), what.end(), bytes.begin() + at); };
  for (int64_t at : {int64_t{0}, kMiB, 9 * kMiB + 7, 30 * kMiB, 55 * kMiB}) put(at, Bytes("PK\x03\x04"));
  put(12 * kMiB, BuildZip({{"a.txt", Bytes("first entry"), 0}}));
  // The last end record that a candidate at c may use lies at or before
  // c + 50 MiB - 22; the sizes of the archives read show which it found.
  for (int64_t at : {20 * kMiB, 50 * kMiB - 30, 50 * kMiB - 21, 51 * kMiB - 22, 59 * kMiB + 5}) {
    put(at, EmptyEndRecord());
  }
  std::vector<std::pair<int64_t, int64_t>> sizes;
  for (const auto& [offset, compressed, error] : ExpectSameProbes(bytes)) sizes.emplace_back(offset, compressed);
  const std::vector<std::pair<int64_t, int64_t>> want = {
      {0, 0},  // its archive ends inside the record at 50 MiB - 21
      {kMiB, 50 * kMiB},
      {9 * kMiB + 7, 51 * kMiB - (9 * kMiB + 7)},
      {12 * kMiB, 59 * kMiB + 27 - 12 * kMiB},
      {30 * kMiB, 59 * kMiB + 27 - 30 * kMiB},
      {55 * kMiB, 59 * kMiB + 27 - 55 * kMiB},
  };
  EXPECT_EQ(sizes, want);
}

TEST(ScanMagicTest, EmptyZipIsValidWithoutDecompressedSize) {
  ByteVec bytes = BuildZip({});
  bytes.insert(bytes.begin(), {'P', 'K', 3, 4});  // a local header signature right before the end record
  auto doc = MemoryDocument(bytes);
  auto matches = Scan(*doc, 0, doc->Size());
  ASSERT_TRUE(matches);
  ASSERT_EQ(matches->size(), 1u);
  nlohmann::json j = testing::JsonOf((*matches)[0]);
  EXPECT_EQ(j["compressedSize"], 26);
  EXPECT_FALSE(j.contains("decompressedSize"));
  EXPECT_EQ(j["isFalsePositive"], false);
}

TEST(ScanMagicTest, SelectionProbesToTheDocumentsEnd) {
  const ByteVec payload = Noise(5000);
  const ByteVec gz = GzipMember(payload);
  auto doc = MemoryDocument(Concat({Filler(10), gz}));
  auto matches = Scan(*doc, 10, 5);
  ASSERT_TRUE(matches);
  ASSERT_EQ(matches->size(), 1u);
  EXPECT_EQ((*matches)[0].CompressedSize, static_cast<int64_t>(gz.size()));
  EXPECT_EQ((*matches)[0].DecompressedSize, 5000);
}

TEST(ScanMagicTest, RangesCountEvenWhenTheirMatchIsDropped) {
  // inner is a zlib stream stored inside outer: outer's range [0, 4096) drops
  // inner's match at 100, yet inner's own range [100, 4196) still drops the
  // PE signature at 4150, which outer's range does not reach.
  const ByteVec inner = ZlibStream(Noise(50), 0);
  const ByteVec outerPayload = Concat({Filler(100 - 7), inner, Filler(100)});
  const ByteVec outer = ZlibStream(outerPayload, 0);
  ASSERT_EQ(std::search(outer.begin(), outer.end(), inner.begin(), inner.end()) - outer.begin(), 100);
  ByteVec bytes = Concat({outer, Filler(8000)});
  std::copy_n("MZ", 2, bytes.begin() + 4150);
  std::copy_n("MZ", 2, bytes.begin() + 4196);
  const std::vector<Seen> want = {
      {0, "ZLIB Compressed", "ZLIB Compressed (valid, compressed size: 4096, decompressed size: " +
                                 std::to_string(outerPayload.size()) + ")"},
      {4196, "PE Executable", "PE32/PE32+ MS-DOS executable (EXE)"},
  };
  EXPECT_EQ(ScanAll(bytes), want);
}

TEST(ScanMagicTest, ArchiveEndingPastTheReadLimitIsFlagged) {
  TempDir dir;
  struct Case {
    const char* name;
    size_t secondEntry;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"end record within the limit", 40u << 20, true},
      {"end record past the limit", 51u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteVec zip = BuildZip({{"small", Bytes("tiny"), 0}, {"big", ByteVec(c.secondEntry, 0), 0}});
    WriteFile(dir.File("zip"), zip);
    auto doc = OpenDocument(dir.File("zip"));
    ASSERT_TRUE(doc.ok());
    auto matches = Scan(*doc.value(), 0, doc.value()->Size());
    ASSERT_TRUE(matches);
    if (c.valid) {
      ASSERT_EQ(matches->size(), 1u);
      EXPECT_EQ((*matches)[0].CompressedSize, static_cast<int64_t>(zip.size()));
    } else {
      // Both local headers are candidates; neither finds its end record.
      ASSERT_EQ(matches->size(), 2u);
      EXPECT_TRUE((*matches)[0].IsFalsePositive);
      EXPECT_TRUE((*matches)[1].IsFalsePositive);
    }
  }
}

TEST(ScanMagicTest, UnreadableBytes) {
  TempDir dir;
  WriteFile(dir.File("f"), Filler(10000));
  auto opened = OpenDocument(dir.File("f"));
  ASSERT_TRUE(opened.ok());
  auto doc = opened.value();
  const ByteVec gz = GzipMember(Noise(100));
  doc->Insert(0, Concat({Bytes("MZ"), gz}));
  ASSERT_FALSE(doc->Close());
  // The range lies in memory, but the probe's bytes run on into the closed
  // file: the candidate is left out without an error.
  auto inMemory = doc->ScanMagic(0, 2 + static_cast<int64_t>(gz.size()));
  ASSERT_TRUE(inMemory.ok()) << inMemory.error().message();
  EXPECT_EQ(Brief(inMemory.value()), (std::vector<Seen>{{0, "PE Executable", "PE32/PE32+ MS-DOS executable (EXE)"}}));
  // A range that cannot be read fails the scan with the read's error.
  auto whole = doc->ScanMagic(0, doc->Size());
  EXPECT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().code(), EBADF);
  EXPECT_FALSE(whole.has_value());
}

}  // namespace
}  // namespace tarvolen
