/*
 * Checks Document::DecompressAtOffsetToTempFile, which decodes gzip, zlib, bzip2, xz or ZIP data
 * starting at a document offset and writes the result to a new temporary file. The fixture creates
 * a fresh directory and passes it to ScopedTmpdir, and Left() lists what is in it, so a test can
 * see every file an extraction leaves behind. Successful cases compare the file with the payload.
 * Refused, failing and over-limit cases must leave the directory empty, so no partial output
 * survives.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compress_fixtures.h"
#include "editor/decompress.h"
#include "editor/document.h"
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
using testing::MemoryDocument;
using testing::Noise;
using testing::ReadFile;
using testing::ScopedTmpdir;
using testing::TempDir;
using testing::WriteFile;
using testing::XzStream;
using testing::ZlibStream;

// Each test extracts into a fresh TMPDIR of its own.
class ExtractTest : public ::testing::Test {
 protected:
  ExtractTest() : tmp_(dir_.path()) {}
  std::vector<std::string> Left() const { return ListDir(dir_.path()); }

  // dir_ must stay declared before tmp_, because members are initialized in declaration order and
  // tmp_ is built from dir_.path().
  TempDir dir_;
  ScopedTmpdir tmp_;
};

TEST_F(ExtractTest, EachKindWritesItsDecodedBytes) {
  const ByteVec payload = Concat({Bytes("decoded bytes "), Noise(70000)});
  const ByteVec other = Bytes("a second entry that is never extracted");
  struct Case {
    const char* type;
    ByteVec stream;
  };
  const std::vector<Case> cases = {
      {"GZIP Compressed", GzipMember(payload)},
      {"ZLIB Compressed", ZlibStream(payload)},
      {"BZIP2 Compressed", Bzip2Stream(payload)},
      {"XZ Compressed", XzStream(payload)},
      {"ZIP Archive", BuildZip({{"first", payload, 8}, {"second", other, 0}})},
  };
  // Each stream sits behind 33 filler bytes and is extracted from offset 33, so every reader has
  // to start at the given offset. For the ZIP case only the first entry's bytes come out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The zlib stream may be followed by anything; the others end the document.
    const bool trailing = std::string(c.type) == "ZLIB Compressed";
    auto doc = MemoryDocument(Concat({Filler(33), c.stream, trailing ? Noise(500) : ByteVec{}}));
    auto path = doc->DecompressAtOffsetToTempFile(33, c.type);
    ASSERT_TRUE(path.ok()) << path.error().message();
    // rfind at position 0 matches only at the start, so this is a starts-with check: the file lies
    // directly in the fixture's directory under a fixed prefix, ends in .bin, and has mode 0600,
    // so only its owner can read or write it.
    EXPECT_EQ(path.value().rfind(dir_.path() + "/tarvolen-decompressed-", 0), 0u) << path.value();
    EXPECT_EQ(path.value().substr(path.value().size() - 4), ".bin");
    EXPECT_EQ(ReadFile(path.value()), payload);
    struct stat st;
    ASSERT_EQ(::stat(path.value().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // These files are never unlinked, so one file per case shows that each extraction made a new
  // name rather than reusing an earlier one.
  EXPECT_EQ(Left().size(), cases.size());
}

// An offset equal to the size fails as invalid even with an unknown type, so the offset is checked
// first. Type names must match exactly, case included. Five remaining zlib bytes, or seventeen
// remaining gzip bytes, are refused before any decoding.
TEST_F(ExtractTest, RefusedRequests) {
  const ByteVec gz = GzipMember(Bytes("payload"));
  auto doc = MemoryDocument(Concat({gz, Filler(20)}));
  const int64_t size = doc->Size();
  struct Case {
    const char* name;
    int64_t offset;
    std::string type;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"offset -1", -1, "GZIP Compressed", "invalid offset"},
      {"offset at the end", size, "no such type", "invalid offset"},
      {"an image type", 0, "PNG Image", "unsupported compression format: PNG Image"},
      {"lower-case type", 0, "gzip compressed", "unsupported compression format: gzip compressed"},
      {"zlib five bytes before the end", size - 5, "ZLIB Compressed", "data too short for ZLIB"},
      {"gzip seventeen bytes before the end", size - 17, "GZIP Compressed", "data too short for GZIP"},
      {"zip without an end record", 0, "ZIP Archive", "ZIP EOCD signature not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = doc->DecompressAtOffsetToTempFile(c.offset, c.type);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto empty = NewEmptyDocument();
  EXPECT_EQ(empty->DecompressAtOffsetToTempFile(0, "GZIP Compressed").error().message(), "invalid offset");
  EXPECT_TRUE(Left().empty());
}

TEST_F(ExtractTest, SixBytesAreEnoughForZlibToTry) {
  auto doc = MemoryDocument(Concat({Filler(10), {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00}}));
  // Six bytes pass the zlib length check, so these bytes fail later, while decoding, with a
  // different message.
  auto r = doc->DecompressAtOffsetToTempFile(10, "ZLIB Compressed");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message(), "data too short for ZLIB");
  // The smallest complete zlib stream decodes to an empty file.
  auto whole = MemoryDocument(ZlibStream({}));
  auto ok = whole->DecompressAtOffsetToTempFile(0, "ZLIB Compressed");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(ReadFile(ok.value()).empty());
}

// decompressionLimit is inclusive: exactly that many output bytes are written, and one byte more
// fails for a gzip member and for a ZIP entry alike.
TEST_F(ExtractTest, OutputLimitAndFailuresLeaveNoFile) {
  const ByteVec atLimit(static_cast<size_t>(decompressionLimit), 0);
  ByteVec over = atLimit;
  over.push_back(0);
  ByteVec badCrc = GzipMember(Noise(1000));
  // A gzip member ends with a CRC-32 followed by the input size, so flipping a bit six bytes from
  // the end corrupts the stored CRC.
  badCrc[badCrc.size() - 6] ^= 1;
  struct Case {
    const char* name;
    ByteVec bytes;
    std::string type;
    bool ok;
  };
  // Unlike zlib, a gzip member must end the document; the filler after it makes the extraction
  // fail.
  const std::vector<Case> cases = {
      {"exactly the limit", GzipMember(atLimit), "GZIP Compressed", true},
      {"one byte over", GzipMember(over), "GZIP Compressed", false},
      {"zip entry one byte over", BuildZip({{"z", over, 8}}), "ZIP Archive", false},
      {"checksum mismatch", badCrc, "GZIP Compressed", false},
      {"gzip followed by other bytes", Concat({GzipMember(Noise(100)), Filler(30)}), "GZIP Compressed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = MemoryDocument(c.bytes);
    auto r = doc->DecompressAtOffsetToTempFile(0, c.type);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      struct stat st;
      ASSERT_EQ(::stat(r.value().c_str(), &st), 0);
      EXPECT_EQ(st.st_size, decompressionLimit);
      ASSERT_EQ(::unlink(r.value().c_str()), 0);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_FALSE(r.has_value());
    }
    EXPECT_TRUE(Left().empty());
  }
  auto bomb = MemoryDocument(GzipMember(over));
  EXPECT_EQ(bomb->DecompressAtOffsetToTempFile(0, "GZIP Compressed").error().message(),
            "decompression limit exceeded (potential zip bomb)");
}

TEST_F(ExtractTest, ZipArchives) {
  const ByteVec first = Bytes("the first entry");
  const ByteVec one = BuildZip({{"a", first, 0}});
  // A program with a self-extracting archive behind it, whose offsets count
  // from the program's first byte as `zip -A` leaves them.
  const ByteVec program = Concat({Bytes("\x7F" "ELF"), Filler(200)});
  // The program is 4 + 200 = 204 bytes long, so the archive starts at document offset 204.
  const auto at = static_cast<int64_t>(program.size());
  const std::vector<testing::ZipEntrySpec> entries = {{"a", first, 0}, {"b", Noise(100), 8}};
  const ByteVec selfExtracting = Concat({program, BuildZip(entries, "", static_cast<uint32_t>(at))});
  struct Case {
    const char* name;
    ByteVec bytes;
    int64_t offset;
    bool ok;
    std::string message;  // when not ok
  };
  // Both offset conventions must yield the first entry. The appended end record has a comment
  // length larger than the bytes that follow it, which fails the size check.
  const std::vector<Case> cases = {
      {"no entries", BuildZip({}), 0, false, "empty ZIP archive"},
      {"several entries give the first", BuildZip({{"a", first, 0}, {"b", Noise(100), 8}}), 0, true, ""},
      {"last end record too long", Concat({one, Bytes("PK\x05\x06"), ByteVec(16, 0), {0x40, 0}}), 0, false,
       "invalid ZIP archive size"},
      {"behind a program, offsets from the program's start", selfExtracting, at, true, ""},
      {"behind a program, offsets from the archive's start", Concat({program, BuildZip(entries)}), at, true, ""},
      {"from the second local header of a self-extracting archive", selfExtracting,
       at + 30 + 1 + static_cast<int64_t>(first.size()), false, "zip: central directory outside the archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = MemoryDocument(c.bytes);
    auto r = doc->DecompressAtOffsetToTempFile(c.offset, "ZIP Archive");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(ReadFile(r.value()), first);
      ::unlink(r.value().c_str());
    } else {
      ASSERT_FALSE(r.ok());
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message(), c.message);
      }
    }
  }
  EXPECT_TRUE(Left().empty());
}

// The document is written to a real file and unlinked before Left() is checked. A 40 MiB second
// entry keeps the end record within 50 MiB of offset 0; with 51 MiB it falls outside.
TEST_F(ExtractTest, InputIsCutFiftyMebibytesAfterTheOffset) {
  // The archive's end record lies past the read limit: the archive cannot be
  // bounded and nothing is written. With a shorter second entry it extracts.
  const std::vector<std::pair<size_t, bool>> cases = {{40u << 20, true}, {51u << 20, false}};
  for (const auto& [second, ok] : cases) {
    SCOPED_TRACE(second);
    WriteFile(dir_.File("doc"), BuildZip({{"small", Bytes("tiny"), 0}, {"big", ByteVec(second, 0), 0}}));
    auto doc = OpenDocument(dir_.File("doc"));
    ASSERT_TRUE(doc.ok());
    auto r = doc.value()->DecompressAtOffsetToTempFile(0, "ZIP Archive");
    EXPECT_EQ(r.ok(), ok) << r.error().message();
    if (ok) {
      EXPECT_EQ(ReadFile(r.value()), Bytes("tiny"));
      ::unlink(r.value().c_str());
    } else {
      EXPECT_EQ(r.error().message(), "ZIP EOCD signature not found");
    }
    ::unlink(dir_.File("doc").c_str());
    EXPECT_TRUE(Left().empty());
  }
}

// Closing the backing file makes every read of the original bytes fail. Because the error is
// EBADF, the extraction's reads include those bytes, and it returns the read's own error code
// instead of a decoding message.
TEST_F(ExtractTest, UnreadableInputIsReportedAsTheReadError) {
  WriteFile(dir_.File("doc"), Filler(10000));
  auto opened = OpenDocument(dir_.File("doc"));
  ASSERT_TRUE(opened.ok());
  auto doc = opened.value();
  doc->Insert(0, GzipMember(Noise(100)));
  ASSERT_FALSE(doc->Close());
  auto r = doc->DecompressAtOffsetToTempFile(0, "GZIP Compressed");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), EBADF);
  ::unlink(dir_.File("doc").c_str());
  EXPECT_TRUE(Left().empty());
}

// A missing temporary directory makes creating the output file fail, and the ENOENT from that step
// is what is returned.
TEST_F(ExtractTest, UnwritableTemporaryDirectory) {
  ScopedTmpdir missing(dir_.File("no-such-directory"));
  auto doc = MemoryDocument(GzipMember(Bytes("payload")));
  auto r = doc->DecompressAtOffsetToTempFile(0, "GZIP Compressed");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ENOENT);
}

}  // namespace
}  // namespace tarvolen
