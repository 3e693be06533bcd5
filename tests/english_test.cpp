/*
 * Tests the English-text filter: LooksEnglish and the scores and matchers behind it, the gzip word
 * list built into the program, loadDictionary, and LoadOnce. loadDictionary unpacks the built-in
 * list into a cache file under a home directory the first time and reads that file into a WordSet;
 * LoadOnce runs a loading a single time and keeps its outcome. Local helpers unpack gzip with
 * zlib, list a directory and test whether a path exists, so the tests can compare the cache with
 * the unpacked list and check that no temporary files are left. Tests that need words call
 * LoadTestDictionary first, which returns a false Error on success.
 */
#include "editor/english.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "dictionary_home.h"
#include "test_util.h"

namespace tarvolen {
namespace {

using testing::FifoWatchdog;
using testing::LoadTestDictionary;
using testing::NodeState;
using testing::SpecialKind;
using testing::SpecialKinds;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Window bits of 15 + 16 make zlib expect a gzip header and trailer rather than a zlib stream.
// inflate is called until it stops returning Z_OK, and the test expects one gzip member with no
// bytes after it. EXPECT is used rather than ASSERT, so the helper still returns what it unpacked.
std::string Gunzip(std::span<const uint8_t> packed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = const_cast<Bytef*>(packed.data());
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buf[1 << 16];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Buffer size less the space still free is what this pass produced.
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "data after the gzip member";
  inflateEnd(&zs);
  return out;
}

std::string AsString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Sorted, without "." and ".."; a missing directory gives an empty list.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// stat follows links and succeeds for any kind of node, not only regular files.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// --- the filter ---

TEST(LooksEnglishTest, AcceptsAndRejectsTheDocumentedExamples) {
  ASSERT_FALSE(LoadTestDictionary()) << LoadTestDictionary().message();
  struct Case {
    const char* text;
    bool accepted;
    const char* why;
  };
  // Each row's reason names the check that decides it. For example, "eron" scores exactly 0.03 and
  // is rejected, so the bigram check needs a score strictly above that.
  const Case cases[] = {
      {"abc", false, "shorter than 4 bytes"},
      {"QZXJ", false, "no test accepts it"},
      {"text", true, "a 4-letter dictionary word"},
      {"hello", true, "a dictionary word"},
      {"HELLO", true, "lower-cased before the lookup"},
      {"Hello, World!", true, "the run 'hello'"},
      {"helloworld", true, "not a word as a whole, but chi-square about 28.4"},
      {"aaaaa", true, "chi-square about 56.2"},
      {"zzzzz", false, "chi-square about 6751.8"},
      {"xthex", true, "bigram score 0.050"},
      {"tion", false, "bigram score 0.024"},
      {"eron", false, "bigram score exactly 0.03, not above"},
      {"0x%08X", true, "format specifier"},
      {"%5.2f", true, "format specifier"},
      {"%hhd", true, "format specifier"},
      {"%[a-z]", true, "scan set"},
      {"50% off", true, "'% o': a space flag and the o conversion"},
      {"192.168.1.1", true, "IPv4 address"},
      {"fe80::1", true, "IPv6 address"},
      {"10.0.0.0/8", true, "network"},
      {"1.2.3.4/33", false, "prefix too long, and nothing else accepts it"},
      {"1.23", true, "object identifier"},
      {"1.2.840.113549", true, "object identifier"},
      {"3.14", false, "an identifier starts with 0, 1 or 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LooksEnglish(c.text), c.accepted) << "'" << c.text << "': " << c.why;
  }
}

// Chi-square scores are compared within 0.05. 9999.0 is the result for fewer than 5 letters:
// "ab_12345678.cd" has only 4, however long the text.
TEST(LooksEnglishTest, ScoresMatchTheTables) {
  EXPECT_NEAR(chiSquareEnglishScore("helloworld"), 28.4, 0.05);
  EXPECT_NEAR(chiSquareEnglishScore("aaaaa"), 56.2, 0.05);
  EXPECT_NEAR(chiSquareEnglishScore("zzzzz"), 6751.8, 0.05);
  EXPECT_NEAR(chiSquareEnglishScore("xthex"), 535.4, 0.05);
  // Letters only, case ignored: the same text in capitals with punctuation.
  EXPECT_EQ(chiSquareEnglishScore("H-E-L-L-O w.o.r.l.d"), chiSquareEnglishScore("helloworld"));
  // Under 5 letters, however long the text.
  EXPECT_EQ(chiSquareEnglishScore("ab_12345678.cd"), 9999.0);

  // Exact double comparisons: the expected sums are computed in the test in the same way. "THE"
  // matches "xthex", so case does not change the bigram score; a single letter has no pair and
  // scores 0.
  EXPECT_EQ(englishBigramScore("xthex"), 0.027 + 0.023);
  EXPECT_EQ(englishBigramScore("tion"), 0.011 + 0.013);
  EXPECT_EQ(englishBigramScore("eron"), 0.03);
  EXPECT_EQ(englishBigramScore("THE"), 0.027 + 0.023);
  EXPECT_EQ(englishBigramScore("t"), 0.0);
  EXPECT_EQ(englishBigramScore("QZXJ"), 0.0);
}

TEST(LooksEnglishTest, IPAddressesAndNetworks) {
  struct Case {
    const char* text;
    bool ip;
  };
  // Octets must be at most 255 with no leading zero, and there must be exactly four. A zone suffix
  // is rejected. A prefix must be a plain number from 0 up to 32 for IPv4 or 128 for IPv6, and one
  // too large to parse is rejected.
  const Case cases[] = {
      {"192.168.1.1", true},     {"0.0.0.0", true},         {"255.255.255.255", true},
      {"256.1.1.1", false},      {"01.2.3.4", false},       {"1.2.3", false},
      {"1.2.3.4.5", false},      {"fe80::1", true},         {"::", true},
      {"::ffff:1.2.3.4", true},  {"1:2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},        {"12345::1", false},       {"fe80::1%eth0", false},
      {"10.0.0.0/8", true},      {"1.2.3.4/32", true},      {"1.2.3.4/33", false},
      {"1.2.3.4/0", true},       {"2001:db8::/128", true},  {"2001:db8::/129", false},
      {"1.2.3.4/", false},       {"1.2.3.4/-1", false},     {"1.2.3.4/8a", false},
      {"1.2.3.4/99999999999999999999", false},            {"/8", false},
      {"hello", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isIP(c.text), c.ip) << c.text;
}

// The hand-written matchers must answer exactly as the patterns they stand
// for. Random texts over the characters that matter to the patterns.
TEST(LooksEnglishTest, MatchersAgreeWithThePatterns) {
  // The RE2 patterns are the reference: the format specifier may occur anywhere (PartialMatch),
  // while an object identifier must be the whole text (FullMatch).
  RE2 format{std::string(kFormatSpecifierPattern)};
  RE2 oid{std::string(kOIDPattern)};
  ASSERT_TRUE(format.ok());
  ASSERT_TRUE(oid.ok());

  // A fixed seed reproduces any failing text. Repeated characters in the alphabets, such as "%%%"
  // and "....", make them more likely, so that enough texts match.
  std::mt19937 rng(7);
  const std::string formatChars = "%%%-+ #0123456789..hhllljztLdiuoxXfFeEgGaAcspn[]]x0qQ";
  const std::string oidChars = "0123456789....";
  int formatHits = 0, oidHits = 0;
  for (int i = 0; i < 200000; ++i) {
    // Lengths of 0 to 8 for format texts and 0 to 7 for identifier texts, so the empty text is
    // tested too.
    std::string s(rng() % 9, ' ');
    for (char& c : s) c = formatChars[rng() % formatChars.size()];
    bool want = RE2::PartialMatch(s, format);
    formatHits += want;
    ASSERT_EQ(hasFormatSpecifier(s), want) << "'" << s << "'";

    std::string t(rng() % 8, ' ');
    for (char& c : t) c = oidChars[rng() % oidChars.size()];
    want = RE2::FullMatch(t, oid);
    oidHits += want;
    ASSERT_EQ(isOID(t), want) << "'" << t << "'";
  }
  // Both sides of each answer were exercised.
  EXPECT_GT(formatHits, 1000);
  EXPECT_GT(oidHits, 1000);
}

// A run has no length limit: every test must stay linear and keep the stack
// flat on long runs, including the ones that look like patterns.
TEST(LooksEnglishTest, LongRunsAreHandled) {
  ASSERT_FALSE(LoadTestDictionary());
  // 8 << 20 is 8 MiB.
  const size_t n = 8 << 20;
  std::string scanSets;
  while (scanSets.size() < n) scanSets += "%[";
  // Without a closing ']' no scan set is complete; the single ']' added at the very end makes it
  // one, so the matcher has to look at the whole run.
  EXPECT_FALSE(hasFormatSpecifier(scanSets));
  scanSets += "]";
  EXPECT_TRUE(hasFormatSpecifier(scanSets));

  std::string oid = "1";
  while (oid.size() < n) oid += ".12345";
  EXPECT_TRUE(LooksEnglish(oid));
  oid += ".";
  EXPECT_FALSE(isOID(oid));

  EXPECT_FALSE(LooksEnglish(std::string(n, 'z')));
  // Over 8 MiB of 'q' with " the" after it must still be accepted.
  EXPECT_TRUE(LooksEnglish(std::string(n, 'q') + " the"));
}

// --- the built-in list ---

TEST(EmbeddedDictionaryTest, IsOneGzipMemberNamedWordsAlphaWithCRLFLines) {
  // Gzip layout (RFC 1952): the magic bytes 1f 8b, method 8, and flag bit 3 for a stored name. The
  // name starts after the 10-byte header and ends in a NUL, which EXPECT_STREQ reads up to. 18
  // bytes is the header plus the 8-byte trailer.
  auto packed = embeddedDictionary();
  ASSERT_GT(packed.size(), 18u);
  EXPECT_EQ(packed[0], 0x1f);
  EXPECT_EQ(packed[1], 0x8b);
  EXPECT_EQ(packed[2], 8);        // deflate
  ASSERT_EQ(packed[3] & 0x08, 8);  // a stored file name follows the 10-byte header
  EXPECT_STREQ(reinterpret_cast<const char*>(packed.data() + 10), "words_alpha.txt");

  std::string text = Gunzip(packed);
  ASSERT_GT(text.size(), 1000000u);
  // A final CRLF, together with find succeeding on each pass, means every line, including the
  // last, ends in CRLF.
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  size_t lines = 0;
  // lines counts one line per pass.
  for (size_t pos = 0; pos < text.size(); ++lines) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    ASSERT_FALSE(line.empty()) << "line " << lines;
    for (char c : line) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << line;
    }
    pos = end + 2;
  }
  EXPECT_GT(lines, 200000u);
}

TEST(EmbeddedDictionaryTest, HoldsEnglishWordsAndFunctionNames) {
  TempDir home;
  WordSet words;
  // loadDictionary returns a false Error on success.
  ASSERT_FALSE(loadDictionary(home.path().c_str(), embeddedDictionary(), &words));
  for (const char* w : {"text", "hello", "world", "the", "malloc", "printf", "strlen", "memcpy", "fopen",
                        "pthread_create", "pthread_mutex_lock"}) {
    EXPECT_TRUE(words.Contains(w)) << w;
  }
  // Contains matches exactly and the list is lower case, so "Hello" is not found; the empty string
  // is never a word.
  for (const char* w : {"tion", "eron", "helloworld", "xthex", "zzzzz", "qzxj", "aaaaa", "Hello", ""}) {
    EXPECT_FALSE(words.Contains(w)) << w;
  }
}

// --- loading ---

TEST(LoadDictionaryTest, FirstLoadingWritesTheCacheAndCreatesTheDirectories) {
  TempDir tmp;
  // A home that does not exist yet, two levels down, so that every directory has to be created.
  std::string home = tmp.File("not/yet/home");
  // umask is fixed at 022 so that the modes can be checked, and restored right after loading.
  mode_t old = umask(022);
  WordSet words;
  Error err = loadDictionary(home.c_str(), embeddedDictionary(), &words);
  umask(old);
  ASSERT_FALSE(err) << err.message();

  std::string dir = home + "/.tarvolen";
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir + "/words_alpha.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the mask

  std::string text = Gunzip(embeddedDictionary());
  EXPECT_EQ(AsString(ReadFile(dir + "/words_alpha.txt")), text);
  EXPECT_EQ(DirEntries(dir), std::vector<std::string>{"words_alpha.txt"});  // no temporary left
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // A set of the same size as the line count means every line became one distinct word.
  EXPECT_EQ(words.size(), lines);
}

TEST(LoadDictionaryTest, AnExistingCacheIsReadAsItIsAndNeverRewritten) {
  TempDir home;
  ASSERT_EQ(::mkdir(home.File(".tarvolen").c_str(), 0755), 0);
  const std::string cache = home.File(".tarvolen/words_alpha.txt");
  // Mixed case, spaces and tabs, CR, blank lines, a repeated "alpha" and a last line without LF.
  // Four words are expected: lines are trimmed and lower-cased, blank ones are skipped and the
  // repeat counts once.
  const std::string content = "Alpha\r\n  beta \t\n\n \r\nGAMMA\nalpha\ndelta";  // last line without LF
  WriteFile(cache, content);

  WordSet words;
  ASSERT_FALSE(loadDictionary(home.path().c_str(), embeddedDictionary(), &words));
  EXPECT_EQ(words.size(), 4u);
  for (const char* w : {"alpha", "beta", "gamma", "delta"}) EXPECT_TRUE(words.Contains(w)) << w;
  // Nothing from the built-in list is added when a cache exists.
  EXPECT_FALSE(words.Contains("text"));
  EXPECT_EQ(AsString(ReadFile(cache)), content);

  // An empty cache: no words and no error.
  WriteFile(cache, std::string());
  WordSet none;
  EXPECT_FALSE(loadDictionary(home.path().c_str(), embeddedDictionary(), &none));
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(ReadFile(cache).size(), 0u);
}

TEST(LoadDictionaryTest, LinesUpTo65535BytesAreRead) {
  TempDir home;
  ASSERT_EQ(::mkdir(home.File(".tarvolen").c_str(), 0755), 0);
  const std::string cache = home.File(".tarvolen/words_alpha.txt");

  // 65535 bytes is the longest line that can be read; 65536 fails with "line too long".
  WriteFile(cache, "first\n" + std::string(65535, 'a') + "\nlast\n");
  WordSet fits;
  EXPECT_FALSE(loadDictionary(home.path().c_str(), embeddedDictionary(), &fits));
  EXPECT_TRUE(fits.Contains("last"));
  EXPECT_TRUE(fits.Contains(std::string(65535, 'a')));

  WriteFile(cache, "first\n" + std::string(65536, 'a') + "\nlast\n");
  WordSet tooLong;
  Error err = loadDictionary(home.path().c_str(), embeddedDictionary(), &tooLong);
  EXPECT_EQ(err.message(), "error reading dictionary file: line too long");
  // The words read before the error stay in the set.
  EXPECT_TRUE(tooLong.Contains("first"));  // words before the error stay
  EXPECT_FALSE(tooLong.Contains("last"));

  WriteFile(cache, "first\n" + std::string(65536, 'b'));  // a last line without LF
  WordSet lastTooLong;
  err = loadDictionary(home.path().c_str(), embeddedDictionary(), &lastTooLong);
  EXPECT_EQ(err.message(), "error reading dictionary file: line too long");
}

TEST(LoadDictionaryTest, FailuresNameTheirStep) {
  WordSet words;
  // A null or empty home directory both fail at the first step.
  EXPECT_EQ(loadDictionary(nullptr, embeddedDictionary(), &words).message().rfind(
                "failed to get user home directory: ", 0),
            0u);
  EXPECT_EQ(loadDictionary("", embeddedDictionary(), &words).message().rfind(
                "failed to get user home directory: ", 0),
            0u);

  TempDir fileHome;
  // A file where the directory should be fails when the directory is created.
  WriteFile(fileHome.File(".tarvolen"), "a file, not a directory");
  EXPECT_EQ(loadDictionary(fileHome.path().c_str(), embeddedDictionary(), &words).message(),
            "failed to create ~/.tarvolen directory: Not a directory");

  TempDir dirCache;
  ASSERT_EQ(::mkdir(dirCache.File(".tarvolen").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dirCache.File(".tarvolen/words_alpha.txt").c_str(), 0755), 0);
  EXPECT_EQ(loadDictionary(dirCache.path().c_str(), embeddedDictionary(), &words).message(),
            "error reading dictionary file: Is a directory");

  // Nothing that is no file is opened, so nothing waits on a FIFO.
  for (const SpecialKind& kind : SpecialKinds()) {
    // Directories are tested above, where reading gives "Is a directory".
    if (kind.name == "directory") continue;
    TempDir special;
    ASSERT_EQ(::mkdir(special.File(".tarvolen").c_str(), 0755), 0);
    const std::string cache = special.File(".tarvolen/words_alpha.txt");
    kind.make(cache);
    // The node's state before and after must match, so loading leaves it as it was.
    const std::string before = NodeState(cache);
    FifoWatchdog watchdog(cache);
    EXPECT_EQ(loadDictionary(special.path().c_str(), embeddedDictionary(), &words).message(),
              "failed to open dictionary file: not a regular file")
        << kind.name;
    EXPECT_FALSE(watchdog.Finish()) << kind.name;
    EXPECT_EQ(NodeState(cache), before) << kind.name;
  }

  TempDir badHeader;
  // Data that is not gzip fails before any cache file is written, and no words are added.
  std::vector<uint8_t> notGzip = {'n', 'o', 't', ' ', 'g', 'z', 'i', 'p', ' ', 'd', 'a', 't', 'a'};
  Error err = loadDictionary(badHeader.path().c_str(), notGzip, &words);
  EXPECT_EQ(err.message().rfind("failed to create gzip reader for embedded dict: ", 0), 0u) << err.message();
  EXPECT_FALSE(Exists(badHeader.File(".tarvolen/words_alpha.txt")));
  EXPECT_EQ(words.size(), 0u);
}

// An unpacking that fails part way (a damaged stream here; a full disk or an
// interrupted process alike) must leave no cache behind: a short one would be
// read, without complaint, by every later process.
TEST(LoadDictionaryTest, AFailedUnpackingLeavesNoCache) {
  auto good = embeddedDictionary();
  // Half the stream: inflating it ends early.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2));
  std::vector<uint8_t> corrupted(good.begin(), good.end());
  corrupted[corrupted.size() - 6] ^= 0xff;  // the stored CRC: the data decodes, the check fails

  // Both damaged inputs fail with the same prefix, add no words and leave the .tarvolen directory
  // empty, with no cache and no temporary file.
  for (const auto* packed : {&truncated, &corrupted}) {
    TempDir home;
    WordSet words;
    Error err = loadDictionary(home.path().c_str(), *packed, &words);
    EXPECT_EQ(err.message().rfind("failed to extract dictionary: ", 0), 0u) << err.message();
    EXPECT_EQ(words.size(), 0u);
    EXPECT_TRUE(DirEntries(home.File(".tarvolen")).empty());

    // The next process finds no cache and writes the whole list.
    WordSet again;
    ASSERT_FALSE(loadDictionary(home.path().c_str(), good, &again));
    EXPECT_EQ(AsString(ReadFile(home.File(".tarvolen/words_alpha.txt"))), Gunzip(good));
  }
}

// Several processes (windows) starting together: each unpacks its own copy and
// only the first renamed into place stays; every loading reads a whole list.
TEST(LoadDictionaryTest, ConcurrentFirstLoadingsAllReadTheWholeList) {
  TempDir home;
  // Six threads of one process stand for separate processes. Each must read the whole list, and
  // only one cache file with the full text may remain.
  const size_t kLoaders = 6;
  std::vector<WordSet> sets(kLoaders);
  std::vector<Error> errors(kLoaders);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kLoaders; ++i) {
    threads.emplace_back(
        [&, i] { errors[i] = loadDictionary(home.path().c_str(), embeddedDictionary(), &sets[i]); });
  }
  for (auto& t : threads) t.join();

  std::string text = Gunzip(embeddedDictionary());
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  for (size_t i = 0; i < kLoaders; ++i) {
    EXPECT_FALSE(errors[i]) << errors[i].message();
    EXPECT_EQ(sets[i].size(), lines);
  }
  EXPECT_EQ(DirEntries(home.File(".tarvolen")), std::vector<std::string>{"words_alpha.txt"});
  EXPECT_EQ(AsString(ReadFile(home.File(".tarvolen/words_alpha.txt"))), text);
}

// Eight threads call Run together. The first sleeps 100 ms so that the others arrive while it is
// still running; it runs once and every caller gets its message.
TEST(LoadOnceTest, RunsOnceWhileOthersWaitAndKeepsTheOutcome) {
  LoadOnce once;
  std::atomic<int> runs{0};
  auto slowFailure = [&] {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Error::New("first outcome");
  };
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = once.Run(slowFailure).message(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, "first outcome");

  // A failure is never retried.
  EXPECT_EQ(once.Run([&] { ++runs; return Error(); }).message(), "first outcome");
  EXPECT_EQ(runs.load(), 1);
}

// An exception counts as a failed outcome with the exception's text as its message, and the
// loading is not run again.
TEST(LoadOnceTest, AThrowingLoadingCountsAsFailedAndIsNotRunAgain) {
  LoadOnce once;
  int runs = 0;
  auto throwing = [&]() -> Error {
    ++runs;
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(once.Run(throwing).message(), "boom");
  EXPECT_EQ(once.Run(throwing).message(), "boom");
  EXPECT_EQ(runs, 1);
}

// 50000 distinct words grow the set several times. The duplicate "w17" and the empty string add
// nothing, so the size stays 50000. Contains finds whole words only: not the prefix "w", a word
// never added, or a word with a space after it.
TEST(WordSetTest, AddsOnceAndFindsWholeWordsOnly) {
  WordSet set;
  EXPECT_FALSE(set.Contains("word"));
  for (int i = 0; i < 50000; ++i) set.Add("w" + std::to_string(i));  // through several growths
  set.Add("w17");
  set.Add("");
  EXPECT_EQ(set.size(), 50000u);
  for (int i = 0; i < 50000; i += 997) EXPECT_TRUE(set.Contains("w" + std::to_string(i)));
  EXPECT_FALSE(set.Contains("w"));
  EXPECT_FALSE(set.Contains("w50000"));
  EXPECT_FALSE(set.Contains(""));
  EXPECT_FALSE(set.Contains("w1 "));
}

}  // namespace
}  // namespace tarvolen
