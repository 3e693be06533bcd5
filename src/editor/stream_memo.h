// What the probes of one signature scan learn about gzip, bzip2 and XZ
// streams, kept so that no candidate decodes again what an earlier one did.
//
// A stream of these kinds may go on with further members (gzip members, bzip2
// streams, XZ streams with their padding) up to the end of its input, and a
// member decodes the same whatever came before it. So a candidate's answer
// follows from its own first member and from what the members after it give:
// the memo keeps chains of members (where each ends, how many bytes the chain
// decodes to up to there) and what each chain ends in (the end of the input,
// an error, the output limit), and checks the limits on the sums, counted from
// the candidate. For gzip it also keeps where the next zero byte lies, so that
// a header whose name or comment never ends is not read to the input's end by
// every candidate.
//
// Guarantee: every answer is the answer of the same probe without a memo.
// Candidates are expected in increasing document order, as the scan makes
// them; any other order is answered correctly, only with less sharing.
// A memo belongs to one scan of one content and is used by one thread.

#ifndef TARVOLEN_EDITOR_STREAM_MEMO_H_
#define TARVOLEN_EDITOR_STREAM_MEMO_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "editor/decompress.h"
#include "util/error.h"

namespace tarvolen {

class StreamScanMemo {
 public:
  StreamScanMemo();
  ~StreamScanMemo();
  StreamScanMemo(const StreamScanMemo&) = delete;
  StreamScanMemo& operator=(const StreamScanMemo&) = delete;

  // True for the types whose probes the memo serves: "GZIP Compressed",
  // "BZIP2 Compressed", "XZ Compressed".
  static bool Chains(const std::string& type);

  // Probes the stream of type at the start of in, which holds the document
  // from offset on (at least the type's minimum input).
  ProbeResult Probe(ByteSource& in, const std::string& type, int64_t offset);

 private:
  struct Chain;

  ProbeResult follow(ByteSource& in, const std::string& type, int64_t offset, int64_t at, int64_t produced);
  Chain& chainAt(const std::string& type, int64_t at, size_t* index);
  void forget(int64_t before);
  bool gzipHeaderNeverEnds(ByteSource& in, int64_t offset);
  int64_t nextZero(ByteSource& in, int64_t offset, int64_t from);

  std::vector<std::unique_ptr<Chain>> chains_;
  uint64_t clock_ = 0;
  // Known about zero bytes: none in [zeroFreeFrom_, zeroFreeTo_), and one at
  // zeroAt_ (then equal to zeroFreeTo_) or -1 when not looked for yet.
  int64_t zeroFreeFrom_ = 0;
  int64_t zeroFreeTo_ = 0;
  int64_t zeroAt_ = -1;
  std::vector<uint8_t> buf_;
  Error truncatedGzip_;
};

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_STREAM_MEMO_H_
