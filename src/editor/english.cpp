#include "editor/english.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "util/fd.h"
#include "util/paths.h"

namespace tarvolen {

namespace {

// Expected share of each letter a..z among the letters of English text.
constexpr double kEnglishLetterFrequencies[26] = {
    0.08167, 0.01492, 0.02782, 0.04253, 0.12702, 0.02228, 0.02015,  // a-g
    0.06094, 0.06966, 0.00153, 0.00772, 0.04025, 0.02406, 0.06749,  // h-n
    0.07507, 0.01929, 0.00095, 0.05987, 0.06327, 0.09056, 0.02758,  // o-u
    0.00978, 0.02360, 0.00150, 0.01974, 0.00074,                    // v-z
};

struct Bigram {
  char first, second;
  double value;
};
constexpr Bigram kEnglishBigramFrequencies[] = {
    {'t', 'h', 0.027}, {'h', 'e', 0.023}, {'i', 'n', 0.020}, {'e', 'r', 0.017},
    {'a', 'n', 0.016}, {'r', 'e', 0.014}, {'o', 'n', 0.013}, {'a', 't', 0.012},
    {'e', 'n', 0.012}, {'n', 'd', 0.011}, {'t', 'i', 0.011},
};

constexpr size_t kMaxLine = 65535;  // bytes a cache line may hold before its line feed
constexpr double kChiSquareLimit = 100.0;
constexpr double kBigramLimit = 0.03;

// The process's dictionary and its once-only loading.
WordSet englishDictionary;
LoadOnce dictionaryOnce;

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsIdentifierChar(char c) { return IsLetter(c) || c == '_' || c == '.'; }

// --- the dictionary test ---

// Whether some maximal run of letters (a run of kWordPattern in the lower-cased
// text) of 4 or more is a dictionary word as a whole.
bool HasDictionaryWord(std::string_view text, const WordSet& words) {
  std::string run;
  size_t i = 0, n = text.size();
  while (i < n) {
    if (!IsLetter(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < n && IsLetter(text[i])) ++i;
    if (i - start >= 4) {
      run.assign(text.data() + start, i - start);
      for (char& c : run) c = Lower(c);
      if (words.Contains(run)) return true;
    }
  }
  return false;
}

// Whether some maximal run of kIdentifierPattern in the lower-cased text scores
// below the chi-square limit.
bool HasEnglishLikeIdentifier(std::string_view text) {
  size_t i = 0, n = text.size();
  while (i < n) {
    if (!IsIdentifierChar(text[i])) {
      ++i;
      continue;
    }
    size_t start = i, letters = 0;
    for (; i < n && IsIdentifierChar(text[i]); ++i) letters += IsLetter(text[i]);
    // Fewer than 5 letters score 9999.0, which never passes.
    if (letters >= 5 && chiSquareEnglishScore(text.substr(start, i - start)) < kChiSquareLimit) {
      return true;
    }
  }
  return false;
}

// --- the format-specifier matcher ---

bool IsConversion(char c) {
  switch (c) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
    case 'a': case 'A': case 'c': case 's': case 'p': case 'n': case '%':
      return true;
    default:
      return false;
  }
}

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

bool IsLengthModifier(char c) {
  return c == 'h' || c == 'l' || c == 'j' || c == 'z' || c == 't' || c == 'L';
}

// A conversion character, or a scan set "[...]" holding no ']', at q. A scan
// set needs only some ']' after its '[': lastBracket is the position of the
// text's last ']' (npos when none), found once per text so that a long run of
// "%[" costs linear time.
bool ConversionAt(std::string_view s, size_t q, size_t lastBracket) {
  if (q >= s.size()) return false;
  if (IsConversion(s[q])) return true;
  return s[q] == '[' && lastBracket != std::string_view::npos && lastBracket > q;
}

// Whether the pattern, without its optional "0x" (which never decides whether
// a match exists), matches starting at the '%' at p.
//
// The flags, width and precision can be taken greedily: whatever follows them
// in the pattern (a length modifier, a conversion or '[') can never begin with
// a flag character, a digit or '.', so a shorter choice never leads to a match
// the longest one misses. Only the length modifier needs its alternatives
// tried, and none of its letters is a conversion character.
bool FormatSpecifierAt(std::string_view s, size_t p, size_t lastBracket) {
  size_t n = s.size();
  size_t q = p + 1;
  while (q < n && IsFlag(s[q])) ++q;
  while (q < n && IsDigit(s[q])) ++q;
  if (q < n && s[q] == '.') {
    if (q + 1 >= n || !IsDigit(s[q + 1])) return false;
    q += 2;
    while (q < n && IsDigit(s[q])) ++q;
  }
  if (ConversionAt(s, q, lastBracket)) return true;
  if (q < n && IsLengthModifier(s[q])) {
    if (ConversionAt(s, q + 1, lastBracket)) return true;
    if ((s[q] == 'h' || s[q] == 'l') && q + 1 < n && s[q + 1] == s[q] && ConversionAt(s, q + 2, lastBracket)) {
      return true;
    }
  }
  return false;
}

// --- the IP-address test ---

bool ParseAddress(std::string_view text, int* bits) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof(buf)) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  if (inet_pton(AF_INET, buf, addr) == 1) {
    *bits = 32;
    return true;
  }
  if (inet_pton(AF_INET6, buf, addr) == 1) {
    *bits = 128;
    return true;
  }
  return false;
}

// --- loading ---

// Creates path and its missing parents with mode 0755. An existing directory
// is success; an existing non-directory is ENOTDIR.
Error MakeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error::FromErrno(ENOTDIR);
  }
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return Error();  // "/" itself
  size_t slash = path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MakeDirs(path.substr(0, slash))) return e;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno(err);
  }
  return Error();
}

// The gzip decoder over the built-in stream. Opening reads the member's header;
// the CRC-32 and length are checked when the end of the member is reached.
class GzipReader {
 public:
  GzipReader() { std::memset(&zs_, 0, sizeof(zs_)); }
  ~GzipReader() {
    if (initialized_) inflateEnd(&zs_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  Error Open(std::span<const uint8_t> packed) {
    // 15 window bits + 16: gzip wrapper only.
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) return Error::New("cannot start the decoder");
    initialized_ = true;
    std::memset(&header_, 0, sizeof(header_));
    inflateGetHeader(&zs_, &header_);
    zs_.next_in = const_cast<Bytef*>(packed.data());
    zs_.avail_in = static_cast<uInt>(packed.size());
    // Z_BLOCK stops right after the header, before any data is decoded.
    unsigned char dummy;
    zs_.next_out = &dummy;
    zs_.avail_out = 0;
    int rc = inflate(&zs_, Z_BLOCK);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Error::New(Message("invalid header"));
    if (header_.done != 1) return Error::New("unexpected end of compressed data");
    return Error();
  }

  // Decodes into out; 0 at the end of the member. An error for a damaged or
  // truncated stream.
  Result<size_t> Read(std::span<uint8_t> out) {
    zs_.next_out = out.data();
    zs_.avail_out = static_cast<uInt>(out.size());
    // inflate may consume input without producing output (block headers), so
    // go on until there is output, the end, or an error.
    while (!done_ && zs_.avail_out == out.size()) {
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
      } else if (rc == Z_BUF_ERROR && zs_.avail_in == 0) {
        return Error::New("unexpected end of compressed data");
      } else if (rc == Z_MEM_ERROR) {
        return Error::FromErrno(ENOMEM);
      } else if (rc != Z_OK) {
        return Error::New(Message("invalid compressed data"));
      }
    }
    return out.size() - zs_.avail_out;
  }

 private:
  std::string Message(const char* fallback) const { return zs_.msg ? zs_.msg : fallback; }

  z_stream zs_;
  gz_header header_;
  bool initialized_ = false;
  bool done_ = false;
};

// Renames tmp to path unless path exists. Answers true when tmp now is path,
// false when another file already stood there (tmp is then left as it is).
Result<bool> PublishNoReplace(const std::string& tmp, const std::string& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    // A file system without the no-replace rename: a hard link refuses to
    // replace as well.
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return true;
    }
    err = errno;
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
      // Nor hard links: a plain rename after a last look is the best left.
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) return false;
      if (::rename(tmp.c_str(), path.c_str()) == 0) return true;
      err = errno;
    }
  }
  if (err == EEXIST) return false;
  return Error::FromErrno(err);
}

// Unpacks packed into the cache file at path (in directory dir). The text goes
// to a temporary file beside it, which is flushed to disk and then renamed
// into place, so an interrupted or failed unpacking never leaves a short cache
// behind, and a cache that another process put in place meanwhile is kept.
Error WriteCache(const std::string& dir, const std::string& path, std::span<const uint8_t> packed) {
  GzipReader reader;
  if (Error e = reader.Open(packed)) return e.Wrap("failed to create gzip reader for embedded dict: ");

  std::string tmp;
  auto created = CreateUniqueFile(dir, ".words_alpha.txt.*", O_RDWR, 0666, &tmp);
  if (!created.ok()) return created.error().Wrap("failed to create words_alpha.txt: ");
  UniqueFd out = std::move(created.value());

  auto discard = [&](Error e, std::string_view prefix) {
    out.reset();
    ::unlink(tmp.c_str());
    return e.Wrap(prefix);
  };
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto got = reader.Read(buf);
    if (!got.ok()) return discard(got.error(), "failed to extract dictionary: ");
    if (got.value() == 0) break;
    if (Error e = WriteFull(out.get(), std::span<const uint8_t>(buf.data(), got.value()))) {
      return discard(e, "failed to extract dictionary: ");
    }
  }
  if (::fsync(out.get()) != 0) return discard(Error::FromErrno(errno), "failed to extract dictionary: ");
  if (Error e = out.Close()) return discard(e, "failed to extract dictionary: ");

  auto published = PublishNoReplace(tmp, path);
  if (!published.ok()) return discard(published.error(), "failed to create words_alpha.txt: ");
  if (!published.value()) ::unlink(tmp.c_str());
  return Error();
}

void AddLine(std::string_view line, std::string* scratch, WordSet* words) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = line.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return;
  size_t e = line.find_last_not_of(kSpace);
  line = line.substr(b, e - b + 1);
  scratch->assign(line);
  for (char& c : *scratch) c = Lower(c);
  words->Add(*scratch);
}

// Reads the cache line by line into words. A line ends at a line feed; a last
// line without one counts. A line may hold at most kMaxLine bytes.
Error ReadWords(int fd, WordSet* words) {
  std::vector<char> buf(1 << 20);
  std::string pending;  // the start of a line cut by the end of a read
  std::string scratch;
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    if (r == 0) break;
    const char* p = buf.data();
    const char* end = p + r;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) {
        pending.append(p, end);
        if (pending.size() > kMaxLine) return Error::New("line too long");
        break;
      }
      std::string_view line(p, static_cast<size_t>(nl - p));
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (line.size() > kMaxLine) return Error::New("line too long");
      AddLine(line, &scratch, words);
      pending.clear();
      p = nl + 1;
    }
  }
  if (!pending.empty()) AddLine(pending, &scratch, words);
  return Error();
}

}  // namespace

// --- WordSet ---

uint64_t WordSet::Hash(std::string_view word) {
  // FNV-1a: words are short, and this is as fast as anything for them.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : word) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

size_t WordSet::find(std::string_view word, uint64_t hash) const {
  size_t mask = slots_.size() - 1;
  uint32_t tag = static_cast<uint32_t>(hash >> 32);
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.length == 0) return i;
    if (s.hash == tag && s.length == word.size() &&
        std::memcmp(text_.data() + s.offset, word.data(), word.size()) == 0) {
      return i;
    }
  }
}

void WordSet::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.length == 0) continue;
    uint64_t h = Hash(std::string_view(text_.data() + s.offset, s.length));
    size_t i = static_cast<size_t>(h) & mask;
    while (slots_[i].length != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void WordSet::Add(std::string_view word) {
  if (word.empty() || word.size() > UINT32_MAX) return;
  // At most half full, so that probe sequences stay short.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  uint64_t h = Hash(word);
  size_t i = find(word, h);
  if (slots_[i].length != 0) return;
  slots_[i] = Slot{text_.size(), static_cast<uint32_t>(word.size()), static_cast<uint32_t>(h >> 32)};
  text_.append(word);
  ++count_;
}

bool WordSet::Contains(std::string_view word) const {
  if (count_ == 0 || word.empty() || word.size() > UINT32_MAX) return false;
  return slots_[find(word, Hash(word))].length != 0;
}

size_t WordSet::MemoryBytes() const { return text_.capacity() + slots_.capacity() * sizeof(Slot); }

// --- LoadOnce ---

Error LoadOnce::Run(const std::function<Error()>& load) {
  std::call_once(once_, [&] {
    try {
      err_ = load();
    } catch (const std::bad_alloc&) {
      err_ = Error::FromErrno(ENOMEM);
    } catch (const std::exception& e) {
      err_ = Error::New(e.what());
    } catch (...) {
      err_ = Error::New("unknown failure");
    }
  });
  return err_;
}

// --- loading ---

Error loadDictionary(const char* home, std::span<const uint8_t> packed, WordSet* words) {
  if (home == nullptr || *home == '\0') {
    return Error::New("failed to get user home directory: HOME is not set");
  }
  std::string dir = std::string(home) + "/.tarvolen";
  if (Error e = MakeDirs(dir)) return e.Wrap("failed to create ~/.tarvolen directory: ");

  std::string path = dir + "/words_alpha.txt";
  struct stat st;
  const bool examined = ::stat(path.c_str(), &st) == 0;
  if (!examined && errno == ENOENT) {
    if (Error e = WriteCache(dir, path, packed)) return e;
  }
  // A FIFO, socket or device under the cache's name would hold the opening
  // (and the document lock of the scan that asked) or be read without end.
  // A directory opens and fails at the first read, as it always has.
  auto in = examined && S_ISDIR(st.st_mode) ? OpenReadOnly(path) : OpenRegularReadOnly(path);
  if (!in.ok()) return in.error().Wrap("failed to open dictionary file: ");
  if (Error e = ReadWords(in.value().get(), words)) return e.Wrap("error reading dictionary file: ");
  return Error();
}

Error InitializeDictionary() {
  return dictionaryOnce.Run(
      [] { return loadDictionary(std::getenv("HOME"), embeddedDictionary(), &englishDictionary); });
}

// --- the filter ---

double chiSquareEnglishScore(std::string_view text) {
  int64_t counts[26] = {};
  int64_t n = 0;
  for (char c : text) {
    if (IsLetter(c)) {
      ++counts[Lower(c) - 'a'];
      ++n;
    }
  }
  if (n < 5) return 9999.0;
  double sum = 0;
  for (int i = 0; i < 26; ++i) {
    double expected = kEnglishLetterFrequencies[i] * static_cast<double>(n);
    double diff = static_cast<double>(counts[i]) - expected;
    sum += diff * diff / (expected + 1e-9);
  }
  return sum;
}

double englishBigramScore(std::string_view text) {
  // The table as a 26 x 26 grid of letter pairs, 0 where a pair is absent
  // (adding 0.0 leaves the sum as it was).
  static const auto grid = [] {
    std::array<double, 26 * 26> g{};
    for (const Bigram& b : kEnglishBigramFrequencies) g[(b.first - 'a') * 26 + (b.second - 'a')] = b.value;
    return g;
  }();
  double sum = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    char a = Lower(text[i]), b = Lower(text[i + 1]);
    if (a >= 'a' && a <= 'z' && b >= 'a' && b <= 'z') {
      double v = grid[(a - 'a') * 26 + (b - 'a')];
      if (v != 0) sum += v;
    }
  }
  return sum;
}

bool isIP(std::string_view text) {
  // Most texts are ruled out by their characters alone, without a parse.
  for (char c : text) {
    char lower = Lower(c);
    if (!IsDigit(c) && !(lower >= 'a' && lower <= 'f') && c != ':' && c != '.' && c != '/') return false;
  }
  int bits;
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return ParseAddress(text, &bits);
  if (!ParseAddress(text.substr(0, slash), &bits)) return false;
  std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty()) return false;
  int value = 0;
  for (char c : prefix) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
    if (value > bits) return false;
  }
  return true;
}

bool isOID(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '2') return false;
  size_t i = 1;
  while (i < text.size()) {
    if (text[i] != '.' || i + 1 >= text.size() || !IsDigit(text[i + 1])) return false;
    i += 2;
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  return true;
}

bool hasFormatSpecifier(std::string_view text) {
  size_t p = text.find('%');
  if (p == std::string_view::npos) return false;
  size_t lastBracket = text.rfind(']');
  for (; p != std::string_view::npos; p = text.find('%', p + 1)) {
    if (FormatSpecifierAt(text, p, lastBracket)) return true;
  }
  return false;
}

bool LooksEnglish(std::string_view text) {
  if (text.size() < 4) return false;
  if (HasDictionaryWord(text, englishDictionary)) return true;
  if (HasEnglishLikeIdentifier(text)) return true;
  if (hasFormatSpecifier(text)) return true;
  if (englishBigramScore(text) > kBigramLimit) return true;
  if (isIP(text)) return true;
  return isOID(text);
}

}  // namespace tarvolen
