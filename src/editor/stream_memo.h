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
// the candidate.
//
// The memo reads gzip headers itself, with the decoder's checks, so that what
// follows a header's end is decoded once for all the candidates whose headers
// end there. For that it keeps where zero bytes lie in the stretches it has
// searched, so that no byte is searched twice for the end of a name or a
// comment, and CRC-32 values running over the bytes it has read, from which a
// header checksum is had without reading the header again.
//
// Each candidate's input ends compressedReadLimit bytes after it (or at the
// document's end), so the candidates before a long member see it cut at
// different places. A decoding stopped where one candidate's input ends
// tells what that end gives, and goes on from there for the next one.
//
// Memory: chains are kept while a later candidate may still meet them. The
// chains the last probe of each kind used stay whatever they cost: their
// nodes lie within that candidate's input, about eight bytes for a member of
// at least fourteen, and each holds at most one stopped decoder. The other
// chains are held within a budget (counting their nodes and stopped
// decoders) once each probe has answered, by dropping the stopped decoders
// and then the chains least recently used. The zero-byte
// stretches, the stretches known to be readable and the CRC-32 values cover
// only bytes that lie ahead of the scan, within the read limit.
//
// A gzip probe on its own stops short of what its last input byte gives
// where its output buffer happens to fill just then (see StreamDecoder); the
// memo keeps what that byte gives apart and answers as each candidate's own
// buffers would.
//
// Guarantee: every answer is the answer of the same probe without a memo,
// but for the text of a failure that comes with read errors. A read that
// fails fails the candidate with that read's error; the probe on its own
// fails too, since it reads every byte of its input before it succeeds, but
// may say another thing: it reads in other pieces, and may meet a data error
// before the bytes it cannot read. Giving its text would take reading as it
// reads, for every candidate.
// Candidates are expected in increasing document order, as the scan makes
// them; any other order is answered correctly, only with less sharing.
// A memo belongs to one scan of one content and is used by one thread.

#ifndef TARVOLEN_EDITOR_STREAM_MEMO_H_
#define TARVOLEN_EDITOR_STREAM_MEMO_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "editor/decompress.h"
#include "util/error.h"

namespace tarvolen {

class StreamScanMemo {
 public:
  static constexpr int64_t kDefaultBudget = int64_t{64} << 20;

  // budget: what the chains kept between probes may cost together, in
  // bytes, before the least recently used go (those the last probe of each
  // kind used stay whatever they cost).
  explicit StreamScanMemo(int64_t budget = kDefaultBudget);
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
  struct Node;
  class NodeList;
  struct Chain;
  class Run;
  struct GzipHeader;
  class ZeroBytes;
  class ReadableBytes;
  class RunningCrc;

  ProbeResult probe(ByteSource& in, int kind, int64_t offset);
  ProbeResult follow(ByteSource& in, int kind, int64_t offset, int64_t at, int64_t produced);
  ProbeResult resolve(Chain& chain, Node node, int64_t produced, ByteSource& in, int64_t offset);
  bool tailAnswers(Chain& chain, ByteSource& in, int64_t offset, int64_t before, ProbeResult* answer);
  Error extend(Chain& chain, ByteSource& in, int64_t offset);
  Chain& memberChainAt(int kind, int64_t at, Node* node);
  Chain& bodyChainAt(int64_t at);
  Chain& add(int slot, int64_t at);
  void touch(Chain& chain);
  void account(Chain& chain);
  void drop(Chain& chain);
  void keepWithinBudget();
  void forget(int64_t before);
  GzipHeader readGzipHeader(ByteSource& in, int64_t offset);
  const Error& headerChecksumError();
  const Error& tooFarBackError();

  std::list<Chain> chains_;  // the most recently used first
  // Chains by slot (kind, or gzip bodies) and the position of their first
  // live node.
  std::multimap<std::pair<int, int64_t>, Chain*> index_;
  const int64_t budget_;
  int64_t cost_ = 0;
  uint64_t probes_ = 0;  // probes made so far
  uint64_t lastProbeOf_[3] = {};  // the last probe of each kind
  std::unique_ptr<ZeroBytes> zeros_;
  std::unique_ptr<ReadableBytes> readable_;
  std::unique_ptr<RunningCrc> crc_;
  std::vector<uint8_t> buf_;
  Error truncatedGzip_;
  Error headerChecksum_;
  Error tooFarBack_;
  Error pause_;
};

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_STREAM_MEMO_H_
