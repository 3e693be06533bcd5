#include "editor/zip_memo.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

namespace tarvolen {

namespace {

constexpr uint8_t kEndSignature[4] = {0x50, 0x4B, 0x05, 0x06};
constexpr uint32_t kLocatorSignature = 0x07064b50;    // ZIP64 end-record locator
constexpr uint32_t kDirectorySignature = 0x02014b50;  // central directory entry
constexpr int64_t kEndRecordSize = 22;

// libzip reads the last kTailRead bytes of an input at least that long and
// tries the records that begin kLocatorRoom bytes or more into them (room for
// a ZIP64 locator in front of a record); a shorter input it reads and tries
// whole. A record with a locator in front of it, when that lies in what
// libzip read, is read as a ZIP64 one.
constexpr int64_t kTailRead = 65578;
constexpr int64_t kLocatorRoom = 20;

// The four bytes at position at of in, or nothing when they cannot all be read.
bool ReadSignature(ByteSource& in, int64_t at, uint32_t* value) {
  uint8_t b[4];
  int64_t n = 0;
  Error err = in.ReadAt(b, at, &n);
  if ((err && !err.IsEndOfFile()) || n != 4) return false;
  *value = LittleEndian32(b);
  return true;
}

// End-record signatures are searched for in windows of this many bytes.
constexpr int64_t kSearchWindow = 65536;

// The last end-record signature that begins in the len bytes at data, which
// are followed by three more; null for none. Signatures are rare and their
// first byte is found many bytes at a time.
const uint8_t* LastSignatureIn(const uint8_t* data, int64_t len) {
  while (len > 0) {
    const auto* hit = static_cast<const uint8_t*>(::memrchr(data, kEndSignature[0], static_cast<size_t>(len)));
    if (hit == nullptr) return nullptr;
    len = hit - data;
    if (std::memcmp(hit, kEndSignature, 4) == 0) return hit;
  }
  return nullptr;
}

}  // namespace

Error ZipError(zip_error_t* error) { return Error::New(std::string("zip: ") + zip_error_strerror(error)); }

Result<EndRecord> ReadEndRecord(ByteSource& in, int64_t at) {
  uint8_t end[kEndRecordSize];
  int64_t n = 0;
  Error err = in.ReadAt(end, at, &n);
  if (err && !err.IsEndOfFile()) return err;
  if (n != kEndRecordSize) return Error::New("zip: truncated end record");
  const auto le16 = [&](int i) { return uint32_t{end[i]} | (uint32_t{end[i + 1]} << 8); };
  return EndRecord{le16(4),         le16(6), le16(8), le16(10), LittleEndian32(end + 12), LittleEndian32(end + 16),
                   le16(20)};
}

// Searched backwards in windows that buf is made to hold; each window also
// holds the three bytes after its last position.
Result<int64_t> LastEndSignature(ByteSource& in, int64_t lo, int64_t hi, std::vector<uint8_t>& buf) {
  buf.resize(kSearchWindow + 3);
  for (int64_t top = hi; top >= lo;) {
    const int64_t bottom = std::max(lo, top - kSearchWindow + 1);
    int64_t n = 0;
    Error err = in.ReadAt(std::span<uint8_t>(buf).first(static_cast<size_t>(top - bottom + 4)), bottom, &n);
    if (err && !err.IsEndOfFile()) return err;
    const uint8_t* hit = LastSignatureIn(buf.data(), std::min(top, bottom + n - 4) - bottom + 1);
    if (hit != nullptr) return bottom + (hit - buf.data());
    top = bottom - 1;
  }
  return -1;
}

Result<int64_t> ZipScanMemo::LastEndRecord(ByteSource& in, int64_t base, int64_t lo, int64_t hi) {
  // Walks down from hi: through searched stretches by lookup, through the gaps
  // between them by reading, until a signature turns up or lo is passed.
  for (int64_t top = hi; top >= lo;) {
    int64_t gapLo = lo;
    auto next = searched_.upper_bound(top);
    if (next != searched_.begin()) {
      auto at = std::prev(next);
      if (at->second >= top) {
        auto sig = found_.upper_bound(top);
        if (sig != found_.begin() && *std::prev(sig) >= std::max(lo, at->first)) return *std::prev(sig);
        top = at->first - 1;
        continue;
      }
      gapLo = std::max(lo, at->second + 1);
    }
    // One window below top is read whole and every signature in it kept, so
    // that a tail of many records is read once, not once a record.
    const int64_t bottom = std::max(gapLo, top - kSearchWindow + 1);
    buf_.resize(kSearchWindow + 3);
    int64_t n = 0;
    Error err = in.ReadAt(std::span<uint8_t>(buf_).first(static_cast<size_t>(top - bottom + 4)), bottom - base, &n);
    if (err && !err.IsEndOfFile()) return err;
    auto hint = found_.end();
    for (int64_t len = std::min(top, bottom + n - 4) - bottom + 1;;) {
      const uint8_t* hit = LastSignatureIn(buf_.data(), len);
      if (hit == nullptr) break;
      len = hit - buf_.data();
      hint = found_.insert(hint, bottom + len);
    }
    markSearched(bottom, top);  // the next turn finds the last signature among those kept
  }
  return -1;
}

void ZipScanMemo::markSearched(int64_t first, int64_t last) {
  auto it = searched_.upper_bound(first);
  if (it != searched_.begin()) {
    auto before = std::prev(it);
    if (before->second >= first - 1) {
      first = before->first;
      last = std::max(last, before->second);
      it = searched_.erase(before);
    }
  }
  while (it != searched_.end() && it->first <= last + 1) {
    last = std::max(last, it->second);
    it = searched_.erase(it);
  }
  searched_.emplace_hint(it, first, last);
}

// libzip tries the records of the tail from the first on and keeps the first
// it can read a directory from. A later one replaces it only when its entries
// span more bytes, which an archive without entries never does; and when
// every record fails, libzip answers the last one's error. So where no record
// needs libzip for a candidate, one that opens without entries makes the
// answer an archive without entries, and otherwise every record fails and the
// bounding one's error is the answer.
ZipOpening ZipScanMemo::PredictOpening(ByteSource& in, int64_t base, const ZipBounds& bounds) {
  const int64_t record = base + bounds.endRecord;
  const int64_t end = base + bounds.size;
  const bool wide = bounds.size >= kTailRead;
  const int64_t from = wide ? end - kTailRead : base;  // what libzip reads
  const int64_t first = wide ? from + kLocatorRoom : base;  // the first record it tries
  if (!cover(in, base, from, record)) return {};
  const auto bounding = records_.find(record);
  if (bounding == records_.end()) return {};
  // Offsets moved back into the input: the probe decides that itself.
  const EndRecord& e = bounding->second.end;
  if (e.Plain() && !e.DirectoryEndsBy(bounds.endRecord)) return {};
  if (tail_.end != end || tail_.record != record || tail_.from > from) describeTail(in, base, end, record, from);

  const auto reaches = [&](const Reach& r) { return (wide ? r.searched : r.all) >= base; };
  bool opens = reaches(tail_.empty);
  for (int64_t at : tail_.odd) {
    if (at < first || at > record) continue;
    const ZipOpening v = judge(in, base, end, at);
    if (v.kind == ZipOpening::Kind::kUnknown) return v;
    if (v.kind == ZipOpening::Kind::kEmpty) opens = true;
  }
  for (const auto& [offset, reach] : tail_.directories) {
    if (!reaches(reach)) continue;
    uint32_t sig = 0;
    if (!ReadSignature(in, offset, &sig) || sig == kDirectorySignature) return {};
  }
  if (opens) return ZipOpening{ZipOpening::Kind::kEmpty, Error()};
  return judge(in, base, end, record);
}

// Sorts the records in [from, record] of the tail that ends at end by what
// they depend on; a record refused for every candidate counts nowhere.
void ZipScanMemo::describeTail(ByteSource& in, int64_t base, int64_t end, int64_t record, int64_t from) {
  tail_ = Tail();
  tail_.end = end;
  tail_.record = record;
  tail_.from = from;
  for (auto it = records_.lower_bound(from); it != records_.end() && it->first <= record; ++it) {
    const int64_t at = it->first;
    Record& r = it->second;
    if (!readLocator(in, base, at, r) || r.locator != Record::Locator::kAbsent) {
      tail_.odd.push_back(at);
      continue;
    }
    const EndRecord& e = r.end;
    if (e.disk != 0 || e.directoryDisk != 0 || e.diskEntries != e.entries ||
        e.commentLength > end - at - kEndRecordSize || (e.directorySize == 0 && e.entries != 0)) {
      continue;
    }
    // The farthest candidate whose input holds the directory before the record.
    const int64_t last = at - e.directoryOffset - e.directorySize;
    Reach& reach = e.directorySize == 0 ? tail_.empty : tail_.directories[e.directoryOffset];
    reach.all = std::max(reach.all, last);
    if (at >= end - kTailRead + kLocatorRoom) reach.searched = std::max(reach.searched, last);
  }
}

// What libzip makes of the record at document position at, tried for the
// candidate at base whose archive ends at document position end. Its checks,
// in its order: a ZIP64 locator in front; the disk numbers; the two entry
// counts; the directory's end against the record; the comment against the
// bytes after the record; then the directory itself, whose entries are read
// one by one (an archive without entries whose directory has bytes is taken
// for more than 65,535 entries and read all the same). The directory is not
// read here: where its first entry's signature is there, libzip must tell.
ZipOpening ZipScanMemo::judge(ByteSource& in, int64_t base, int64_t end, int64_t at) {
  Record& r = records_.at(at);
  const int64_t inside = at - base;
  if (inside >= kLocatorRoom && (!readLocator(in, base, at, r) || r.locator == Record::Locator::kPresent)) return {};
  const EndRecord& e = r.end;
  if (e.disk != 0 || e.directoryDisk != 0) return refused(ZIP_ER_MULTIDISK);
  if (e.diskEntries != e.entries) return refused(ZIP_ER_NOZIP);
  if (!e.DirectoryEndsBy(inside) || e.commentLength > end - at - kEndRecordSize) return refused(ZIP_ER_INCONS);
  if (e.directorySize == 0) {
    return e.entries == 0 ? ZipOpening{ZipOpening::Kind::kEmpty, Error()} : refused(ZIP_ER_INCONS);
  }
  uint32_t sig = 0;
  if (!ReadSignature(in, e.directoryOffset, &sig) || sig == kDirectorySignature) return {};
  return refused(e.entries == 0 ? ZIP_ER_INCONS : ZIP_ER_NOZIP);
}

// Learns whether a ZIP64 locator lies in front of the record r at document
// position at, when in holds where it would lie. False while that is unknown.
bool ZipScanMemo::readLocator(ByteSource& in, int64_t base, int64_t at, Record& r) {
  uint32_t sig = 0;
  if (r.locator == Record::Locator::kUnread && at - base >= kLocatorRoom &&
      ReadSignature(in, at - base - kLocatorRoom, &sig)) {
    r.locator = sig == kLocatorSignature ? Record::Locator::kPresent : Record::Locator::kAbsent;
  }
  return r.locator != Record::Locator::kUnread;
}

// A refusal with libzip's error for code, which has no system error.
ZipOpening ZipScanMemo::refused(int code) {
  auto it = errors_.find(code);
  if (it == errors_.end()) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    it = errors_.emplace(code, ZipError(&error)).first;
    zip_error_fini(&error);
  }
  return ZipOpening{ZipOpening::Kind::kRefused, it->second};
}

// Makes records_ hold every record in [lo, hi], and none below lo: a scan in
// document order asks for no earlier record again.
bool ZipScanMemo::cover(ByteSource& in, int64_t base, int64_t lo, int64_t hi) {
  if (parsedLo_ > parsedHi_ || hi + 1 < parsedLo_ || lo > parsedHi_ + 1) {
    forgetRecords();
    parsedLo_ = lo;
    parsedHi_ = lo - 1;
  }
  if (lo < parsedLo_) {
    if (!parse(in, base, lo, parsedLo_ - 1)) return false;
    parsedLo_ = lo;
  }
  if (hi > parsedHi_) {
    if (!parse(in, base, parsedHi_ + 1, hi)) return false;
    parsedHi_ = hi;
  }
  if (lo > parsedLo_) {
    records_.erase(records_.begin(), records_.lower_bound(lo));
    parsedLo_ = lo;
  }
  return true;
}

// Reads the records in [lo, hi]. On a read error nothing is kept.
bool ZipScanMemo::parse(ByteSource& in, int64_t base, int64_t lo, int64_t hi) {
  for (int64_t top = hi; top >= lo;) {
    Result<int64_t> at = LastEndRecord(in, base, lo, top);
    if (at.ok() && at.value() < 0) return true;
    Result<EndRecord> end = at.ok() ? ReadEndRecord(in, at.value() - base) : Result<EndRecord>(at.error());
    if (!end.ok()) {
      forgetRecords();
      return false;
    }
    records_.emplace(at.value(), Record{end.value()});
    top = at.value() - 1;
  }
  return true;
}

void ZipScanMemo::forgetRecords() {
  records_.clear();
  parsedLo_ = 0;
  parsedHi_ = -1;
}

}  // namespace tarvolen
