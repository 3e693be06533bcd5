// Disjoint stretches [first, end) of positions, such as the parts of a
// document already searched or read. A stretch added joins every stretch it
// overlaps or touches, so that a walk over positions meets each known part
// once.

#ifndef TARVOLEN_UTIL_STRETCHES_H_
#define TARVOLEN_UTIL_STRETCHES_H_

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

namespace tarvolen {

class Stretches {
 public:
  struct Stretch {
    int64_t first;
    int64_t end;
  };

  // Adds [first, end); nothing when it is empty.
  void Add(int64_t first, int64_t end) {
    if (first >= end) return;
    auto it = map_.upper_bound(first);
    if (it != map_.begin() && std::prev(it)->second >= first) {
      it = std::prev(it);
      first = it->first;
      end = std::max(end, it->second);
      it = map_.erase(it);
    }
    while (it != map_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = map_.erase(it);
    }
    map_.emplace_hint(it, first, end);
  }

  // The last stretch that begins at or before pos (it may end before pos).
  std::optional<Stretch> LastFrom(int64_t pos) const {
    auto next = map_.upper_bound(pos);
    if (next == map_.begin()) return std::nullopt;
    const auto at = std::prev(next);
    return Stretch{at->first, at->second};
  }

  // Where the first stretch that begins after pos begins; the largest
  // position when none does.
  int64_t NextFirst(int64_t pos) const {
    auto next = map_.upper_bound(pos);
    return next == map_.end() ? std::numeric_limits<int64_t>::max() : next->first;
  }

  // Drops the stretches that end by before.
  void Forget(int64_t before) {
    while (!map_.empty() && map_.begin()->second <= before) map_.erase(map_.begin());
  }

 private:
  std::map<int64_t, int64_t> map_;  // first -> end
};

}  // namespace tarvolen

#endif  // TARVOLEN_UTIL_STRETCHES_H_
