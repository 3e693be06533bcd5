/*
 * Implements the two piece kinds and the ByteArray edits built on them. FileSlice reads a window
 * of a shared file handle, and MemorySlice reads a range of a shared byte buffer. Sub makes a
 * narrower piece over the same storage without copying. ByteArray keeps its entries ordered by
 * LogicalOffset, with size_ as the sum of their sizes. findSlice binary-searches that list; Insert
 * and Delete build a new list from untouched entries plus cut pieces, then rebuildOffsets restores
 * the offsets and the size.
 */
#include "editor/byte_array.h"

#include <algorithm>
#include <cstring>

namespace tarvolen {

Error FileSlice::ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) const {
  if (off < 0 || off >= length_) {
    *n = 0;
    return Error::EndOfFile();
  }
  // Never read past the window, even where the file holds more bytes.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), length_ - off));
  // offset_ turns the piece-relative off into a file position: with offset_ 100 and off 5, file
  // byte 105 is read.
  return file_->ReadAt(p.first(want), offset_ + off, n);
}

// from counts within this piece, so the new window starts at offset_ + from in the file.
SlicePtr FileSlice::Sub(int64_t from, int64_t length) const {
  return NewFileSlice(file_, offset_ + from, length);
}

Error MemorySlice::ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) const {
  if (off < 0 || off >= length_) {
    *n = 0;
    return Error::EndOfFile();
  }
  // Copies at most what is left of the piece: with length_ 10, off 7 and a 16-byte p, count is 3.
  int64_t count = std::min<int64_t>(static_cast<int64_t>(p.size()), length_ - off);
  if (count > 0) std::memcpy(p.data(), data_->data() + start_ + off, static_cast<size_t>(count));
  *n = count;
  return Error();
}

SlicePtr MemorySlice::Sub(int64_t from, int64_t length) const {
  // The constructor is private, so make_shared cannot reach it and new is used instead.
  return SlicePtr(new MemorySlice(data_, start_ + from, length));
}

SlicePtr NewFileSlice(std::shared_ptr<FileHandle> file, int64_t offset, int64_t length) {
  return std::make_shared<const FileSlice>(std::move(file), offset, length);
}

SlicePtr NewMemorySlice(std::span<const uint8_t> data) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end());
  int64_t length = static_cast<int64_t>(bytes->size());
  return SlicePtr(new MemorySlice(std::move(bytes), 0, length));
}

// An off equal to size_ maps to the last entry, with inner equal to that entry's size. With
// entries of sizes 4 and 6, off 10 gives (1, 6), which lets Insert and Delete address the end.
std::pair<int64_t, int64_t> ByteArray::findSlice(int64_t off) const {
  if (slices_.empty()) return {-1, 0};
  int64_t low = 0;
  int64_t high = static_cast<int64_t>(slices_.size()) - 1;
  while (low <= high) {
    int64_t mid = low + (high - low) / 2;
    int64_t start = slices_[mid].LogicalOffset;
    int64_t end = start + slices_[mid].Slice->Size();
    if (start <= off && off < end) return {mid, off - start};
    if (off < start) {
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  if (off == size_) {
    int64_t last = static_cast<int64_t>(slices_.size()) - 1;
    return {last, slices_[last].Slice->Size()};
  }
  return {-1, 0};
}

// Insert and Delete push entries with offset 0, so each start is recomputed here as the sum of the
// earlier sizes.
void ByteArray::rebuildOffsets() {
  int64_t total = 0;
  for (auto& entry : slices_) {
    entry.LogicalOffset = total;
    total += entry.Slice->Size();
  }
  size_ = total;
}

Error ByteArray::ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) const {
  *n = 0;
  if (off < 0) return Error::New("negative offset");
  if (off >= size_) return Error::EndOfFile();
  int64_t done = 0;
  int64_t pos = off;
  const int64_t want = static_cast<int64_t>(p.size());
  while (done < want && pos < size_) {
    auto [i, inner] = findSlice(pos);
    if (i < 0) break;
    const ByteSlice& slice = *slices_[i].Slice;
    // take is clipped to the current piece, so a read that spans pieces loops once per piece.
    int64_t take = std::min(slice.Size() - inner, want - done);
    int64_t m = 0;
    Error err = slice.ReadAt(p.subspan(static_cast<size_t>(done), static_cast<size_t>(take)), inner, &m);
    if (m > 0) {
      done += m;
      pos += m;
    }
    if (err && !err.IsEndOfFile()) {
      *n = done;
      return err;
    }
    // A piece that yields nothing means its file shrank: a short read, no error.
    if (m == 0) break;
  }
  *n = done;
  return Error();
}

void ByteArray::Append(SlicePtr slice) {
  int64_t length = slice->Size();
  // Empty pieces are skipped here, so Append never adds a zero-length entry.
  if (length <= 0) return;
  slices_.push_back(SliceEntry{size_, std::move(slice)});
  size_ += length;
}

void ByteArray::Insert(int64_t off, std::span<const uint8_t> data) {
  if (data.empty()) return;
  SlicePtr piece = NewMemorySlice(data);
  if (slices_.empty()) {
    Append(std::move(piece));
    return;
  }
  auto [i, inner] = findSlice(off);
  if (i < 0) {
    Append(std::move(piece));
    return;
  }
  std::vector<SliceEntry> next;
  next.reserve(slices_.size() + 2);
  next.insert(next.end(), slices_.begin(), slices_.begin() + i);
  const SlicePtr& target = slices_[i].Slice;
  // At a piece boundary the new piece goes before or after the target whole. Otherwise the target
  // is cut around it: a 10-byte piece with inner 4 becomes 4, new, 6.
  if (inner == 0) {
    next.push_back({0, std::move(piece)});
    next.push_back(slices_[i]);
  } else if (inner == target->Size()) {
    next.push_back(slices_[i]);
    next.push_back({0, std::move(piece)});
  } else {
    next.push_back({0, target->Sub(0, inner)});
    next.push_back({0, std::move(piece)});
    next.push_back({0, target->Sub(inner, target->Size() - inner)});
  }
  next.insert(next.end(), slices_.begin() + i + 1, slices_.end());
  slices_ = std::move(next);
  rebuildOffsets();
}

void ByteArray::Delete(int64_t off, int64_t length) {
  if (length <= 0 || slices_.empty()) return;
  // Cut the end at size without overflowing for huge lengths.
  int64_t end = (off > size_ - length) ? size_ : off + length;
  auto [si, sInner] = findSlice(off);
  auto [ei, eInner] = findSlice(end);
  if (si < 0 || ei < 0) return;
  std::vector<SliceEntry> next;
  next.reserve(slices_.size() + 1);
  next.insert(next.end(), slices_.begin(), slices_.begin() + si);
  // Keeps the part of the first touched piece that lies before off.
  if (sInner > 0) next.push_back({0, slices_[si].Slice->Sub(0, sInner)});
  const SlicePtr& last = slices_[ei].Slice;
  // Keeps the tail of the last touched piece from end onward. When end lands exactly at that
  // piece's end, nothing of it is kept.
  if (last->Size() > eInner) next.push_back({0, last->Sub(eInner, last->Size() - eInner)});
  next.insert(next.end(), slices_.begin() + ei + 1, slices_.end());
  slices_ = std::move(next);
  rebuildOffsets();
}

void ByteArray::Replace(int64_t off, int64_t length, std::span<const uint8_t> data) {
  // Delete leaves the bytes before off in place, so the insertion lands where the removed bytes
  // began.
  Delete(off, length);
  Insert(off, data);
}

}  // namespace tarvolen
