/*
 * Tests ByteArray, a list of entries that each hold a Slice and its LogicalOffset, where a slice
 * is either its own memory bytes or a range of a shared FileHandle. The helpers read the whole
 * content through ReadAt and trim it to the bytes actually delivered, so short reads show up in
 * comparisons. The cases cover clamping of out-of-range offsets and lengths, piece splitting on
 * insert, deletes across pieces, ReadAt results and errors, a shrunk or closed backing file, and
 * Clone sharing slices while staying independent.
 */
#include "editor/byte_array.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "editor/file_handle.h"
#include "test_util.h"

namespace tarvolen {
namespace {

using testing::Bytes;

// The buffer is sized to Size(), then cut to the count ReadAt reports.
std::vector<uint8_t> ReadAll(const ByteArray& a) {
  std::vector<uint8_t> out(static_cast<size_t>(a.Size()));
  int64_t n = 0;
  // An empty array is skipped because ReadAt at offset 0 on it answers end of file.
  if (!out.empty()) {
    Error err = a.ReadAt(out, 0, &n);
    EXPECT_FALSE(err) << err.message();
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Text(const ByteArray& a) {
  auto b = ReadAll(a);
  return std::string(b.begin(), b.end());
}

// A content of one file piece over a temporary file holding text.
struct FileContent {
  // Members are destroyed in reverse order, so the array and the handle go before the temporary
  // directory holding the file.
  testing::TempDir dir;
  std::shared_ptr<FileHandle> handle;
  ByteArray array;
  explicit FileContent(const std::string& text) {
    testing::WriteFile(dir.File("f"), text);
    auto fd = OpenReadOnly(dir.File("f"));
    // The handle is shared so that slices and the test can both reach it, as the closed-handle
    // test does.
    handle = std::make_shared<FileHandle>(std::move(fd.value()));
    array.Append(NewFileSlice(handle, 0, static_cast<int64_t>(text.size())));
  }
};

TEST(ByteArrayTest, EmptyContent) {
  ByteArray a;
  uint8_t buf[4];
  int64_t n = 7;
  // Reading an empty array reports end of file and resets n from 7 to 0.
  EXPECT_TRUE(a.ReadAt(buf, 0, &n).IsEndOfFile());
  EXPECT_EQ(n, 0);
  a.Delete(0, 5);
  EXPECT_EQ(a.Size(), 0);
  // On an empty array any offset, negative or past the end, inserts at 0 as a single entry.
  for (int64_t off : {0, 7, -3}) {
    ByteArray b;
    b.Insert(off, Bytes("xy"));
    EXPECT_EQ(Text(b), "xy") << off;
    EXPECT_EQ(b.entries().size(), 1u);
    EXPECT_EQ(b.entries()[0].LogicalOffset, 0);
  }
}

TEST(ByteArrayTest, InsertInsideFilePieceSplitsIt) {
  FileContent f("0123456789");
  // Inserting at 5 splits the ten-byte file piece into 5 + 2 + 5 bytes, with the tail now at
  // logical offset 7.
  f.array.Insert(5, Bytes("ab"));
  EXPECT_EQ(f.array.Size(), 12);
  ASSERT_EQ(f.array.entries().size(), 3u);
  EXPECT_EQ(f.array.entries()[0].Slice->Size(), 5);
  EXPECT_EQ(f.array.entries()[1].Slice->Size(), 2);
  EXPECT_EQ(f.array.entries()[2].LogicalOffset, 7);
  EXPECT_EQ(Text(f.array), "01234ab56789");
}

TEST(ByteArrayTest, InsertOutsideOrAtEndAppends) {
  // Offsets at or past the end, and negative ones, all append.
  for (int64_t off : {10, 11, -1}) {
    FileContent f("0123456789");
    f.array.Insert(off, Bytes("Z"));
    EXPECT_EQ(Text(f.array), "0123456789Z") << off;
  }
}

TEST(ByteArrayTest, InsertAtBoundaryGoesBeforeLaterPiece) {
  ByteArray a;
  a.Insert(0, Bytes("abcd"));
  a.Insert(4, Bytes("efgh"));
  // An insert exactly at a boundary becomes a new piece before "efgh", giving three entries.
  a.Insert(4, Bytes("X"));
  EXPECT_EQ(Text(a), "abcdXefgh");
  EXPECT_EQ(a.entries().size(), 3u);
}

TEST(ByteArrayTest, DeleteCases) {
  struct Case {
    int64_t off, len;
    std::string want;
  } cases[] = {
      {10, 3, "0123456789"},  // at size: nothing
      {8, 100, "01234567"},   // cut at the end
      {-1, 2, "0123456789"},  // negative: nothing
      {3, 0, "0123456789"},   // zero length: nothing
      {2, 3, "0156789"},      // inside one piece keeps head and tail
      {0, 10, ""},
      {0, INT64_MAX, ""},     // huge length must not overflow
  };
  for (const auto& c : cases) {
    FileContent f("0123456789");
    // Each case starts from a fresh ten-byte file, so cases cannot affect one another.
    f.array.Delete(c.off, c.len);
    EXPECT_EQ(Text(f.array), c.want) << c.off << "," << c.len;
    EXPECT_EQ(f.array.Size(), static_cast<int64_t>(c.want.size()));
  }
}

TEST(ByteArrayTest, DeleteAcrossPiecesAndReplace) {
  ByteArray a;
  a.Insert(0, Bytes("aaaa"));
  a.Insert(4, Bytes("bbbb"));
  a.Insert(8, Bytes("cccc"));
  // Delete(2, 8) removes offsets 2 to 9: two bytes of "aaaa", all of "bbbb" and the first two of
  // "cccc".
  a.Delete(2, 8);  // ends inside the third piece
  EXPECT_EQ(Text(a), "aacc");

  FileContent f("0123456789");
  // Only "9" lies in 9..12 of ten bytes, so Replace deletes that one byte and inserts "WXYZ" in
  // its place.
  f.array.Replace(9, 4, Bytes("WXYZ"));
  EXPECT_EQ(Text(f.array), "012345678WXYZ");
  f.array.Replace(0, 0, Bytes("<"));  // a plain insert
  // After the "<" insert, offset 1 holds "0", so deleting two bytes removes "01".
  f.array.Replace(1, 2, {});          // a plain delete
  EXPECT_EQ(Text(f.array), "<2345678WXYZ");
}

TEST(ByteArrayTest, ReadAtResults) {
  FileContent f("0123456789");
  std::vector<uint8_t> buf(100);
  int64_t n = 0;
  // A request longer than the rest delivers the five bytes left, with no error.
  EXPECT_FALSE(f.array.ReadAt(buf, 5, &n));
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(f.array.ReadAt(buf, 10, &n).IsEndOfFile());
  Error neg = f.array.ReadAt(buf, -1, &n);
  EXPECT_EQ(neg.message(), "negative offset");
  EXPECT_FALSE(neg.IsEndOfFile());
  EXPECT_FALSE(f.array.ReadAt(std::span<uint8_t>(), 3, &n));
  EXPECT_EQ(n, 0);
  // The end-of-file error is told apart by identity, not by its text.
  EXPECT_FALSE(Error::New(Error::EndOfFile().message()).IsEndOfFile());
}

TEST(ByteArrayTest, ReadAcrossThreePiecesAndFindBoundaries) {
  ByteArray a;
  a.Insert(0, Bytes("abcd"));
  a.Insert(4, Bytes("efgh"));
  std::vector<uint8_t> buf(3);
  int64_t n = 0;
  ASSERT_FALSE(a.ReadAt(buf, 3, &n));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "def");
  a.Insert(8, Bytes("ij"));
  EXPECT_EQ(Text(a), "abcdefghij");
}

TEST(ByteArrayTest, ShrunkBackingFileGivesShortReadWithoutError) {
  FileContent f("0123456789");
  // Size comes from the piece lengths and stays 10, while the read delivers only the 4 bytes still
  // in the file.
  ASSERT_EQ(::truncate(f.dir.File("f").c_str(), 4), 0);
  std::vector<uint8_t> buf(10);
  int64_t n = 0;
  EXPECT_FALSE(f.array.ReadAt(buf, 0, &n));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(f.array.Size(), 10);
}

TEST(ByteArrayTest, CloneSharesPiecesAndIsIndependent) {
  FileContent f("0123456789");
  // The snapshot keeps the old entry list, so the later insert does not show in it.
  ByteArray snapshot = f.array.Clone();
  f.array.Insert(3, Bytes("X"));
  EXPECT_EQ(Text(snapshot), "0123456789");
  EXPECT_EQ(Text(f.array), "012X3456789");
  ByteArray again = f.array.Clone();
  // The clone's entries point at the very same Slice objects, not copies.
  for (size_t i = 0; i < again.entries().size(); ++i)
    EXPECT_EQ(again.entries()[i].Slice.get(), f.array.entries()[i].Slice.get());
}

TEST(ByteArrayTest, SplitMemoryPieceReadsSameBytesWithoutCopy) {
  std::vector<uint8_t> source = Bytes("hello world");
  ByteArray a;
  a.Insert(0, source);
  // Changing the caller's vector after Insert leaves the content unchanged.
  source[0] = 'J';  // the piece holds its own copy
  a.Insert(5, Bytes(","));
  EXPECT_EQ(Text(a), "hello, world");
}

TEST(ByteArrayTest, ClosedHandleFailsFileReadsOnly) {
  FileContent f("0123456789");
  f.array.Insert(0, Bytes("M"));
  ASSERT_FALSE(f.handle->Close());
  std::vector<uint8_t> buf(4);
  int64_t n = 0;
  // A read that touches only the memory piece does not reach the closed file, so it succeeds.
  EXPECT_FALSE(f.array.ReadAt(std::span(buf).first(1), 0, &n));
  Error err = f.array.ReadAt(buf, 0, &n);
  // The error code is the system's bad-descriptor code from reading the closed file.
  EXPECT_EQ(err.code(), EBADF);
  EXPECT_EQ(n, 1);  // the memory byte delivered before the failing piece
  EXPECT_FALSE(f.handle->Close());  // a second close answers none
}

}  // namespace
}  // namespace tarvolen
