// ZIP end-of-central-directory records: reading one, searching for their
// signatures, and what the ZIP probes of one signature scan share about them.
//
// Every local header in front of an archive is a ZIP candidate whose input
// ends where the archive ends, and libzip opens each such input by searching
// its last 64 KiB for end records and trying each record it finds. Candidates
// whose archives end at the same place see the same tail: the memo finds and
// reads the end records of that tail once, and answers for libzip wherever
// those records alone decide what it answers. A record that sends libzip to
// an offset from the candidate (its directory, or the ZIP64 end record its
// locator points at) is refused unless the right signature lies there; the
// memo finds those signatures in the document once, so that a candidate costs
// a look at the few that could matter to it, however many records there are.
// Where a signature is there, libzip must read what follows it: the memo
// says so, and the probe asks libzip.
//
// Guarantee: every answer is libzip's own, error included. Candidates are
// expected in increasing document order, as the scan makes them; any other
// order is answered correctly, only with less sharing. A memo belongs to one
// scan of one content and is used by one thread.

#ifndef TARVOLEN_EDITOR_ZIP_MEMO_H_
#define TARVOLEN_EDITOR_ZIP_MEMO_H_

#include <zip.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "editor/decompress.h"
#include "util/error.h"
#include "util/stretches.h"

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

// Where the signatures that end records send libzip to begin in one stretch
// of a document: directory entries ("PK\x01\x02") and ZIP64 end records
// ("PK\x06\x06"). Held as one bit per position with running counts, so that
// the signatures in any part of the stretch are counted at once, and memory
// stays at 3 bits a position whatever the bytes are.
class SignatureSpots {
 public:
  enum Kind { kDirectory = 0, kZip64End = 1 };

  // Makes the stretch hold the signatures that begin in [lo, hi] (document
  // offsets), reading through in, whose byte 0 lies at document offset base
  // and which must hold [lo, ahead + 3]. Where it must search further, it
  // searches on up to ahead (at least hi), so that requests that creep
  // forward read in large steps. What lies before lo may be forgotten; a
  // stretch that lo and hi do not touch is searched anew. Each byte is
  // searched once while requests move forward. False on a read error; what
  // was not read stays unsearched.
  bool Cover(ByteSource& in, int64_t base, int64_t lo, int64_t hi, int64_t ahead);

  // The following ask about positions that the last Cover held.
  // Signatures of kind that begin in [lo, hi].
  int64_t Count(Kind kind, int64_t lo, int64_t hi) const;
  // The first signature of kind that begins at or after at; INT64_MAX for none.
  int64_t Next(Kind kind, int64_t at) const;
  // The signatures of one kind as the last Cover left them, for asking about
  // many positions in a row.
  class View {
   public:
    // Bit i set where a signature begins at at + i, for i in [0, 64); at
    // must lie in the stretch, the bits after it need not.
    uint64_t Bits(int64_t at) const {
      const auto p = static_cast<uint64_t>(at - origin_);
      const uint64_t w = p >> 6;
      // From the last word on, all is zero: nothing after the stretch is held.
      if (w + 1 >= size_) return 0;
      const auto shift = static_cast<int>(p & 63);
      return (words_[w] >> shift) | ((words_[w + 1] << 1) << (63 - shift));
    }

   private:
    friend class SignatureSpots;
    const uint64_t* words_ = nullptr;
    uint64_t size_ = 0;
    int64_t origin_ = 0;  // the position of bit 0 of words_[0]
  };
  View Of(Kind kind) const {
    View v;
    v.words_ = tracks_[kind].words.data();
    v.size_ = tracks_[kind].words.size();
    v.origin_ = firstWord_ << 6;
    return v;
  }

 private:
  // Each track holds a word past the one of the last position searched, all
  // zero until searched, so that Bits reads two words at any position held.
  struct Track {
    std::vector<uint64_t> words;   // bit j of words[i]: position (firstWord_ + i) * 64 + j
    std::vector<uint32_t> before;  // set bits in the words before words[i]
  };
  bool search(ByteSource& in, int64_t base, int64_t lo, int64_t hi);
  void reset(int64_t lo);
  void dropBefore(int64_t lo);
  uint64_t rank(const Track& t, int64_t at) const;  // set bits before position at

  int64_t lo_ = 0;  // the positions searched: [lo_, hi_]
  int64_t hi_ = -1;
  int64_t firstWord_ = 0;
  std::array<Track, 2> tracks_;
  std::vector<uint8_t> buf_;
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
  // the answer rests on anything but the end records and the signatures they
  // send libzip to: a directory entry or a ZIP64 end record to read, a read
  // error.
  ZipOpening PredictOpening(ByteSource& in, int64_t base, const ZipBounds& bounds);

 private:
  // An end record as libzip tries it. What libzip makes of it can depend on
  // the candidate: the directory's offset, and the offset where a ZIP64
  // locator in front says the ZIP64 end record lies, count from the
  // candidate's first byte.
  struct Record {
    enum class Locator : uint8_t { kUnread, kAbsent, kPresent };  // a ZIP64 locator in front
    EndRecord end;
    Locator locator = Locator::kUnread;  // unread while no candidate's input held where it lies
    uint64_t zip64End = 0;               // where a present locator points
  };

  // The farthest candidate (a document offset) for which some record of a
  // kind is not refused before its directory is read: among all the records
  // of a tail, and among those that libzip tries in an input longer than the
  // stretch it reads (its last 65,578 bytes). INT64_MIN for none.
  struct Reach {
    int64_t all = INT64_MIN;
    int64_t searched = INT64_MIN;
    int64_t of(bool wide) const { return wide ? searched : all; }
  };
  // The records that send libzip to one offset from the candidate, where
  // they are refused unless a signature of their kind begins: records with
  // directory bytes (the directory must begin with an entry), and records
  // with a ZIP64 locator in front (the ZIP64 end record must be where the
  // locator points).
  struct Target {
    int64_t offset = 0;
    Reach reach;
  };
  // What the records of one tail say to every candidate whose archive ends
  // there: what a candidate's answer depends on, apart from its own offset.
  struct Tail {
    int64_t end = -1;     // document position where the archives end
    int64_t record = -1;  // their bounding record
    int64_t from = 0;     // records from here on are counted
    Reach empty;          // records without entries or directory bytes
    // By SignatureSpots::Kind, in order of their offset, one per offset.
    std::array<std::vector<Target>, 2> targets;
    Reach targetReach;  // the farthest of all targets
    Reach targetLeast;  // the nearest
    int64_t minOffset = 0;
    int64_t maxOffset = 0;
    // Records not known to have no ZIP64 locator in front, nor to have one.
    std::vector<int64_t> odd;
  };
  // Whether the candidates at start + i, i in [0, 64), find a signature
  // where a target that reaches them sends libzip: bit i of hits. For the
  // current tail and one kind of input (wide or not).
  struct Block {
    int64_t start = 0;
    bool wide = false;
    bool valid = false;
    uint64_t hits = 0;
  };
  enum class Lookup { kNone, kFound, kUnread };

  bool cover(ByteSource& in, int64_t base, int64_t lo, int64_t hi);
  bool parse(ByteSource& in, int64_t base, int64_t lo, int64_t hi);
  void forgetRecords();
  void describeTail(ByteSource& in, int64_t base, int64_t end, int64_t record, int64_t from);
  Lookup findTarget(ByteSource& in, int64_t base, int64_t end, bool wide);
  bool readLocator(ByteSource& in, int64_t base, int64_t at, Record& r);
  ZipOpening judge(ByteSource& in, int64_t base, int64_t end, int64_t at);
  ZipOpening refused(int code, int systemError = 0);

  // The signature search.
  Stretches searched_;  // positions searched for end-record signatures
  std::set<int64_t> found_;              // every signature in those stretches
  std::vector<uint8_t> buf_;

  // The records read, by document position: all those in [parsedLo_,
  // parsedHi_], none elsewhere.
  std::map<int64_t, Record> records_;
  int64_t parsedLo_ = 0;
  int64_t parsedHi_ = -1;
  Tail tail_;  // of the last archive end asked about
  Block block_;
  SignatureSpots spots_;
  std::map<std::pair<int, int>, Error> errors_;  // by ZIP_ER_* code and system error, made once
};

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_ZIP_MEMO_H_
