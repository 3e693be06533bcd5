/*
 * Builds JSON text by appending bytes to a JsonText kept in pieces. Each value call first runs
 * Separate, which puts the comma owed by an earlier value at the same level. Put then appends to
 * the last piece, opening a new one when the addition would pass about a mebibyte. Begin calls
 * clear needComma_, so the first member gets no comma; End calls and values set it again. Texts
 * pass through Escaped, which copies runs of plain ASCII whole and escapes or replaces every other
 * byte.
 */
#include "util/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace tarvolen {

namespace {

// A piece is closed once it holds about this much; a text of at least this
// size that needs no escaping becomes a piece of its own.
constexpr size_t kPiece = size_t{1} << 20;

// Bytes that stand for themselves inside a JSON string.
bool PlainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

// ---- JsonText ----

std::string JsonText::Join() && {
  // A single piece is moved out without a copy. No pieces at all falls through the loop and
  // answers an empty string.
  if (pieces_.size() == 1) return std::move(pieces_[0]);
  std::string out;
  out.reserve(size_);
  for (std::string& piece : pieces_) {
    out.append(piece);
    // Swapping with an empty string frees the piece's memory at once, so the whole text is not
    // held twice while joining.
    std::string().swap(piece);
  }
  return out;
}

void JsonText::AppendTo(std::string& out) const {
  out.reserve(out.size() + size_);
  for (const std::string& piece : pieces_) out.append(piece);
}

bool JsonText::WriteTo(std::FILE* f) const {
  for (const std::string& piece : pieces_) {
    if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) return false;
  }
  return true;
}

// ---- JsonWriter ----

void JsonWriter::Put(std::string_view s) {
  auto& pieces = text_.pieces_;
  // A new piece opens when there is none, or when the last piece already holds something and s
  // would take it past kPiece. An empty last piece, such as the one String(std::string&&) leaves
  // after a moved-in text, takes s whatever its size.
  if (pieces.empty() || (!pieces.back().empty() && pieces.back().size() + s.size() > kPiece)) {
    pieces.emplace_back();
    // The first piece grows as needed: most answers are small.
    if (pieces.size() > 1) pieces.back().reserve(std::max(kPiece, s.size()));
  }
  pieces.back().append(s);
  text_.size_ += s.size();
}

void JsonWriter::Put(char c) { Put(std::string_view(&c, 1)); }

void JsonWriter::Separate() {
  if (needComma_) Put(',');
  needComma_ = true;
}

void JsonWriter::BeginObject() {
  Separate();
  Put('{');
  needComma_ = false;
}

void JsonWriter::EndObject() {
  Put('}');
  needComma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  Put('[');
  needComma_ = false;
}

void JsonWriter::EndArray() {
  Put(']');
  needComma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  // Key leaves needComma_ false after itself, so the value's Separate puts no comma between key
  // and value. The comma tested here is the one owed by the object's previous member.
  if (needComma_) Put(',');
  Escaped(key);
  Put(':');
  needComma_ = false;
}

void JsonWriter::String(std::string_view text) {
  Separate();
  Escaped(text);
}

// Example: a 2 MiB text of plain ASCII skips escaping and is moved in as its own piece between two
// quote pieces. A text under kPiece, or one with any byte that needs escaping, is copied through
// Escaped.
void JsonWriter::String(std::string&& text) {
  if (text.size() < kPiece ||
      !std::all_of(text.begin(), text.end(), [](char c) { return PlainAscii(static_cast<unsigned char>(c)); })) {
    String(std::string_view(text));
    return;
  }
  Separate();
  Put('"');
  text_.size_ += text.size();
  text_.pieces_.push_back(std::move(text));
  // The empty piece makes the closing quote land in a fresh piece rather than being appended to
  // the moved-in string.
  text_.pieces_.emplace_back();
  Put('"');
}

void JsonWriter::Escaped(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  Put('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Each turn copies the longest run of plain bytes with one Put, then handles exactly the one
  // byte or UTF-8 sequence that stopped the run.
  while (i < n) {
    size_t run = i;
    while (run < n && PlainAscii(s[run])) ++run;
    if (run > i) {
      Put(text.substr(i, run - i));
      i = run;
      if (i == n) break;
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': Put("\\\""); break;
        case '\\': Put("\\\\"); break;
        case '\b': Put("\\b"); break;
        case '\f': Put("\\f"); break;
        case '\n': Put("\\n"); break;
        case '\r': Put("\\r"); break;
        case '\t': Put("\\t"); break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0xf]};
          Put(std::string_view(esc, sizeof(esc)));
        }
      }
      ++i;
      continue;
    }
    // A length of 0 is taken as no valid sequence here: one byte is replaced and the next byte is
    // tried afresh. Because len == 3 is tested first, s[i + 1] and s[i + 2] lie inside the text.
    const size_t len = Utf8SequenceLength(text.substr(i));
    if (len == 0) {
      Put(kReplacementCharacter);
      ++i;
    } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      // Line and paragraph separators end a line in older JavaScript.
      Put(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      Put(text.substr(i, len));
      i += len;
    }
  }
  Put('"');
}

void JsonWriter::Int(int64_t value) {
  // 24 bytes hold the longest int64 text, -9223372036854775808, which has 20 characters.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof(buf), value).ptr;
  Separate();
  Put(std::string_view(buf, static_cast<size_t>(end - buf)));
}

void JsonWriter::Bool(bool value) {
  Separate();
  Put(value ? "true" : "false");
}

void JsonWriter::Double(double value) {
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  char buf[40];
  // to_chars without a format gives the shortest round-trip text. For example, 3.0 gives "3",
  // which becomes "3.0", while 1e20 gives "1e+20" and gets nothing added.
  auto end = std::to_chars(buf, buf + sizeof(buf), value).ptr;
  std::string_view digits(buf, static_cast<size_t>(end - buf));
  Separate();
  Put(digits);
  // A whole number still reads as a fraction, as it was written.
  if (digits.find_first_of(".e") == std::string_view::npos) Put(".0");
}

void JsonWriter::Null() {
  Separate();
  Put("null");
}

void JsonWriter::LowerHex(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  Separate();
  Put('"');
  // Digits gather in a 64-byte buffer that is flushed each time it fills, that is, every 32 input
  // bytes. The final Put writes the rest, which is nothing when n is 0 or a multiple of 32; n of 0
  // still yields "".
  char buf[64];
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    buf[k++] = kDigits[bytes[i] >> 4];
    buf[k++] = kDigits[bytes[i] & 0xf];
    if (k == sizeof(buf)) {
      Put(std::string_view(buf, k));
      k = 0;
    }
  }
  Put(std::string_view(buf, k));
  Put('"');
}

void JsonWriter::Tree(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::boolean:
      Bool(value.get<bool>());
      break;
    case Type::number_integer:
      Int(value.get<int64_t>());
      break;
    // An unsigned value above the int64 range cannot pass through Int, so its digits are written
    // here directly.
    case Type::number_unsigned: {
      char buf[24];
      auto end = std::to_chars(buf, buf + sizeof(buf), value.get<uint64_t>()).ptr;
      Separate();
      Put(std::string_view(buf, static_cast<size_t>(end - buf)));
      break;
    }
    case Type::number_float:
      Double(value.get<double>());
      break;
    case Type::string:
      // This takes the const-reference overload, so tree texts are always escaped and copied,
      // never moved in.
      String(value.get_ref<const std::string&>());
      break;
    case Type::array:
      BeginArray();
      for (const auto& item : value) Tree(item);
      EndArray();
      break;
    case Type::object:
      BeginObject();
      for (const auto& [key, item] : value.items()) {
        Key(key);
        Tree(item);
      }
      EndObject();
      break;
    default:  // null, and nothing else a record holds
      Null();
      break;
  }
}

JsonText JsonWriter::Take() && { return std::move(text_); }

}  // namespace tarvolen
