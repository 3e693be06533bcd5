// The printable-string scan: the runs of printable ASCII (0x20 to 0x7E) of at
// least 4 bytes that the English-text filter accepts, with their offsets.
//
// Runs are maximal and tested whole: a long run is never split, no part of a
// rejected run is tried again, and a run that reaches the end of the data
// counts. The same run finder serves the document scan (Document::ScanStrings,
// which reads its range in pieces and joins runs across them) and the
// command-line strings mode (which streams a file).

#ifndef TARVOLEN_EDITOR_STRINGS_H_
#define TARVOLEN_EDITOR_STRINGS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvolen {

// One accepted run.
struct StringMatch {
  int64_t Offset = 0;  // offset of the run's first byte
  std::string Value;   // the run's bytes, unchanged

  bool operator==(const StringMatch&) const = default;
};

// {"offset": Offset, "value": Value}
void to_json(nlohmann::json& j, const StringMatch& m);

inline bool IsPrintable(uint8_t c) { return static_cast<uint8_t>(c - 0x20) < 0x5F; }

// Finds the runs of at least 4 printable bytes in data handed over in pieces,
// as if the pieces were one buffer. A run's bytes are copied only when it
// crosses the end of a piece; the storage for that is kept and reused.
class PrintableRunFinder {
 public:
  static constexpr size_t kMinRun = 4;

  // The first byte fed has offset base.
  explicit PrintableRunFinder(int64_t base = 0) : pos_(base) {}

  // Feeds the next piece; calls onRun(offset, text) for each run of at least
  // kMinRun bytes that ends inside it. text is valid during the call only.
  template <typename F>
  void Feed(std::span<const uint8_t> data, F&& onRun);
  // Ends the data: a run still open is handed over as if a non-printable
  // byte followed.
  template <typename F>
  void Finish(F&& onRun);

 private:
  int64_t pos_;             // offset of the next byte fed
  bool open_ = false;       // a run is open
  int64_t runStart_ = 0;    // offset of the open run's first byte
  std::string carry_;       // bytes of the open run from earlier pieces
};

// The accepted runs of data, data[0] having offset base, in ascending offset
// order; none when no run was accepted. The dictionary must be loaded.
std::optional<std::vector<StringMatch>> ExtractPrintableStrings(std::span<const uint8_t> data,
                                                                int64_t base);

template <typename F>
void PrintableRunFinder::Feed(std::span<const uint8_t> data, F&& onRun) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  size_t i = 0;
  size_t segment = 0;  // where the open run's bytes in this piece begin
  while (i < n) {
    if (!open_) {
      while (i < n && !IsPrintable(p[i])) ++i;
      if (i == n) break;
      open_ = true;
      runStart_ = pos_ + static_cast<int64_t>(i);
      segment = i;
    }
    while (i < n && IsPrintable(p[i])) ++i;
    if (i == n) break;  // the run goes on into the next piece
    std::string_view run(reinterpret_cast<const char*>(p) + segment, i - segment);
    if (!carry_.empty()) {
      carry_.append(run);
      run = carry_;
    }
    if (run.size() >= kMinRun) onRun(runStart_, run);
    carry_.clear();
    open_ = false;
    ++i;
  }
  if (open_) carry_.append(reinterpret_cast<const char*>(p) + segment, n - segment);
  pos_ += static_cast<int64_t>(n);
}

template <typename F>
void PrintableRunFinder::Finish(F&& onRun) {
  if (open_ && carry_.size() >= kMinRun) onRun(runStart_, std::string_view(carry_));
  carry_.clear();
  open_ = false;
}

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_STRINGS_H_
