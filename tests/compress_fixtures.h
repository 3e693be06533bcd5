// Compressed fixtures made in code: gzip members, zlib, bzip2 and XZ streams
// and small ZIP archives built byte by byte; documents held in memory; and a
// TMPDIR override with a directory listing for the temporary-file checks.

#ifndef TARVOLEN_TESTS_COMPRESS_FIXTURES_H_
#define TARVOLEN_TESTS_COMPRESS_FIXTURES_H_

#include <bzlib.h>
#include <dirent.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "editor/document.h"
#include "test_util.h"

namespace tarvolen::testing {

using ByteVec = std::vector<uint8_t>;

inline int64_t Size(const ByteVec& v) { return static_cast<int64_t>(v.size()); }

// The parts one after another.
inline ByteVec Concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// unit, times times over.
inline ByteVec Repeat(const ByteVec& unit, size_t times) {
  ByteVec out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Bytes that do not compress (and hold no signature of interest by chance
// only rarely; tests that care pick their own bytes).
inline ByteVec Noise(size_t n, uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  ByteVec out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// n bytes of a printable pattern with no signature in it.
inline ByteVec Filler(size_t n, uint8_t byte = '.') { return ByteVec(n, byte); }

inline ByteVec Deflate(const ByteVec& data, int windowBits, int level = 6) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  ByteVec out(deflateBound(&zs, data.size()) + 64);
  zs.next_in = const_cast<uint8_t*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline ByteVec GzipMember(const ByteVec& data, int level = 6) { return Deflate(data, 15 + 16, level); }

// The optional fields of a gzip member header, written in the format's order.
struct GzipHeaderSpec {
  uint8_t flags = 0;  // FTEXT and reserved bits; the field flags follow the fields
  std::optional<ByteVec> extra = std::nullopt;
  std::optional<std::string> name = std::nullopt;     // written with its zero byte
  std::optional<std::string> comment = std::nullopt;  // written with its zero byte
  bool checksum = false;               // FHCRC: a CRC-32 of the header's bytes before it
  bool wrongChecksum = false;
};

inline ByteVec GzipHeader(const GzipHeaderSpec& h) {
  uint8_t flags = h.flags;
  if (h.extra) flags |= 0x04;
  if (h.name) flags |= 0x08;
  if (h.comment) flags |= 0x10;
  if (h.checksum) flags |= 0x02;
  ByteVec out = {0x1F, 0x8B, 0x08, flags, 1, 2, 3, 4, 0, 3};
  if (h.extra) {
    out.push_back(static_cast<uint8_t>(h.extra->size()));
    out.push_back(static_cast<uint8_t>(h.extra->size() >> 8));
    out.insert(out.end(), h.extra->begin(), h.extra->end());
  }
  for (const auto& field : {h.name, h.comment}) {
    if (!field) continue;
    out.insert(out.end(), field->begin(), field->end());
    out.push_back(0);
  }
  if (h.checksum) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, out.data(), static_cast<uInt>(out.size())));
    if (h.wrongChecksum) crc = ~crc;
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
  }
  return out;
}

// What follows a gzip member's header: the deflate data of data and the
// trailer.
inline ByteVec GzipBody(const ByteVec& data, int level = 6) {
  const ByteVec member = GzipMember(data, level);
  return ByteVec(member.begin() + 10, member.end());
}
inline ByteVec ZlibStream(const ByteVec& data, int level = 6) { return Deflate(data, 15, level); }
inline ByteVec RawDeflate(const ByteVec& data) { return Deflate(data, -15); }

inline ByteVec Bzip2Stream(const ByteVec& data) {
  unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 1024);
  ByteVec out(len);
  char none = 0;  // the encoder refuses a null source even for no bytes
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                               data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                               static_cast<unsigned int>(data.size()), 1, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2");
  }
  out.resize(len);
  return out;
}

inline ByteVec XzStream(const ByteVec& data) {
  ByteVec out(lzma_stream_buffer_bound(data.size()));
  size_t pos = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(), &pos,
                              out.size()) != LZMA_OK) {
    throw std::runtime_error("xz");
  }
  out.resize(pos);
  return out;
}

// n gzip members A of one stored block each, back to back; inside the data
// of each but the last begins a member B of one stored block, which holds
// the end of that A and the start of the next, ends inside the next A's data
// and is followed there by a byte that is no member. So a chain of one B
// lies between each A candidate and the end of its member.
inline ByteVec OverlappingMembers(size_t n) {
  const ByteVec header = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
  const auto stored = [](size_t length) {
    const auto l = static_cast<uint16_t>(length);
    return ByteVec{0x01, static_cast<uint8_t>(l), static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(~l),
                   static_cast<uint8_t>(~l >> 8)};
  };
  const auto trailer = [](const ByteVec& data) {
    ByteVec t;
    const auto crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    for (int k = 0; k < 4; ++k) t.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    for (int k = 0; k < 4; ++k) t.push_back(static_cast<uint8_t>(data.size() >> (8 * k)));
    return t;
  };
  const ByteVec bHead(4, 'k'), bTail(3, 'q');
  // B's data: its head, A's trailer, the next A's header and block, its tail.
  const size_t bLength = bHead.size() + 8 + header.size() + 5 + bTail.size();
  ByteVec out;
  ByteVec previousB;  // the data of the B begun in the previous A
  for (size_t i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    ByteVec data;
    if (i > 0) data = Concat({bTail, trailer(previousB)});
    data.push_back('x');
    if (!last) data = Concat({data, header, stored(bLength), bHead});
    if (i == 0) out = Concat({header, stored(data.size())});
    const ByteVec aTrailer = trailer(data);
    out = Concat({out, data, aTrailer});
    if (!last) {
      const size_t nextLength = bTail.size() + 8 + 1 + (i + 2 == n ? 0 : header.size() + 5 + bHead.size());
      const ByteVec next = Concat({header, stored(nextLength)});
      out = Concat({out, next});
      previousB = Concat({bHead, aTrailer, next, bTail});
    }
  }
  return out;
}

// An XZ stream with no check whose blocks are LZMA2 with a dictionary of
// dictionary bytes: its header, the blocks addBlocks appends to out through
// the block options it is given (recording each in the index), the index
// and the footer.
inline ByteVec XzStreamAround(uint32_t dictionary,
                              const std::function<void(lzma_block& block, ByteVec& out, lzma_index* index)>& addBlocks) {
  lzma_stream_flags flags{};
  flags.check = LZMA_CHECK_NONE;
  ByteVec out(LZMA_STREAM_HEADER_SIZE);
  if (lzma_stream_header_encode(&flags, out.data()) != LZMA_OK) throw std::runtime_error("xz header");
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 0);
  options.dict_size = dictionary;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block block{};
  block.check = LZMA_CHECK_NONE;
  block.filters = filters;
  lzma_index* index = lzma_index_init(nullptr);
  addBlocks(block, out, index);
  size_t pos = out.size();
  out.resize(pos + lzma_index_size(index) + LZMA_STREAM_HEADER_SIZE);
  if (lzma_index_buffer_encode(index, out.data(), &pos, out.size()) != LZMA_OK) throw std::runtime_error("xz index");
  flags.backward_size = lzma_index_size(index);
  lzma_index_end(index, nullptr);
  if (lzma_stream_footer_encode(&flags, out.data() + pos) != LZMA_OK) throw std::runtime_error("xz footer");
  return out;
}

// An XZ stream of one block that stores data uncompressed, its header
// asking for a dictionary of dictionary bytes: the decoder allocates it
// whatever the data.
inline ByteVec XzStoredStream(const ByteVec& data, uint32_t dictionary) {
  return XzStreamAround(dictionary, [&data](lzma_block& block, ByteVec& out, lzma_index* index) {
    block.compressed_size = LZMA_VLI_UNKNOWN;
    block.uncompressed_size = LZMA_VLI_UNKNOWN;
    if (lzma_block_header_size(&block) != LZMA_OK) throw std::runtime_error("xz block header");
    ByteVec header(block.header_size);
    if (lzma_block_header_encode(&block, header.data()) != LZMA_OK) throw std::runtime_error("xz block header");
    // LZMA2 chunks stored as they are, the first resetting the dictionary.
    ByteVec chunks;
    for (size_t at = 0; at < data.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, data.size() - at);
      chunks.insert(chunks.end(), {static_cast<uint8_t>(at == 0 ? 0x01 : 0x02), static_cast<uint8_t>((n - 1) >> 8),
                                   static_cast<uint8_t>(n - 1)});
      chunks.insert(chunks.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    chunks.push_back(0x00);
    const lzma_vli unpadded = header.size() + chunks.size();
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), chunks.begin(), chunks.end());
    out.resize((out.size() + 3) / 4 * 4, 0);
    if (lzma_index_append(index, nullptr, unpadded, data.size()) != LZMA_OK) throw std::runtime_error("xz index");
  });
}

// An XZ stream of count blocks that each decode to nothing: long, and never
// past the decompressed limit.
inline ByteVec XzEmptyBlocks(size_t count) {
  return XzStreamAround(LZMA_DICT_SIZE_MIN, [count](lzma_block& block, ByteVec& out, lzma_index* index) {
    ByteVec one(64);
    size_t size = 0;
    if (lzma_block_buffer_encode(&block, nullptr, nullptr, 0, one.data(), &size, one.size()) != LZMA_OK) {
      throw std::runtime_error("xz block");
    }
    one.resize(size);
    for (size_t i = 0; i < count; ++i) {
      out.insert(out.end(), one.begin(), one.end());
      if (lzma_index_append(index, nullptr, lzma_block_unpadded_size(&block), 0) != LZMA_OK) {
        throw std::runtime_error("xz index");
      }
    }
  });
}

inline void PutLE(ByteVec& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct ZipEntrySpec {
  std::string name;
  ByteVec data;
  uint16_t method = 0;  // 0 stored, 8 deflated; any other value is written as is over stored bytes
  uint32_t crcXor = 0;  // flips bits of the recorded CRC-32
};

// The fields a local header and a central directory header share: version
// needed, flags, method, time, date, CRC-32, both sizes, name and extra-field
// lengths.
inline void PutEntryFields(ByteVec& out, const ZipEntrySpec& e, uint32_t crc, size_t bodySize) {
  PutLE(out, 20, 2);
  PutLE(out, 0, 2);
  PutLE(out, e.method, 2);
  PutLE(out, 0, 2);
  PutLE(out, 0x21, 2);
  PutLE(out, crc, 4);
  PutLE(out, bodySize, 4);
  PutLE(out, e.data.size(), 4);
  PutLE(out, e.name.size(), 2);
  PutLE(out, 0, 2);
}

// The fields of a ZIP end-of-central-directory record.
struct ZipEndFields {
  uint16_t disk = 0;
  uint16_t directoryDisk = 0;
  uint16_t diskEntries = 0;
  uint16_t entries = 0;
  uint32_t directorySize = 0;
  uint32_t directoryOffset = 0;
  uint16_t commentLength = 0;
};

// An end record of the fields, without its comment.
inline ByteVec ZipEnd(const ZipEndFields& f) {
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

// A ZIP64 end-record locator that says the ZIP64 end record lies at offset.
inline ByteVec Zip64Locator(uint64_t offset, uint32_t disks = 1) {
  ByteVec out;
  PutLE(out, 0x07064b50, 4);
  PutLE(out, 0, 4);  // the disk of the ZIP64 end record
  PutLE(out, offset, 8);
  PutLE(out, disks, 4);
  return out;
}

// A ZIP archive of the entries, in order, with an end record carrying comment.
// Its offsets count from offsetBias bytes before its first byte, as in an
// archive placed behind offsetBias bytes of a program by `zip -A`.
inline ByteVec BuildZip(const std::vector<ZipEntrySpec>& entries, const std::string& comment = "",
                        uint32_t offsetBias = 0) {
  ByteVec out;
  ByteVec central;
  for (const auto& e : entries) {
    const ByteVec body = e.method == 8 ? RawDeflate(e.data) : e.data;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size()))) ^ e.crcXor;
    const uint32_t localOffset = offsetBias + static_cast<uint32_t>(out.size());
    PutLE(out, 0x04034b50, 4);
    PutEntryFields(out, e, crc, body.size());
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), body.begin(), body.end());

    PutLE(central, 0x02014b50, 4);
    PutLE(central, 20, 2);  // made by
    PutEntryFields(central, e, crc, body.size());
    PutLE(central, 0, 2);  // comment length
    PutLE(central, 0, 2);  // disk number
    PutLE(central, 0, 2);  // internal attributes
    PutLE(central, 0, 4);  // external attributes
    PutLE(central, localOffset, 4);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  const uint32_t centralOffset = offsetBias + static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  const auto count = static_cast<uint16_t>(entries.size());
  out = Concat({out, ZipEnd({.diskEntries = count,
                             .entries = count,
                             .directorySize = static_cast<uint32_t>(central.size()),
                             .directoryOffset = centralOffset,
                             .commentLength = static_cast<uint16_t>(comment.size())})});
  out.insert(out.end(), comment.begin(), comment.end());
  return out;
}

// Sets TMPDIR for the scope of a test and restores it afterwards.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace tarvolen::testing

#endif  // TARVOLEN_TESTS_COMPRESS_FIXTURES_H_
