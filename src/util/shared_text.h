// An immutable text that many records can hold at the cost of one pointer
// each: copies share one string. TextPool hands out one SharedText per
// distinct text, so records that repeat a text (a scan's four million "PE
// Executable" matches, say) hold it once.
//
// Thread safety: a SharedText may be copied and read from any thread; a
// TextPool belongs to one thread.

#ifndef TARVOLEN_UTIL_SHARED_TEXT_H_
#define TARVOLEN_UTIL_SHARED_TEXT_H_

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvolen {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const { return text_ ? *text_ : Empty(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  bool empty() const { return str().empty(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.str(); }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }

  std::shared_ptr<const std::string> text_;
};

class TextPool {
 public:
  // The pool's text equal to text, added when the pool has none yet.
  // Looks the text up before making a SharedText of it, so a repeated text
  // costs no allocation.
  SharedText Intern(std::string_view text) {
    if (auto it = texts_.find(text); it != texts_.end()) return it->second;
    SharedText shared{std::string(text)};
    texts_.emplace(std::string_view(shared.str()), shared);
    return shared;
  }

 private:
  // Keys view the texts they map to, which the pool keeps alive.
  std::unordered_map<std::string_view, SharedText> texts_;
};

}  // namespace tarvolen

#endif  // TARVOLEN_UTIL_SHARED_TEXT_H_
