#include "editor/zip_memo.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>

namespace tarvolen {

namespace {

constexpr uint8_t kEndSignature[4] = {0x50, 0x4B, 0x05, 0x06};
constexpr uint32_t kLocatorSignature = 0x07064b50;    // ZIP64 end-record locator
constexpr uint32_t kDirectorySignature = 0x02014b50;  // central directory entry
constexpr uint32_t kZip64EndSignature = 0x06064b50;   // ZIP64 end record
constexpr int64_t kEndRecordSize = 22;
constexpr int64_t kLocatorSize = 20;
constexpr int64_t kZip64EndSize = 56;
// The signatures SignatureSpots finds, by kind; all begin with "PK".
constexpr uint32_t kSpotSignatures[2] = {kDirectorySignature, kZip64EndSignature};

// libzip reads the last kTailRead bytes of an input at least that long and
// tries the records that begin kLocatorRoom bytes or more into them (room for
// a ZIP64 locator in front of a record); a shorter input it reads and tries
// whole. A record with a locator in front of it, when that lies in what
// libzip read, is read as a ZIP64 one.
constexpr int64_t kTailRead = 65578;
constexpr int64_t kLocatorRoom = kLocatorSize;

// The four bytes at position at of in, or nothing when they cannot all be read.
bool ReadSignature(ByteSource& in, int64_t at, uint32_t* value) {
  uint8_t b[4];
  int64_t n = 0;
  Error err = in.ReadAt(b, at, &n);
  if ((err && !err.IsEndOfFile()) || n != 4) return false;
  *value = LittleEndian32(b);
  return true;
}

uint64_t LittleEndian64(const uint8_t* p) { return LittleEndian32(p) | (uint64_t{LittleEndian32(p + 4)} << 32); }

// libzip's error for the record at at, of a tail that ends at end, from its
// checks that do not depend on the candidate, in its order; 0 when it passes
// them. The check that does, the directory's end against the record, comes
// after the entry counts and fails as the comment's length does.
int RecordRefusal(const EndRecord& e, int64_t at, int64_t end) {
  if (e.disk != 0 || e.directoryDisk != 0) return ZIP_ER_MULTIDISK;
  if (e.diskEntries != e.entries) return ZIP_ER_NOZIP;
  if (e.commentLength > end - at - kEndRecordSize || (e.directorySize == 0 && e.entries != 0)) return ZIP_ER_INCONS;
  return 0;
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

bool SignatureSpots::Cover(ByteSource& in, int64_t base, int64_t lo, int64_t hi, int64_t ahead) {
  if (hi < lo) return true;
  if (hi_ < lo_ || lo < lo_ || lo > hi_ + 1) {
    reset(lo);
  } else {
    dropBefore(lo);
  }
  return hi <= hi_ || search(in, base, hi_ + 1, std::max(hi, ahead));
}

void SignatureSpots::reset(int64_t lo) {
  lo_ = lo;
  hi_ = lo - 1;
  firstWord_ = lo >> 6;
  for (Track& t : tracks_) {
    t.words.clear();
    t.before.clear();
  }
}

// Words wholly before lo go once they are half of what is held, so that
// dropping costs nothing more than holding them did.
void SignatureSpots::dropBefore(int64_t lo) {
  lo_ = std::max(lo_, lo);
  const auto dead = static_cast<size_t>(std::max<int64_t>(0, (lo_ >> 6) - firstWord_));
  if (dead == 0 || dead * 2 < tracks_[0].words.size()) return;
  for (Track& t : tracks_) {
    const size_t n = std::min(dead, t.words.size());
    const uint32_t gone = n < t.before.size() ? t.before[n] : 0;
    t.words.erase(t.words.begin(), t.words.begin() + static_cast<ptrdiff_t>(n));
    t.before.erase(t.before.begin(), t.before.begin() + static_cast<ptrdiff_t>(n));
    for (uint32_t& b : t.before) b -= gone;
  }
  firstWord_ += static_cast<int64_t>(dead);
}

// Searches [lo, hi] in windows that also hold the three bytes after their
// last position; hi_ follows each window read whole.
bool SignatureSpots::search(ByteSource& in, int64_t base, int64_t lo, int64_t hi) {
  constexpr int64_t kWindow = 65536;
  buf_.resize(kWindow + 3);
  for (int64_t at = lo; at <= hi;) {
    const int64_t last = std::min(hi, at + kWindow - 1);
    const int64_t want = last - at + 4;
    int64_t n = 0;
    Error err = in.ReadAt(std::span<uint8_t>(buf_).first(static_cast<size_t>(want)), at - base, &n);
    if ((err && !err.IsEndOfFile()) || n != want) return false;
    const auto words = static_cast<size_t>((last >> 6) - firstWord_ + 2);
    for (Track& t : tracks_) {
      t.words.resize(words, 0);
      t.before.resize(words, 0);
    }
    const uint8_t* data = buf_.data();
    const int64_t len = last - at + 1;
    for (int64_t i = 0; i < len; ++i) {
      const auto* p = static_cast<const uint8_t*>(std::memchr(data + i, 'P', static_cast<size_t>(len - i)));
      if (p == nullptr) break;
      i = p - data;
      const uint32_t word = LittleEndian32(p);
      for (int kind = 0; kind < 2; ++kind) {
        if (word == kSpotSignatures[kind]) {
          const int64_t pos = at + i;
          tracks_[kind].words[static_cast<size_t>((pos >> 6) - firstWord_)] |= uint64_t{1} << (pos & 63);
        }
      }
    }
    // The counts after the word of the window's first position change.
    for (Track& t : tracks_) {
      for (auto k = static_cast<size_t>((at >> 6) - firstWord_ + 1); k < words; ++k) {
        t.before[k] = t.before[k - 1] + static_cast<uint32_t>(std::popcount(t.words[k - 1]));
      }
    }
    hi_ = last;
    at = last + 1;
  }
  return true;
}

uint64_t SignatureSpots::rank(const Track& t, int64_t at) const {
  const int64_t w = (at >> 6) - firstWord_;
  if (w < 0 || t.words.empty()) return 0;
  if (w >= static_cast<int64_t>(t.words.size())) return t.before.back() + std::popcount(t.words.back());
  const auto i = static_cast<size_t>(w);
  return t.before[i] + std::popcount(t.words[i] & ((uint64_t{1} << (at & 63)) - 1));
}

int64_t SignatureSpots::Count(Kind kind, int64_t lo, int64_t hi) const {
  if (hi < lo) return 0;
  return static_cast<int64_t>(rank(tracks_[kind], hi + 1) - rank(tracks_[kind], lo));
}

int64_t SignatureSpots::Next(Kind kind, int64_t at) const {
  const Track& t = tracks_[kind];
  int64_t w = (at >> 6) - firstWord_;
  uint64_t mask = ~uint64_t{0} << (at & 63);
  if (w < 0) {
    w = 0;
    mask = ~uint64_t{0};
  }
  const auto size = static_cast<int64_t>(t.words.size());
  if (w >= size) return INT64_MAX;
  const auto i = static_cast<size_t>(w);
  if (const uint64_t m = t.words[i] & mask) return ((firstWord_ + w) << 6) + std::countr_zero(m);
  // The next signature lies in the last word whose count before it is the
  // count after word i.
  const uint32_t after = t.before[i] + static_cast<uint32_t>(std::popcount(t.words[i]));
  const int64_t j = std::upper_bound(t.before.begin() + w + 1, t.before.end(), after) - t.before.begin() - 1;
  if (j <= w || t.words[static_cast<size_t>(j)] == 0) return INT64_MAX;
  return ((firstWord_ + j) << 6) + std::countr_zero(t.words[static_cast<size_t>(j)]);
}

Result<int64_t> ZipScanMemo::LastEndRecord(ByteSource& in, int64_t base, int64_t lo, int64_t hi) {
  // Walks down from hi: through searched stretches by lookup, through the gaps
  // between them by reading, until a signature turns up or lo is passed.
  for (int64_t top = hi; top >= lo;) {
    int64_t gapLo = lo;
    if (const auto at = searched_.LastFrom(top)) {
      if (at->end > top) {
        auto sig = found_.upper_bound(top);
        if (sig != found_.begin() && *std::prev(sig) >= std::max(lo, at->first)) return *std::prev(sig);
        top = at->first - 1;
        continue;
      }
      gapLo = std::max(lo, at->end);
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
    searched_.Add(bottom, top + 1);  // the next turn finds the last signature among those kept
  }
  return -1;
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

  bool opens = tail_.empty.of(wide) >= base;
  // One by one: the records whose locator is unread, and those that lie too
  // close to the candidate for libzip to look for a locator in front.
  const auto weigh = [&](int64_t at) {
    const ZipOpening v = judge(in, base, end, at);
    if (v.kind == ZipOpening::Kind::kEmpty) opens = true;
    return v.kind != ZipOpening::Kind::kUnknown;
  };
  for (int64_t at : tail_.odd) {
    if (at >= first && at <= record && !weigh(at)) return {};
  }
  if (first - base < kLocatorRoom) {
    for (auto it = records_.lower_bound(first); it != records_.end() && it->first <= record; ++it) {
      if (it->first - base >= kLocatorRoom) break;
      if (!weigh(it->first)) return {};
    }
  }
  if (findTarget(in, base, end, wide) != Lookup::kNone) return {};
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
  block_ = Block();
  // The farthest candidate last for which the record at at is not refused
  // before libzip reads where it points.
  const auto extend = [end](Reach& reach, int64_t at, int64_t last) {
    reach.all = std::max(reach.all, last);
    if (at >= end - kTailRead + kLocatorRoom) reach.searched = std::max(reach.searched, last);
  };
  std::array<std::map<int64_t, Reach>, 2> targets;
  for (auto it = records_.lower_bound(from); it != records_.end() && it->first <= record; ++it) {
    const int64_t at = it->first;
    Record& r = it->second;
    if (!readLocator(in, base, at, r)) {
      tail_.odd.push_back(at);
      continue;
    }
    if (r.locator == Record::Locator::kPresent) {
      // The ZIP64 end record must fit in front of the locator.
      const int64_t room = at - kLocatorSize - kZip64EndSize;
      if (room >= 0 && r.zip64End <= static_cast<uint64_t>(room)) {
        extend(targets[SignatureSpots::kZip64End][static_cast<int64_t>(r.zip64End)], at,
               room - static_cast<int64_t>(r.zip64End));
      }
      continue;
    }
    const EndRecord& e = r.end;
    if (RecordRefusal(e, at, end) != 0) continue;
    // The farthest candidate whose input holds the directory before the record.
    const int64_t last = at - e.directoryOffset - e.directorySize;
    extend(e.directorySize == 0 ? tail_.empty : targets[SignatureSpots::kDirectory][e.directoryOffset], at, last);
  }
  bool any = false;
  for (int kind = 0; kind < 2; ++kind) {
    for (const auto& [offset, reach] : targets[kind]) {
      tail_.targets[kind].push_back(Target{offset, reach});
      tail_.targetReach.all = std::max(tail_.targetReach.all, reach.all);
      tail_.targetReach.searched = std::max(tail_.targetReach.searched, reach.searched);
      tail_.targetLeast.all = any ? std::min(tail_.targetLeast.all, reach.all) : reach.all;
      tail_.targetLeast.searched = any ? std::min(tail_.targetLeast.searched, reach.searched) : reach.searched;
      tail_.minOffset = any ? std::min(tail_.minOffset, offset) : offset;
      tail_.maxOffset = any ? std::max(tail_.maxOffset, offset) : offset;
      any = true;
    }
  }
}

// Looks for the signatures that the tail's targets send the candidate at
// base to, and answers the 63 candidates after it on the way: where few
// signatures lie within reach, from each signature to the targets that could
// send a candidate there; where many do, from each target to the 64 places
// it sends the 64 candidates. So a candidate costs little where signatures
// are rare, and no more than the number of targets over 64 in a document
// full of them.
ZipScanMemo::Lookup ZipScanMemo::findTarget(ByteSource& in, int64_t base, int64_t end, bool wide) {
  if (tail_.targetReach.of(wide) < base) return Lookup::kNone;
  if (block_.valid && block_.wide == wide && base >= block_.start && base - block_.start < 64) {
    return (block_.hits >> (base - block_.start)) & 1 ? Lookup::kFound : Lookup::kNone;
  }
  // Every signature a target sends a candidate to lies before the record.
  constexpr int64_t kAhead = 16384;
  const int64_t hi = std::min(base + 63 + tail_.maxOffset, end - 4);
  if (!spots_.Cover(in, base, base + tail_.minOffset, hi, std::min(hi + kAhead, end - 4))) return Lookup::kUnread;

  uint64_t hits = 0;
  for (int kind = 0; kind < 2; ++kind) {
    const std::vector<Target>& targets = tail_.targets[kind];
    if (targets.empty()) continue;
    const auto k = static_cast<SignatureSpots::Kind>(kind);
    const int64_t lo = base + targets.front().offset;
    const int64_t top = std::min(base + 63 + targets.back().offset, hi);
    const int64_t spots = spots_.Count(k, lo, top);
    if (spots == 0) continue;
    if (spots * 64 < std::ssize(targets)) {
      // The candidate base + i finds the signature at at through a target
      // of offset at - base - i.
      for (int64_t at = spots_.Next(k, lo); at <= top; at = spots_.Next(k, at + 1)) {
        auto t = std::lower_bound(targets.begin(), targets.end(), at - base - 63,
                                  [](const Target& x, int64_t offset) { return x.offset < offset; });
        for (; t != targets.end() && t->offset <= at - base; ++t) {
          const int64_t i = at - base - t->offset;
          if (t->reach.of(wide) >= base + i) hits |= uint64_t{1} << i;
        }
      }
      continue;
    }
    const SignatureSpots::View view = spots_.Of(k);
    if (tail_.targetLeast.of(wide) >= base + 63) {  // every target reaches all 64
      for (const Target& t : targets) hits |= view.Bits(base + t.offset);
      continue;
    }
    for (const Target& t : targets) {
      const int64_t span = t.reach.of(wide) - base;  // candidates it reaches past base
      if (span < 0) continue;
      uint64_t bits = view.Bits(base + t.offset);
      if (span < 63) bits &= (uint64_t{2} << span) - 1;
      hits |= bits;
    }
  }
  block_ = Block{base, wide, true, hits};
  return hits & 1 ? Lookup::kFound : Lookup::kNone;
}

// What libzip makes of the record at document position at, tried for the
// candidate at base whose archive ends at document position end. Its checks,
// in its order: a ZIP64 locator in front, which decides alone while no ZIP64
// end record lies where it points; the disk numbers; the two entry counts;
// the directory's end against the record; the comment against the bytes
// after the record; then the directory itself, whose entries are read one by
// one (an archive without entries whose directory has bytes is taken for
// more than 65,535 entries and read all the same). Neither the directory nor
// a ZIP64 end record is read here: where its signature is there, libzip must
// tell.
ZipOpening ZipScanMemo::judge(ByteSource& in, int64_t base, int64_t end, int64_t at) {
  Record& r = records_.at(at);
  const int64_t inside = at - base;
  uint32_t sig = 0;
  if (inside >= kLocatorRoom) {
    if (!readLocator(in, base, at, r)) return {};
    if (r.locator == Record::Locator::kPresent) {
      if (r.zip64End > static_cast<uint64_t>(INT64_MAX)) return refused(ZIP_ER_SEEK, EFBIG);
      const int64_t room = inside - kLocatorSize - kZip64EndSize;
      if (room < 0 || r.zip64End > static_cast<uint64_t>(room)) return refused(ZIP_ER_INCONS);
      if (!ReadSignature(in, static_cast<int64_t>(r.zip64End), &sig) || sig == kZip64EndSignature) return {};
      return refused(ZIP_ER_INCONS);
    }
  }
  const EndRecord& e = r.end;
  if (const int code = RecordRefusal(e, at, end)) return refused(code);
  if (!e.DirectoryEndsBy(inside)) return refused(ZIP_ER_INCONS);
  if (e.directorySize == 0) return ZipOpening{ZipOpening::Kind::kEmpty, Error()};
  if (!ReadSignature(in, e.directoryOffset, &sig) || sig == kDirectorySignature) return {};
  return refused(e.entries == 0 ? ZIP_ER_INCONS : ZIP_ER_NOZIP);
}

// Learns whether a ZIP64 locator lies in front of the record r at document
// position at, and where it points, when in holds where it would lie. False
// while that is unknown.
bool ZipScanMemo::readLocator(ByteSource& in, int64_t base, int64_t at, Record& r) {
  if (r.locator == Record::Locator::kUnread && at - base >= kLocatorRoom) {
    uint8_t b[16];  // the signature, the disk, the ZIP64 end record's offset
    int64_t n = 0;
    Error err = in.ReadAt(b, at - base - kLocatorSize, &n);
    if ((!err || err.IsEndOfFile()) && n == 16) {
      const bool present = LittleEndian32(b) == kLocatorSignature;
      r.locator = present ? Record::Locator::kPresent : Record::Locator::kAbsent;
      r.zip64End = present ? LittleEndian64(b + 8) : 0;
    }
  }
  return r.locator != Record::Locator::kUnread;
}

// A refusal with libzip's error for code and system error.
ZipOpening ZipScanMemo::refused(int code, int systemError) {
  const auto key = std::pair{code, systemError};
  auto it = errors_.find(key);
  if (it == errors_.end()) {
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, code, systemError);
    it = errors_.emplace(key, ZipError(&error)).first;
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
