// ZIP end-of-central-directory records: reading one, searching for their
// signatures, and what the ZIP probes of one signature scan share about them.
//
// Every local header in front of an archive is a ZIP candidate whose input
// ends where the archive ends, and libzip opens each such input by searching
// its last 64 KiB for end records and trying each record it finds. Candidates
// whose archives end at the same place see the same tail: the memo finds and
// reads the end records of that tail once, and answers for libzip wherever
// those records alone decide what it answers. Elsewhere it says so, and the
// probe asks libzip.
//
// Guarantee: every answer is libzip's own, error included. Candidates are
// expected in increasing document order, as the scan makes them; any other
// order is answered correctly, only with less sharing. A memo belongs to one
// scan of one content and is used by one thread.

#ifndef TARVOLEN_EDITOR_ZIP_MEMO_H_
#define TARVOLEN_EDITOR_ZIP_MEMO_H_

#include <zip.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "editor/decompress.h"
#include "util/error.h"

namespace tarvolen {

inline uint32_t LittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The fields of an end-of-central-directory record.
struct EndRecord {
  uint32_t disk = 0;           // number of this disk
  uint32_t directoryDisk = 0;  // disk where the directory starts
  uint32_t diskEntries = 0;    // entries on this disk
  uint32_t entries = 0;        // entries in all
  uint32_t directorySize = 0;
  uint32_t directoryOffset = 0;
  uint32_t commentLength = 0;

  // Neither directory field holds the ZIP64 marker.
  bool Plain() const { return directorySize != 0xFFFFFFFF && directoryOffset != 0xFFFFFFFF; }
  // The directory, as its offset says, ends at or before position at.
  bool DirectoryEndsBy(int64_t at) const { return int64_t{directoryOffset} + directorySize <= at; }
};

// The record at position at of in; "zip: truncated end record" when fewer
// than its 22 bytes are there.
Result<EndRecord> ReadEndRecord(ByteSource& in, int64_t at);

// The last end-record signature that begins in [lo, hi] of in, or -1. buf is
// scratch space; a position whose four bytes cannot all be read holds none.
Result<int64_t> LastEndSignature(ByteSource& in, int64_t lo, int64_t hi, std::vector<uint8_t>& buf);

// The ZIP probes' error for a libzip error: "zip: " and libzip's text.
Error ZipError(zip_error_t* error);

// What libzip answers when it opens an archive, as far as the end records of
// the archive's tail tell it.
struct ZipOpening {
  enum class Kind {
    kUnknown,  // only libzip can tell
    kEmpty,    // opens, with no entries
    kRefused,  // fails with error
  };
  Kind kind = Kind::kUnknown;
  Error error;  // ZipError of libzip's error
};

class ZipScanMemo {
 public:
  // The last signature that begins in [lo, hi], or -1. Bytes are read through
  // in, whose byte 0 lies at document offset base; [lo, hi + 3] must lie in
  // in. A read error is answered as itself, and the bytes it covers stay
  // unsearched. Each byte is searched once however many probes ask.
  Result<int64_t> LastEndRecord(ByteSource& in, int64_t base, int64_t lo, int64_t hi);

  // What libzip answers for the archive made of the first bounds.size bytes
  // of in (byte 0 at document offset base), when bounds comes from
  // FindZipBounds and the archive's offsets are not moved (its directory ends
  // by its end record, or the record is not a plain one). kUnknown wherever
  // the answer rests on anything but the end records: a directory entry to
  // read, a ZIP64 locator, a read error.
  ZipOpening PredictOpening(ByteSource& in, int64_t base, const ZipBounds& bounds);

 private:
  // An end record as libzip tries it. What libzip makes of it can depend on
  // the candidate: the directory's offset counts from the candidate's first
  // byte.
  struct Record {
    enum class Locator : uint8_t { kUnread, kAbsent, kPresent };  // a ZIP64 locator in front
    EndRecord end;
    Locator locator = Locator::kUnread;  // unread while no candidate's input held where it lies
  };

  // The farthest candidate (a document offset) for which some record of a
  // kind is not refused before its directory is read: among all the records
  // of a tail, and among those that libzip tries in an input longer than the
  // stretch it reads (its last 65,578 bytes). INT64_MIN for none.
  struct Reach {
    int64_t all = INT64_MIN;
    int64_t searched = INT64_MIN;
  };
  // What the records of one tail say to every candidate whose archive ends
  // there: what a candidate's answer depends on, apart from its own offset.
  struct Tail {
    int64_t end = -1;     // document position where the archives end
    int64_t record = -1;  // their bounding record
    int64_t from = 0;     // records from here on are counted
    Reach empty;          // records without entries or directory bytes
    // Records with directory bytes, by the directory's offset: libzip reads
    // the directory there, and refuses it unless it begins with an entry.
    std::map<uint32_t, Reach> directories;
    // Records with a ZIP64 locator in front, or not known to have none.
    std::vector<int64_t> odd;
  };

  void markSearched(int64_t first, int64_t last);
  bool cover(ByteSource& in, int64_t base, int64_t lo, int64_t hi);
  bool parse(ByteSource& in, int64_t base, int64_t lo, int64_t hi);
  void forgetRecords();
  void describeTail(ByteSource& in, int64_t base, int64_t end, int64_t record, int64_t from);
  bool readLocator(ByteSource& in, int64_t base, int64_t at, Record& r);
  ZipOpening judge(ByteSource& in, int64_t base, int64_t end, int64_t at);
  ZipOpening refused(int code);

  // The signature search.
  std::map<int64_t, int64_t> searched_;  // first -> last position, disjoint and not adjacent
  std::set<int64_t> found_;              // every signature in those stretches
  std::vector<uint8_t> buf_;

  // The records read, by document position: all those in [parsedLo_,
  // parsedHi_], none elsewhere.
  std::map<int64_t, Record> records_;
  int64_t parsedLo_ = 0;
  int64_t parsedHi_ = -1;
  Tail tail_;                    // of the last archive end asked about
  std::map<int, Error> errors_;  // by ZIP_ER_* code, made once
};

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_ZIP_MEMO_H_
