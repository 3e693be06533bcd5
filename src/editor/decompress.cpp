#include "editor/decompress.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "editor/stream_memo.h"
#include "editor/zip_memo.h"
#include "util/paths.h"

namespace tarvolen {

Error UnexpectedEnd(const char* kind) { return Error::New(std::string(kind) + ": unexpected end of data"); }

namespace {

// The decoders refill their input in pieces of this size; the zlib probe's
// compressed size is counted in these pieces.
constexpr size_t kReadAhead = static_cast<size_t>(streamReadAhead);
// Decoded bytes are copied in pieces of at most this size.
constexpr size_t kCopyPiece = static_cast<size_t>(copyPiece);
// An XZ header may ask for a dictionary of up to 4 GiB; a stream that needs more
// memory than this is refused instead of allocating it.
constexpr uint64_t kXzMemoryLimit = 256ull << 20;
// What an inflater holds: its window and its state.
constexpr int64_t kInflaterMemory = 40 << 10;
// What a bzip2 decoder may hold, at the largest block size.
constexpr int64_t kBzip2Memory = 4 << 20;

const char kLimitMessage[] = "decompression limit exceeded (potential zip bomb)";

struct StreamKind {
  const char* type;
  int64_t minimum;
  const char* tooShort;
};

constexpr std::array<StreamKind, 5> kKinds = {{
    {"GZIP Compressed", 18, "data too short for GZIP"},
    {"ZLIB Compressed", 6, "data too short for ZLIB"},
    {"BZIP2 Compressed", 10, "data too short for BZIP2"},
    {"XZ Compressed", 12, "data too short for XZ"},
    {"ZIP Archive", 22, "data too short for ZIP"},
}};

// The decoders' input: a read-ahead buffer refilled from the reader whenever it
// runs empty, each refill asking for up to kReadAhead bytes.
class ReadAhead {
 public:
  explicit ReadAhead(Reader& in) : in_(in) {}

  // Refills an empty buffer. *eof is set when the reader has nothing more.
  Error Refill(bool* eof) {
    *eof = false;
    int64_t n = 0;
    Error err = in_.Read(std::span<uint8_t>(buf_), &n);
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    received_ += n;
    if (err && !err.IsEndOfFile()) return err;
    if (n == 0) *eof = true;
    return Error();
  }

  // Makes input available unless the input has ended, which sets *eof.
  Error Ensure(bool* eof) {
    *eof = false;
    if (available() != 0) return Error();
    return Refill(eof);
  }

  // Makes input available; an input that ends here cuts the kind's stream
  // short.
  Error Need(const char* kind) {
    bool eof = false;
    if (Error err = Ensure(&eof)) return err;
    if (eof) return UnexpectedEnd(kind);
    return Error();
  }

  // Holds the first size bytes (a header checked before any decoding) at once.
  // Only the first refill is taken for them.
  Error NeedHeader(size_t size, const char* kind) {
    if (Error err = Need(kind)) return err;
    if (available() < size) return UnexpectedEnd(kind);
    return Error();
  }

  uint8_t* data() { return buf_.data() + pos_; }
  size_t available() const { return len_ - pos_; }
  void Consume(size_t n) { pos_ += n; }
  // Input bytes the decoder has taken.
  int64_t consumed() const { return received_ - static_cast<int64_t>(available()); }

 private:
  Reader& in_;
  std::array<uint8_t, kReadAhead> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  int64_t received_ = 0;
};

// A decoder over a read-ahead buffer. Read answers the bytes decoded together
// with any error that stopped the decoding, and the end-of-file error alone
// once the data has ended where the format allows it.
class BufferedDecoder : public StreamDecoder {
 public:
  explicit BufferedDecoder(Reader& in) : in_(in) {}

  Error Read(std::span<uint8_t> p, int64_t* n) final {
    *n = 0;
    if (finished_) return Error::EndOfFile();
    size_t produced = 0;
    Error err = decode(p, &produced);
    *n = static_cast<int64_t>(produced);
    produced_ += *n;
    if (err) return err;
    if (produced == 0 && finished_) return Error::EndOfFile();
    return Error();
  }

 protected:
  // Decodes into p until it is full, the data has ended (finished_ set) or an
  // error stops it; *produced counts the bytes decoded in every case.
  virtual Error decode(std::span<uint8_t> p, size_t* produced) = 0;

  // A further member begins at input position, with producedNow bytes decoded
  // by the current decode call. True when the observer stops the decoder
  // there, which then has finished.
  bool nextMember(int64_t position, size_t producedNow) {
    if (observer_ == nullptr) return false;
    if (!observer_->NextMember(position, produced_ + static_cast<int64_t>(producedNow))) return false;
    finished_ = true;
    return true;
  }

  ReadAhead in_;
  bool finished_ = false;
  int64_t produced_ = 0;  // by earlier decode calls
};

Error ZlibError(const char* kind, const z_stream& zs, int ret) {
  if (zs.msg) return Error::New(std::string(kind) + ": " + zs.msg);
  if (ret == Z_MEM_ERROR) return Error::New(std::string(kind) + ": out of memory");
  return Error::New(std::string(kind) + ": invalid data");
}

// gzip members one after another. After a member the input must end or go on
// with the next member; any other bytes, a truncated header included, fail.
class GzipDecoder final : public BufferedDecoder {
 public:
  explicit GzipDecoder(Reader& in) : BufferedDecoder(in) {}
  ~GzipDecoder() override {
    if (initialised_) inflateEnd(&zs_);
  }

  Error Start() override {
    if (Error err = init()) return err;
    inflateGetHeader(&zs_, &header_);
    // Run the decoder without room for output until it has read and checked
    // the first member's header.
    uint8_t none = 0;
    while (header_.done == 0 && !memberEnded_) {
      if (Error err = fill()) return err;
      zs_.next_out = &none;
      zs_.avail_out = 0;
      const uInt before = zs_.avail_in;
      int ret = inflate(&zs_, Z_NO_FLUSH);
      sync();
      if (ret == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return ZlibError("gzip", zs_, ret);
      } else if (zs_.avail_in == before && header_.done == 0) {
        // Header fields need no output room; a decoder that takes nothing
        // here will never finish the header.
        return Error::New("gzip: invalid header");
      }
    }
    return Error();
  }

  Error Continue() override {
    if (Error err = init()) return err;
    memberEnded_ = true;
    continuing_ = true;
    return Error();
  }

  Error ContinueBody() override {
    if (Error err = init()) return err;
    // A header with no optional field, read here, leaves the decoder where
    // any header that passed its checks leaves it: past the header, its
    // checksums begun afresh for the member's data.
    static constexpr uint8_t kPlainHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
    uint8_t none = 0;
    zs_.next_in = const_cast<uint8_t*>(kPlainHeader);
    zs_.avail_in = sizeof kPlainHeader;
    zs_.next_out = &none;
    zs_.avail_out = 0;
    const int ret = inflate(&zs_, Z_NO_FLUSH);
    if ((ret != Z_OK && ret != Z_BUF_ERROR) || zs_.avail_in != 0) return Error::New("gzip: cannot set up decoder");
    return Error();
  }

  Error EndHere() const override { return memberEnded_ ? Error() : UnexpectedEnd("gzip"); }

  int64_t MemoryHeld() const override { return kInflaterMemory + static_cast<int64_t>(sizeof(*this)); }

  Error Drain(std::span<uint8_t> p, int64_t* n) override {
    *n = 0;
    if (!initialised_ || memberEnded_ || finished_) return Error();
    zs_.next_in = in_.data();
    zs_.avail_in = static_cast<uInt>(in_.available());
    zs_.next_out = p.data();
    zs_.avail_out = static_cast<uInt>(p.size());
    const int ret = inflate(&zs_, Z_NO_FLUSH);
    sync();
    *n = static_cast<int64_t>(p.size() - zs_.avail_out);
    produced_ += *n;
    if (ret == Z_STREAM_END) {
      memberEnded_ = true;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return ZlibError("gzip", zs_, ret);
    }
    return Error();
  }

 private:
  Error decode(std::span<uint8_t> p, size_t* produced) override {
    zs_.next_out = p.data();
    zs_.avail_out = static_cast<uInt>(p.size());
    Error err;
    while (zs_.avail_out > 0) {
      if (memberEnded_) {
        bool eof = false;
        if ((err = in_.Ensure(&eof))) break;
        if (eof) {
          finished_ = true;
          break;
        }
        if (!continuing_ && nextMember(in_.consumed(), p.size() - zs_.avail_out)) break;
        continuing_ = false;
        inflateReset(&zs_);
        memberEnded_ = false;
      }
      if ((err = fill())) break;
      int ret = inflate(&zs_, Z_NO_FLUSH);
      sync();
      if (ret == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        err = ZlibError("gzip", zs_, ret);
        break;
      }
    }
    *produced = p.size() - zs_.avail_out;
    return err;
  }

  // Sets up inflate for gzip members, whichever way the decoding begins.
  Error init() {
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) return Error::New("gzip: cannot set up decoder");
    initialised_ = true;
    return Error();
  }

  // Makes input available to the decoder; the end of the input here is a
  // truncated member.
  Error fill() {
    if (Error err = in_.Need("gzip")) return err;
    zs_.next_in = in_.data();
    zs_.avail_in = static_cast<uInt>(in_.available());
    return Error();
  }
  // Drops from the read-ahead what the decoder has taken.
  void sync() { in_.Consume(in_.available() - zs_.avail_in); }

  z_stream zs_{};
  gz_header header_{};
  bool initialised_ = false;
  bool memberEnded_ = false;
  bool continuing_ = false;  // begun after a member that is not its own
};

// One zlib stream; whatever follows its checksum is never looked at.
class ZlibDecoder final : public BufferedDecoder {
 public:
  explicit ZlibDecoder(Reader& in) : BufferedDecoder(in) {}
  ~ZlibDecoder() override {
    if (initialised_) inflateEnd(&zs_);
  }

  Error Start() override {
    // The two header bytes; the minimum input length guarantees the first
    // refill holds them unless the input shrank.
    if (Error err = in_.NeedHeader(2, "zlib")) return err;
    const uint8_t cmf = in_.data()[0];
    const uint8_t flg = in_.data()[1];
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
      return Error::New("zlib: invalid header");
    }
    if (flg & 0x20) return Error::New("zlib: preset dictionary not supported");
    if (inflateInit(&zs_) != Z_OK) return Error::New("zlib: cannot set up decoder");
    initialised_ = true;
    return Error();
  }

  // A zlib stream is never followed by another.
  Error Continue() override { return Error::New("zlib: one stream only"); }

  int64_t MemoryHeld() const override { return kInflaterMemory + static_cast<int64_t>(sizeof(*this)); }

 private:
  Error decode(std::span<uint8_t> p, size_t* produced) override {
    zs_.next_out = p.data();
    zs_.avail_out = static_cast<uInt>(p.size());
    Error err;
    while (zs_.avail_out > 0) {
      if ((err = in_.Need("zlib"))) break;
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(in_.available());
      int ret = inflate(&zs_, Z_NO_FLUSH);
      in_.Consume(in_.available() - zs_.avail_in);
      if (ret == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      if (ret == Z_NEED_DICT) {
        err = Error::New("zlib: preset dictionary not supported");
        break;
      }
      if (ret != Z_OK && ret != Z_BUF_ERROR) {
        err = ZlibError("zlib", zs_, ret);
        break;
      }
    }
    *produced = p.size() - zs_.avail_out;
    return err;
  }

  z_stream zs_{};
  bool initialised_ = false;
};

Error Bzip2Error(int ret) {
  switch (ret) {
    case BZ_DATA_ERROR_MAGIC:
      return Error::New("bzip2: invalid stream header");
    case BZ_DATA_ERROR:
      return Error::New("bzip2: corrupt data");
    case BZ_MEM_ERROR:
      return Error::New("bzip2: out of memory");
    default:
      return Error::New("bzip2: decoder failure");
  }
}

// bzip2 streams one after another. After a stream's end marker the input must
// end or go on with the next stream.
class Bzip2Decoder final : public BufferedDecoder {
 public:
  explicit Bzip2Decoder(Reader& in) : BufferedDecoder(in) {}
  ~Bzip2Decoder() override { end(); }

  Error Start() override { return begin(); }

  Error Continue() override {
    streamEnded_ = true;
    continuing_ = true;
    return Error();
  }

  Error EndHere() const override { return streamEnded_ ? Error() : UnexpectedEnd("bzip2"); }

  int64_t MemoryHeld() const override { return kBzip2Memory + static_cast<int64_t>(sizeof(*this)); }

 private:
  Error decode(std::span<uint8_t> p, size_t* produced) override {
    bs_.next_out = reinterpret_cast<char*>(p.data());
    bs_.avail_out = static_cast<unsigned>(p.size());
    Error err;
    while (bs_.avail_out > 0) {
      if (streamEnded_) {
        bool eof = false;
        if ((err = in_.Ensure(&eof))) break;
        if (eof) {
          finished_ = true;
          break;
        }
        if (!continuing_ && nextMember(in_.consumed(), p.size() - bs_.avail_out)) break;
        continuing_ = false;
        end();
        if ((err = begin())) break;
      }
      bs_.next_in = reinterpret_cast<char*>(in_.data());
      bs_.avail_in = static_cast<unsigned>(in_.available());
      const unsigned outBefore = bs_.avail_out;
      const unsigned inBefore = bs_.avail_in;
      int ret = BZ2_bzDecompress(&bs_);
      in_.Consume(inBefore - bs_.avail_in);
      if (ret == BZ_STREAM_END) {
        streamEnded_ = true;
        continue;
      }
      if (ret != BZ_OK) {
        err = Bzip2Error(ret);
        break;
      }
      if (bs_.avail_out == outBefore && bs_.avail_in == inBefore) {
        // No progress: the decoder needs more input.
        if (in_.available() != 0) {
          err = Error::New("bzip2: decoder stalled");
          break;
        }
        if ((err = in_.Need("bzip2"))) break;
      }
    }
    *produced = p.size() - bs_.avail_out;
    return err;
  }

  Error begin() {
    // A new stream keeps the caller's output buffer.
    char* out = bs_.next_out;
    unsigned avail = bs_.avail_out;
    bs_ = bz_stream{};
    bs_.next_out = out;
    bs_.avail_out = avail;
    int ret = BZ2_bzDecompressInit(&bs_, 0, 0);
    if (ret != BZ_OK) return Bzip2Error(ret);
    initialised_ = true;
    streamEnded_ = false;
    return Error();
  }
  void end() {
    if (initialised_) BZ2_bzDecompressEnd(&bs_);
    initialised_ = false;
  }

  bz_stream bs_{};
  bool initialised_ = false;
  bool streamEnded_ = false;
  bool continuing_ = false;  // begun after a stream that is not its own
};

Error XzError(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEMLIMIT_ERROR:
      return Error::New("xz: stream needs more memory than allowed");
    case LZMA_MEM_ERROR:
      return Error::New("xz: out of memory");
    case LZMA_FORMAT_ERROR:
      return Error::New("xz: invalid stream header");
    case LZMA_OPTIONS_ERROR:
      return Error::New("xz: unsupported options");
    case LZMA_BUF_ERROR:
      return UnexpectedEnd("xz");
    default:
      return Error::New("xz: corrupt data");
  }
}

// XZ streams one after another, each optionally followed by stream padding
// (groups of four zero bytes); the input must end after a stream or padding.
//
// liblzma decodes each stream on its own; the padding after it and the start
// of the next stream are read here as liblzma's decoder of concatenated
// streams reads them. So the decoder knows where it stands when its input
// stops for the moment: in padding, where the input may end, or inside a
// stream, where the end is a cut. A decoder of one stream does the same with
// its input's end announced or not, and does it whatever comes after.
class XzDecoder final : public BufferedDecoder {
 public:
  explicit XzDecoder(Reader& in) : BufferedDecoder(in) {}
  ~XzDecoder() override {
    if (initialised_) lzma_end(&xs_);
  }

  Error Start() override {
    if (Error err = in_.NeedHeader(LZMA_STREAM_HEADER_SIZE, "xz")) return err;
    lzma_stream_flags flags;
    lzma_ret ret = lzma_stream_header_decode(&flags, in_.data());
    if (ret == LZMA_DATA_ERROR) return Error::New("xz: stream header checksum mismatch");
    if (ret != LZMA_OK) return XzError(ret);
    return begin();
  }

  Error Continue() override {
    laterStream_ = true;
    return begin();
  }

  int64_t MemoryHeld() const override {
    return static_cast<int64_t>(lzma_memusage(&xs_) + sizeof(*this));
  }

  Error EndHere() const override {
    if (!padding_) return UnexpectedEnd("xz");
    return paddingBytes_ % 4 == 0 ? Error() : XzError(LZMA_DATA_ERROR);
  }

  // A stream's decoder may hold decoded bytes it gives without more input;
  // it is run until it does nothing twice in a row, as at the input's end.
  Error Drain(std::span<uint8_t> p, int64_t* n) override {
    *n = 0;
    if (!initialised_ || padding_ || finished_) return Error();
    xs_.next_in = nullptr;
    xs_.avail_in = 0;
    xs_.next_out = p.data();
    xs_.avail_out = p.size();
    Error err;
    for (int idle = 0; xs_.avail_out > 0 && idle < 2;) {
      const size_t room = xs_.avail_out;
      const lzma_ret ret = lzma_code(&xs_, LZMA_RUN);
      idle = xs_.avail_out == room ? idle + 1 : 0;
      if (ret == LZMA_STREAM_END) {
        enterPadding();
        break;
      }
      if (ret == LZMA_BUF_ERROR) break;  // nothing more without input
      if (ret != LZMA_OK) {
        err = XzError(ret);
        break;
      }
    }
    *n = static_cast<int64_t>(p.size() - xs_.avail_out);
    produced_ += *n;
    return err;
  }

 private:
  Error decode(std::span<uint8_t> p, size_t* produced) override {
    xs_.next_out = p.data();
    xs_.avail_out = p.size();
    Error err;
    while (xs_.avail_out > 0) {
      if (!inputEnded_) {
        bool eof = false;
        if ((err = in_.Ensure(&eof))) break;
        inputEnded_ = eof;
      }
      if (padding_) {
        const uint8_t* data = in_.data();
        const size_t available = in_.available();
        size_t zeros = 0;
        while (zeros < available && data[zeros] == 0) ++zeros;
        in_.Consume(zeros);
        paddingBytes_ += static_cast<int64_t>(zeros);
        if (in_.available() == 0) {
          if (!inputEnded_) continue;
          // The input ends in padding, which comes in groups of four bytes.
          if (paddingBytes_ % 4 != 0) {
            err = XzError(LZMA_DATA_ERROR);
          } else {
            finished_ = true;
          }
          break;
        }
        // Another byte begins the next stream, after whole groups only.
        if (paddingBytes_ % 4 != 0) {
          in_.Consume(1);
          err = XzError(LZMA_DATA_ERROR);
          break;
        }
        padding_ = false;
        laterStream_ = true;
        if ((err = begin())) break;
      }
      xs_.next_in = in_.data();
      xs_.avail_in = in_.available();
      lzma_ret ret = lzma_code(&xs_, inputEnded_ ? LZMA_FINISH : LZMA_RUN);
      in_.Consume(in_.available() - xs_.avail_in);
      if (ret == LZMA_STREAM_END) {
        enterPadding();
        continue;
      }
      if (ret == LZMA_GET_CHECK) {
        // A stream header has just been read; from the second on, each
        // begins a further member.
        if (std::exchange(headerRead_, true) &&
            nextMember(in_.consumed() - LZMA_STREAM_HEADER_SIZE, p.size() - xs_.avail_out)) {
          break;
        }
        continue;
      }
      // A later stream's header that is none at all is corrupt data, not an
      // input of another format.
      if (ret == LZMA_FORMAT_ERROR && laterStream_) ret = LZMA_DATA_ERROR;
      if (ret != LZMA_OK) {
        err = XzError(ret);
        break;
      }
    }
    *produced = p.size() - xs_.avail_out;
    return err;
  }

  // A decoder of the stream that begins here, which reports its header as
  // it is read, so that the decoder tells where each further stream begins.
  Error begin() {
    lzma_ret ret = lzma_stream_decoder(&xs_, kXzMemoryLimit, LZMA_TELL_ANY_CHECK);
    if (ret != LZMA_OK) return XzError(ret);
    initialised_ = true;
    return Error();
  }

  void enterPadding() {
    padding_ = true;
    paddingBytes_ = 0;
  }

  lzma_stream xs_ = LZMA_STREAM_INIT;
  bool initialised_ = false;
  bool inputEnded_ = false;
  bool laterStream_ = false;  // the stream being read is not the input's first
  bool padding_ = false;      // a stream has ended: padding or the next stream follows
  int64_t paddingBytes_ = 0;
  bool headerRead_ = false;  // a stream header was read: each later one begins a member
};

// libzip reads the archive through this source: shift zero bytes standing for
// what precedes the input, then the first size - shift bytes of a ByteSource,
// read on demand.
struct ZipSourceState {
  ByteSource* in = nullptr;
  int64_t size = 0;
  int64_t shift = 0;
  int64_t pos = 0;
  zip_error_t error;
};

zip_int64_t ZipSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* st = static_cast<ZipSourceState*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      st->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      int64_t want = std::min<int64_t>(static_cast<int64_t>(std::min<zip_uint64_t>(len, INT64_MAX)),
                                       st->size - st->pos);
      if (want <= 0) return 0;
      auto* out = static_cast<uint8_t*>(data);
      const int64_t zeros = std::clamp<int64_t>(st->shift - st->pos, 0, want);
      std::memset(out, 0, static_cast<size_t>(zeros));
      int64_t n = 0;
      Error err = st->in->ReadAt(std::span<uint8_t>(out + zeros, static_cast<size_t>(want - zeros)),
                                 st->pos + zeros - st->shift, &n);
      if (err && !err.IsEndOfFile()) {
        zip_error_set(&st->error, ZIP_ER_READ, err.code() ? err.code() : EIO);
        return -1;
      }
      st->pos += zeros + n;
      return zeros + n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&st->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* zst = static_cast<zip_stat_t*>(data);
      zip_stat_init(zst);
      zst->size = static_cast<zip_uint64_t>(st->size);
      zst->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&st->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t pos = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(st->pos),
                                                       static_cast<zip_uint64_t>(st->size), data, len, &st->error);
      if (pos < 0) return -1;
      st->pos = pos;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return st->pos;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&st->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The opened archive and its first entry. Members are released in reverse
// order: the entry, then the archive, then the source state.
class ZipFirstEntry final : public Reader {
 public:
  ~ZipFirstEntry() override {
    if (file_) zip_fclose(file_);
    if (archive_) zip_discard(archive_);
    zip_error_fini(&state_.error);
  }

  Error Open(ByteSource& in, int64_t archiveSize, int64_t shift, int64_t* entries) {
    state_.in = &in;
    state_.size = shift + archiveSize;
    state_.shift = shift;
    zip_error_init(&state_.error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(ZipSourceCallback, &state_, &error);
    if (!source) {
      Error err = ZipError(&error);
      zip_error_fini(&error);
      return err;
    }
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive_) {
      zip_source_free(source);
      Error err = ZipError(&error);
      zip_error_fini(&error);
      return err;
    }
    zip_error_fini(&error);
    zip_int64_t count = zip_get_num_entries(archive_, 0);
    *entries = count < 0 ? 0 : count;
    if (*entries == 0) return Error();

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, 0, 0, &st) != 0) return ZipError(zip_get_error(archive_));
    // libzip decodes more methods than stored and deflated; only those two are
    // accepted.
    if ((st.valid & ZIP_STAT_COMP_METHOD) &&
        st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return Error::New("zip: unsupported compression method");
    }
    if (st.valid & ZIP_STAT_SIZE) {
      expectedSize_ = static_cast<int64_t>(st.size);
    }
    file_ = zip_fopen_index(archive_, 0, 0);
    if (!file_) return ZipError(zip_get_error(archive_));
    return Error();
  }

  Error Read(std::span<uint8_t> p, int64_t* n) override {
    *n = 0;
    zip_int64_t r = zip_fread(file_, p.data(), p.size());
    if (r < 0) return ZipError(zip_file_get_error(file_));
    if (r == 0) {
      // libzip checks the CRC-32 at the end; the decoded size is checked here.
      if (expectedSize_ >= 0 && produced_ != expectedSize_) return Error::New("zip: entry size mismatch");
      return Error::EndOfFile();
    }
    produced_ += r;
    *n = r;
    return Error();
  }

 private:
  ZipSourceState state_;
  zip_t* archive_ = nullptr;
  zip_file_t* file_ = nullptr;
  int64_t expectedSize_ = -1;
  int64_t produced_ = 0;
};

ProbeResult Fail(Error err) { return ProbeResult{0, 0, std::move(err)}; }

// None when the central directory starting at position directory of in holds,
// first, an entry whose local header offset is shift: with the archive's
// offsets moved back by shift, that entry begins at in's first byte.
Error FirstEntryAtStart(ByteSource& in, int64_t directory, int64_t shift) {
  const Error outside = Error::New("zip: central directory outside the archive");
  if (directory < 0) return outside;
  uint8_t header[46];
  int64_t n = 0;
  Error err = in.ReadAt(header, directory, &n);
  if (err && !err.IsEndOfFile()) return err;
  if (n != 46 || LittleEndian32(header) != 0x02014b50 || LittleEndian32(header + 42) != shift) return outside;
  return Error();
}

ProbeResult ProbeZip(ByteSource& in, ZipScanMemo* memo, int64_t base) {
  Result<ZipBounds> bounds = FindZipBounds(in, memo, base);
  if (!bounds.ok()) return Fail(bounds.error());
  if (memo != nullptr) {
    // Most ZIP candidates are local headers in front of an archive, or in no
    // archive at all, which libzip refuses for what their tail's end records
    // say; those records are read once for all candidates that share them.
    const ZipOpening opening = memo->PredictOpening(in, base, bounds.value());
    if (opening.kind == ZipOpening::Kind::kRefused) return Fail(opening.error);
    if (opening.kind == ZipOpening::Kind::kEmpty) return ProbeResult{bounds->size, 0, Error()};
  }
  int64_t entries = 0;
  std::unique_ptr<Reader> entry;
  if (Error err = OpenZipFirstEntry(in, bounds.value(), &entries, &entry)) return Fail(err);
  if (entries == 0) return ProbeResult{bounds->size, 0, Error()};
  DiscardWriter sink;
  LimitWriter limited(sink, decompressionLimit);
  if (Error err = CopyAll(*entry, limited)) return Fail(err);
  return ProbeResult{bounds->size, limited.written(), Error()};
}

ProbeResult ProbeStream(ByteSource& in, const std::string& type) {
  StreamRun run = RunStreamDecoder(in, type, false, nullptr, decompressionLimit);
  if (run.error) return Fail(run.error);
  return ProbeResult{std::min(run.taken, in.Size()), run.produced, Error()};
}

}  // namespace

Error StreamDecoder::ContinueBody() { return Error::New("only a gzip member has a body to continue"); }

Error StreamDecoder::EndHere() const { return Error::New("this decoder cannot tell what the input's end gives"); }

Error StreamDecoder::Drain(std::span<uint8_t>, int64_t* n) {
  *n = 0;
  return Error();
}

Error MemorySource::ReadAt(std::span<uint8_t> p, int64_t off, int64_t* n) {
  *n = 0;
  if (off < 0 || off >= Size()) return Error::EndOfFile();
  size_t count = std::min(p.size(), data_.size() - static_cast<size_t>(off));
  std::memcpy(p.data(), data_.data() + off, count);
  *n = static_cast<int64_t>(count);
  return Error();
}

Error SourceReader::Read(std::span<uint8_t> p, int64_t* n) {
  *n = 0;
  if (pos_ >= source_.Size()) return Error::EndOfFile();
  int64_t want = std::min<int64_t>(static_cast<int64_t>(p.size()), source_.Size() - pos_);
  Error err = source_.ReadAt(p.first(static_cast<size_t>(want)), pos_, n);
  pos_ += *n;
  if (err && !err.IsEndOfFile()) return err;
  // A source that yields nothing before its announced end has shrunk: its
  // input ends here.
  if (*n == 0) return Error::EndOfFile();
  return Error();
}

Error CountingReader::Read(std::span<uint8_t> p, int64_t* n) {
  Error err = r_.Read(p, n);
  n_ += *n;
  return err;
}

Error LimitExceeded() { return Error::New(kLimitMessage); }

Error LimitWriter::Write(std::span<const uint8_t> p, int64_t* n) {
  *n = 0;
  if (written_ + static_cast<int64_t>(p.size()) > limit_) {
    exceeded_ = true;
    return LimitExceeded();
  }
  Error err = w_.Write(p, n);
  if (err) return err;
  written_ += *n;
  return Error();
}

Error FdWriter::Write(std::span<const uint8_t> p, int64_t* n) {
  *n = 0;
  if (Error err = WriteFull(fd_, p)) return err;
  *n = static_cast<int64_t>(p.size());
  return Error();
}

std::unique_ptr<StreamDecoder> NewStreamDecoder(const std::string& type, Reader& in) {
  if (type == "GZIP Compressed") return std::make_unique<GzipDecoder>(in);
  if (type == "ZLIB Compressed") return std::make_unique<ZlibDecoder>(in);
  if (type == "BZIP2 Compressed") return std::make_unique<Bzip2Decoder>(in);
  if (type == "XZ Compressed") return std::make_unique<XzDecoder>(in);
  return nullptr;
}

bool MinimumInput(const std::string& type, int64_t* minimum, std::string* message) {
  for (const StreamKind& kind : kKinds) {
    if (type == kind.type) {
      *minimum = kind.minimum;
      *message = kind.tooShort;
      return true;
    }
  }
  return false;
}

Error CopyAll(Reader& r, Writer& w) {
  // Not zeroed: a probe that fails at once should not pay for clearing it.
  auto piece = std::make_unique_for_overwrite<uint8_t[]>(kCopyPiece);
  for (;;) {
    int64_t n = 0;
    Error readErr = r.Read(std::span<uint8_t>(piece.get(), kCopyPiece), &n);
    if (n > 0) {
      int64_t written = 0;
      if (Error err = w.Write(std::span<const uint8_t>(piece.get(), static_cast<size_t>(n)), &written)) return err;
    }
    if (readErr) return readErr.IsEndOfFile() ? Error() : readErr;
  }
}

StreamRun RunStreamDecoder(ByteSource& in, const std::string& type, bool continuing, MemberObserver* observer,
                           int64_t limit) {
  SourceReader source(in);
  CountingReader counting(source);
  std::unique_ptr<StreamDecoder> decoder = NewStreamDecoder(type, counting);
  decoder->Observe(observer);
  StreamRun run;
  run.error = continuing ? decoder->Continue() : decoder->Start();
  if (!run.error) {
    DiscardWriter sink;
    LimitWriter limited(sink, limit);
    run.error = CopyAll(*decoder, limited);
    run.produced = limited.written();
    run.exceeded = limited.exceeded();
  }
  run.taken = counting.n();
  return run;
}

Result<ZipBounds> FindZipBounds(ByteSource& in, ZipScanMemo* memo, int64_t base) {
  const int64_t length = in.Size();
  if (length < 22) return Error::New("data too short for ZIP");
  int64_t found = -1;
  if (memo != nullptr) {
    Result<int64_t> at = memo->LastEndRecord(in, base, base, base + length - 22);
    if (!at.ok()) return at.error();
    if (at.value() >= 0) found = at.value() - base;
  } else {
    std::vector<uint8_t> buf;
    Result<int64_t> at = LastEndSignature(in, 0, length - 22, buf);
    if (!at.ok()) return at.error();
    found = at.value();
  }
  if (found < 0) return Error::New("ZIP EOCD signature not found");
  uint8_t comment[2];
  int64_t n = 0;
  Error err = in.ReadAt(std::span<uint8_t>(comment), found + 20, &n);
  if (err && !err.IsEndOfFile()) return err;
  if (n != 2) return Error::New("ZIP EOCD signature not found");
  const int64_t size = found + 22 + (comment[0] | (comment[1] << 8));
  if (size > length) return Error::New("invalid ZIP archive size");
  return ZipBounds{found, size};
}

Error OpenZipFirstEntry(ByteSource& in, const ZipBounds& bounds, int64_t* entries, std::unique_ptr<Reader>* first) {
  // The central directory must lie before the end record that bounds the
  // archive. Checked here, a candidate inside an archive (a later local
  // header) fails at once. libzip may still settle on another end record in
  // the archive's tail (a nested archive's, say) when the bounding one leads
  // to no directory. ZIP64 archives keep their true values elsewhere.
  Result<EndRecord> end = ReadEndRecord(in, bounds.endRecord);
  if (!end.ok()) return end.error();
  int64_t shift = 0;
  if (end->Plain() && !end->DirectoryEndsBy(bounds.endRecord)) {
    // Offsets counted from before the input, as in a self-extracting archive:
    // the directory ends at the end record, so the offsets are moved back by
    // shift. Only an archive whose first entry then begins at the input's
    // first byte is taken; a local header further inside it stays refused.
    shift = int64_t{end->directoryOffset} + end->directorySize - bounds.endRecord;
    if (Error placed = FirstEntryAtStart(in, bounds.endRecord - end->directorySize, shift)) return placed;
  }
  auto entry = std::make_unique<ZipFirstEntry>();
  if (Error openErr = entry->Open(in, bounds.size, shift, entries)) return openErr;
  if (*entries > 0) *first = std::move(entry);
  return Error();
}

ProbeResult TryDecompressSource(ByteSource& in, const std::string& type, ProbeMemos memos, int64_t offset) {
  int64_t minimum = 0;
  std::string tooShort;
  if (!MinimumInput(type, &minimum, &tooShort)) {
    return Fail(Error::New("unsupported compression format: " + type));
  }
  if (in.Size() < minimum) return Fail(Error::New(tooShort));
  if (type == "ZIP Archive") return ProbeZip(in, memos.zip, offset);
  if (memos.streams != nullptr && StreamScanMemo::Chains(type)) return memos.streams->Probe(in, type, offset);
  return ProbeStream(in, type);
}

ProbeResult TryDecompressData(std::span<const uint8_t> data, const std::string& type) {
  MemorySource source(data);
  return TryDecompressSource(source, type);
}

Result<std::unique_ptr<TempOutputFile>> TempOutputFile::Create(const std::string& pattern, Naming naming) {
  std::string dir = TempDirectory();
  if (naming == Naming::kWhenKept) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<TempOutputFile>(Token{}, UniqueFd(fd), std::move(dir), pattern, "");
    // File systems without unnamed files fall back to a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Error::FromErrno(errno);
  }
  std::string path;
  auto fd = CreateUniqueFile(dir, pattern, O_RDWR, 0600, &path);
  if (!fd.ok()) return fd.error();
  return std::make_unique<TempOutputFile>(Token{}, std::move(fd.value()), std::move(dir), pattern, std::move(path));
}

TempOutputFile::~TempOutputFile() {
  if (settled_) return;
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Gives an unnamed file its name; linking never replaces an existing file.
Error TempOutputFile::link() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = JoinPath(dir_, RandomFileName(pattern_));
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      path_ = std::move(path);
      return Error();
    }
    if (errno != EEXIST) return Error::FromErrno(errno);
  }
  return Error::FromErrno(EEXIST);
}

Error TempOutputFile::Keep() {
  if (path_.empty()) {
    if (Error err = link()) return err;  // the destructor drops the unnamed file
  }
  settled_ = true;
  if (Error err = fd_.Close()) {
    ::unlink(path_.c_str());
    return err;
  }
  return Error();
}

}  // namespace tarvolen
