// The piece table: a document's content as an ordered list of immutable pieces
// over the unchanged backing file and over bytes held in memory.
//
// Edits build new lists out of new pieces and never change a piece or the
// file, so a copy of the list (Clone) costs one entry per piece and no bytes.
// Pieces are shared by every list that holds them. A ByteArray has no lock of
// its own: its owner (a Document) guards it.

#ifndef TARVOLEN_EDITOR_BYTE_ARRAY_H_
#define TARVOLEN_EDITOR_BYTE_ARRAY_H_

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "util/error.h"
#include "editor/file_handle.h"

namespace tarvolen {

// A piece. Never changes once made.
class ByteSlice {
 public:
  virtual ~ByteSlice() = default;
  // Reads from offset off within the piece into the start of p. Answers the
  // end-of-file error (and 0) when off lies outside the piece.
  virtual Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) const = 0;
  virtual int64_t Size() const = 0;
  // A new piece over bytes [from, from + length) of this one, sharing its bytes
  // or its file; nothing is read or copied.
  virtual std::shared_ptr<const ByteSlice> Sub(int64_t from, int64_t length) const = 0;
};

using SlicePtr = std::shared_ptr<const ByteSlice>;

// A window of the backing file, read on demand.
class FileSlice final : public ByteSlice {
 public:
  FileSlice(std::shared_ptr<FileHandle> file, int64_t offset, int64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}
  Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) const override;
  int64_t Size() const override { return length_; }
  SlicePtr Sub(int64_t from, int64_t length) const override;

 private:
  std::shared_ptr<FileHandle> file_;
  int64_t offset_;
  int64_t length_;
};

// Bytes held in memory; possibly a view of part of another memory piece.
class MemorySlice final : public ByteSlice {
 public:
  Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) const override;
  int64_t Size() const override { return length_; }
  SlicePtr Sub(int64_t from, int64_t length) const override;

 private:
  friend SlicePtr NewMemorySlice(std::span<const uint8_t> data);
  MemorySlice(std::shared_ptr<const std::vector<uint8_t>> data, int64_t start, int64_t length)
      : data_(std::move(data)), start_(start), length_(length) {}

  std::shared_ptr<const std::vector<uint8_t>> data_;
  int64_t start_;
  int64_t length_;
};

SlicePtr NewFileSlice(std::shared_ptr<FileHandle> file, int64_t offset, int64_t length);
// Copies data into a new buffer of exactly its length.
SlicePtr NewMemorySlice(std::span<const uint8_t> data);

struct SliceEntry {
  int64_t LogicalOffset;
  SlicePtr Slice;
};

class ByteArray {
 public:
  // An empty content: no entry, size 0.
  ByteArray() = default;

  int64_t Size() const { return size_; }
  // Reads from document offset off into the start of p. A read running into the
  // end answers the bytes that exist with no error; a read starting at or past
  // the end answers the end-of-file error; a negative offset "negative offset".
  Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) const;
  // Inserts data at off; outside [0, size] the bytes are appended.
  void Insert(int64_t off, std::span<const uint8_t> data);
  // Removes [off, off + length), cut at the end; nothing for bad arguments.
  void Delete(int64_t off, int64_t length);
  void Replace(int64_t off, int64_t length, std::span<const uint8_t> data);
  // A copy of the list sharing every piece.
  ByteArray Clone() const { return *this; }

  const std::vector<SliceEntry>& entries() const { return slices_; }
  // Appends one piece at the end (used to build a content over a file).
  void Append(SlicePtr slice);

 private:
  // Index of the entry holding off and the offset within it; (-1, 0) when none.
  std::pair<int64_t, int64_t> findSlice(int64_t off) const;
  void rebuildOffsets();

  std::vector<SliceEntry> slices_;
  int64_t size_ = 0;
};

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_BYTE_ARRAY_H_
