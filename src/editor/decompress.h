// Decompression probes: does the input begin a gzip, zlib, bzip2, XZ or ZIP
// stream, and how many bytes does it take and produce?
//
// A probe decodes the whole stream under an output limit and keeps nothing but
// the two counts: decoded bytes are counted and dropped as they come, never held
// whole and never written to disk. The input is read lazily through a
// ByteSource, so a probe that fails early reads a few kilobytes however long its
// input is.
//
// Validity rules shared with stream extraction:
//   - gzip, bzip2 and XZ streams (with any further members, streams or XZ
//     padding) must end exactly at the end of the input;
//   - a zlib stream may be followed by anything; its compressed size counts the
//     decoder's 4096-byte read-ahead, so it is rounded up to a multiple of 4096
//     and capped at the input's length;
//   - a ZIP archive ends at the last end-of-central-directory record of the
//     input (plus its comment); only its first entry, stored or deflated, is
//     decoded. An archive whose offsets count from a point before the input
//     (a self-extracting archive behind its program) is read with its offsets
//     moved back into the input when the first entry of its central directory
//     begins at the input's first byte;
//   - more than decompressionLimit decoded bytes is a failure, not a cut.

#ifndef TARVOLEN_EDITOR_DECOMPRESS_H_
#define TARVOLEN_EDITOR_DECOMPRESS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

namespace tarvolen {

// The most bytes read at a compressed candidate or an extraction offset.
inline constexpr int64_t compressedReadLimit = 52428800;  // 50 MiB
// The most decoded bytes a probe or an extraction accepts (inclusive).
inline constexpr int64_t decompressionLimit = 20971520;  // 20 MiB
// The gzip, zlib, bzip2 and XZ decoders read their input this many bytes at a
// time, from its first byte on.
inline constexpr int64_t streamReadAhead = 4096;
// CopyAll asks its reader for this many bytes at a time.
inline constexpr int64_t copyPiece = 32768;

// Random-access input of a fixed length.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int64_t Size() const = 0;
  // Reads up to p.size() bytes at off into p. Fewer bytes (possibly none) only
  // at the end of the input; *n is the count.
  virtual Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) = 0;
};

// Input held in the caller's memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  Error ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) override;

 private:
  std::span<const uint8_t> data_;
};

// A sequential reader. Read answers the end-of-file error, with no bytes, once
// everything has been delivered.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Error Read(std::span<uint8_t> p, int64_t* n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p or fails; *n is the count written.
  virtual Error Write(std::span<const uint8_t> p, int64_t* n) = 0;
};

// Reads a ByteSource from its start to its end.
class SourceReader final : public Reader {
 public:
  explicit SourceReader(ByteSource& source) : source_(source) {}
  Error Read(std::span<uint8_t> p, int64_t* n) override;

 private:
  ByteSource& source_;
  int64_t pos_ = 0;
};

// Counts every byte it delivers, also those that come with an error.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(Reader& r) : r_(r) {}
  Error Read(std::span<uint8_t> p, int64_t* n) override;
  int64_t n() const { return n_; }

 private:
  Reader& r_;
  int64_t n_ = 0;
};

// Refuses any write that would take its total past limit: the refused write
// writes nothing. A total of exactly limit is accepted.
class LimitWriter final : public Writer {
 public:
  LimitWriter(Writer& w, int64_t limit) : w_(w), limit_(limit) {}
  Error Write(std::span<const uint8_t> p, int64_t* n) override;
  int64_t written() const { return written_; }
  // True once a write has been refused for the limit.
  bool exceeded() const { return exceeded_; }

 private:
  Writer& w_;
  int64_t written_ = 0;
  int64_t limit_;
  bool exceeded_ = false;
};

// The error of a write past decompressionLimit: "decompression limit exceeded
// (potential zip bomb)".
Error LimitExceeded();

// Accepts and drops everything: the probes only count their output.
class DiscardWriter final : public Writer {
 public:
  Error Write(std::span<const uint8_t> p, int64_t* n) override {
    *n = static_cast<int64_t>(p.size());
    return Error();
  }
};

// Writes to a descriptor.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::span<const uint8_t> p, int64_t* n) override;

 private:
  int fd_;
};

// Told by a gzip, bzip2 or XZ decoder where each further member of its input
// begins: a gzip member or bzip2 stream that ends with more input after it, or
// an XZ stream (with the padding after it) followed by a valid stream header.
class MemberObserver {
 public:
  virtual ~MemberObserver() = default;
  // position: input bytes before the next member; produced: bytes decoded
  // from everything before it. Answering true stops the decoder there: it
  // reports the end of its data once the bytes decoded so far are read.
  virtual bool NextMember(int64_t position, int64_t produced) = 0;
};

// A decoder of one of the four stream kinds over a sequential reader, with a
// 4096-byte read-ahead. Start reads and checks what the format checks before any
// data (the gzip member header, the zlib header, the XZ stream header; nothing
// for bzip2). Read then yields decoded bytes and answers the end-of-file error
// once the input has ended where the format allows it.
//
// A member's decoding never depends on the members before it: a decoder begun
// with Continue where a member ends decides what follows exactly as the
// decoder that decoded that member does. Nor does a gzip member's data depend
// on its header once the header has passed its checks: a decoder begun with
// ContinueBody where a header ends decides what follows as the decoder that
// read that header does, but for where their output buffers fill (below).
//
// gzip, bzip2 and XZ decoders may be fed in parts: a reader error during
// Read (other than the end of file) leaves them where they stood, and a later
// Read goes on as if the input had come at once.
//
// A gzip decoder asks for more input before it lets the inflater go on, so a
// Read whose buffer fills just as the input is used up may leave decoded work
// behind (the rest of a match, codes in bits already read) that only a later
// Read with more input reaches: at the input's end that work is never done.
// Start reads with no room for output at all, up to the end of the read of
// streamReadAhead bytes that finishes the header. Where the buffers fill
// thus decides what a cut gzip stream answers.
class StreamDecoder : public Reader {
 public:
  virtual Error Start() = 0;
  // Instead of Start, for gzip, bzip2 and XZ: the input is what follows a
  // member (for XZ: a stream header where the padding after a stream ends),
  // and the decoder goes on as after that member.
  virtual Error Continue() = 0;
  // Instead of Start, for gzip: the input is what follows a member's header
  // (the member's compressed data, its trailer and what comes after it), and
  // the decoder goes on as after that header. Other kinds refuse.
  virtual Error ContinueBody();
  // Once a Read has answered its reader's error because the reader had no
  // more input for the moment, and Drain has done what the decoder held back:
  // what the decoder answers if its input ends there, none when it reports
  // the end of its data then (gzip, bzip2 and XZ; zlib decoders answer an
  // error saying that they cannot tell).
  virtual Error EndHere() const;
  // After such a Read: decodes into p what the input already taken gives,
  // reading nothing more, and answers the error met doing so. A gzip decoder
  // may hold such work (see above), and an XZ decoder is run on as at the
  // input's end, where liblzma may still give bytes; the others hold none.
  virtual Error Drain(std::span<uint8_t> p, int64_t* n);
  // About what the decoder holds in memory, in bytes.
  virtual int64_t MemoryHeld() const = 0;
  // Reports further members to observer (gzip, bzip2 and XZ only).
  void Observe(MemberObserver* observer) { observer_ = observer; }

 protected:
  MemberObserver* observer_ = nullptr;
};

// The decoder for a stream type string ("GZIP Compressed", "ZLIB Compressed",
// "BZIP2 Compressed", "XZ Compressed"); null for any other text.
std::unique_ptr<StreamDecoder> NewStreamDecoder(const std::string& type, Reader& in);

// The fewest input bytes for a compressed type string and the message when the
// input is shorter; false for a text that is none of the five types.
bool MinimumInput(const std::string& type, int64_t* minimum, std::string* message);

// Copies everything r yields into w in pieces of at most 32 KiB, until r
// reports the end of its data (no error) or an error of r or w (that error).
Error CopyAll(Reader& r, Writer& w);

// The error of a decoder whose input ends inside a stream of kind ("gzip",
// "bzip2", "xz" or "zlib"): "<kind>: unexpected end of data".
Error UnexpectedEnd(const char* kind);

// One decoding of in as the stream probes make it: the decoder of type over a
// CountingReader, begun with Start (or Continue), copied into a LimitWriter of
// limit that drops the bytes.
struct StreamRun {
  Error error;            // of the decoder, the reader or the limit
  int64_t produced = 0;   // decoded bytes the limit accepted
  int64_t taken = 0;      // input bytes the decoder read, read-ahead included
  bool exceeded = false;  // the error is the limit's
};
StreamRun RunStreamDecoder(ByteSource& in, const std::string& type, bool continuing, MemberObserver* observer,
                           int64_t limit);

// What the ZIP probes of one scan share (zip_memo.h).
class ZipScanMemo;

// The bounds of the ZIP archive that starts at the beginning of in: it ends
// with the last end-of-central-directory record that leaves room for its 22
// fixed bytes, and that record's comment. With a memo, in's byte 0 lies at
// document offset base and the search for the record is shared with the
// memo's other probes; the answer is the same.
struct ZipBounds {
  int64_t endRecord = 0;  // position of the record
  int64_t size = 0;       // the archive's size
};
Result<ZipBounds> FindZipBounds(ByteSource& in, ZipScanMemo* memo = nullptr, int64_t base = 0);

// Opens the archive made of the first bounds.size bytes of in. *entries gets
// the number of entries; when there is at least one, *first gets a reader of
// the first entry of the central directory, which must be stored or deflated.
// The reader checks the entry's CRC-32 and decoded size at its end. in must
// outlive the reader.
//
// The central directory must end at or before the end record. Where its
// stored offset puts it further on, the archive's offsets count from a point
// before in (data precedes the archive, as in a self-extracting program): they
// are moved back by the difference between the stored offset and the
// directory's position before the end record, provided that the directory's
// first entry then begins at in's first byte. Bytes before in are never read.
Error OpenZipFirstEntry(ByteSource& in, const ZipBounds& bounds, int64_t* entries, std::unique_ptr<Reader>* first);

struct ProbeResult {
  int64_t compressedSize = 0;
  int64_t decompressedSize = 0;
  Error error;  // on failure both sizes are 0
};

class StreamScanMemo;

// Probes data for the stream kind named by type. Any type text other than the
// five compressed type strings (compared exactly) answers "unsupported
// compression format: " and the text.
ProbeResult TryDecompressData(std::span<const uint8_t> data, const std::string& type);
// What the probes of one scan share; either may be null, and neither changes
// an answer.
struct ProbeMemos {
  ZipScanMemo* zip = nullptr;
  StreamScanMemo* streams = nullptr;
};

// The same over a lazily read input. With memos (one of each per signature
// scan), the probes share what they learn with the scan's other probes; offset
// is where in's first byte lies in the scanned document.
ProbeResult TryDecompressSource(ByteSource& in, const std::string& type, ProbeMemos memos = {}, int64_t offset = 0);

// An output file in the system temporary directory (TMPDIR, "/tmp" when unset
// or empty), created exclusively with mode 0600 and named from a pattern whose
// '*' is replaced by a random string.
//
// Where the file system allows it the file has no name until Keep gives it
// one, so that a process that dies while writing leaves nothing behind;
// elsewhere it is named at once and removed on destruction unless kept.
class TempOutputFile {
  struct Token {};

 public:
  enum class Naming { kWhenKept, kAtOnce };
  static Result<std::unique_ptr<TempOutputFile>> Create(const std::string& pattern,
                                                        Naming naming = Naming::kWhenKept);
  TempOutputFile(Token, UniqueFd fd, std::string dir, std::string pattern, std::string path)
      : fd_(std::move(fd)), dir_(std::move(dir)), pattern_(std::move(pattern)), path_(std::move(path)) {}
  ~TempOutputFile();
  TempOutputFile(const TempOutputFile&) = delete;
  TempOutputFile& operator=(const TempOutputFile&) = delete;

  // The file's path; empty while a file named when kept is not kept yet.
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Names the file if need be, closes it and keeps it. If the close fails, the
  // file is removed and the close's error answered: a file whose last writes
  // may be lost is never handed out as complete.
  Error Keep();

 private:
  Error link();

  UniqueFd fd_;
  std::string dir_;
  std::string pattern_;
  std::string path_;
  bool settled_ = false;  // kept, or already removed
};

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_DECOMPRESS_H_
