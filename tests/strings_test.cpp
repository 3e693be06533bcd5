/*
 * Tests the printable-string search and the layers built on it. PrintableRunFinder cuts bytes, fed
 * in any number of pieces, into runs of at least four printable ASCII bytes and reports each run
 * with its offset. ExtractPrintableStrings keeps only the runs the loaded dictionary accepts, and
 * gives none rather than an empty list when no run is kept. Document::ScanStrings applies that
 * search to a clamped document range, and runCLIStrings and MaybeRunStringsMode print the kept
 * values one per line. Most tests load the test dictionary first, while the death tests run in
 * fresh processes with HOME unset to reach the dictionary-failure paths.
 */
#include "editor/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/cli_strings.h"
#include "dictionary_home.h"
#include "editor/document.h"
#include "editor/english.h"
#include "test_util.h"

namespace tarvolen {
namespace {

using testing::Bytes;
using testing::LoadTestDictionary;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using List = std::optional<std::vector<StringMatch>>;

// Turns offset/value pairs into the expected list so each case reads as one literal.
std::vector<StringMatch> Matches(std::initializer_list<std::pair<int64_t, const char*>> items) {
  std::vector<StringMatch> out;
  for (const auto& [offset, value] : items) out.push_back(StringMatch{offset, value});
  return out;
}

// Renders a result for failure messages; "none" keeps an absent list apart from an empty one,
// which prints as "[ ]".
std::string Describe(const List& list) {
  if (!list) return "none";
  std::string s = "[";
  for (const auto& m : *list) s += " " + std::to_string(m.Offset) + ":'" + m.Value + "'";
  return s + " ]";
}

// Text and binary mixed the way real files mix them: words, sentences, format
// strings, addresses, CR LF and tab breaks, UTF-8 letters, control bytes, runs
// of every short length, and random bytes.
std::vector<uint8_t> MixedContent(size_t size, uint32_t seed) {
  // Ordinary words sit beside pieces the tests show as rejected, such as "QZXJ", along with CR LF,
  // tab and UTF-8 bytes, so runs both pass and fail acceptance.
  static const char* pieces[] = {
      "hello",        "the quick brown fox", "%5.2f",  "192.168.1.1", "1.2.840.113549", "abc",
      "QZXJ",         "xthex",               "tion",   "caf\xc3\xa9", "line one\r\nline two\n",
      "one\ttwo",     "zzzzz",               "GetProcAddress", "libc.so.6", "eron", "aaaaa",
  };
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  while (out.size() < size) {
    // Values 0 and 1 (half the draws) append a piece; the rest append random bytes.
    switch (rng() % 4) {
      case 0:
      case 1: {
        const char* p = pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        out.insert(out.end(), p, p + std::strlen(p));
        // Half the pieces get a NUL, which ends the run, or a space, which joins the piece to
        // whatever printable bytes follow.
        if (rng() % 2) out.push_back(static_cast<uint8_t>(rng() % 2 ? 0 : ' '));
        break;
      }
      default: {
        // Between 0 and 39 random bytes, so a gap may be empty and two pieces may touch.
        size_t n = rng() % 40;
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(rng()));
      }
    }
  }
  // The last append can overshoot, so the buffer is cut to exactly size, possibly inside a run.
  out.resize(size);
  return out;
}

// --- ExtractPrintableStrings ---

TEST(ExtractPrintableStringsTest, CutsRunsAndKeepsTheAcceptedOnes) {
  // A false result means the dictionary loaded; acceptance of runs depends on it.
  ASSERT_FALSE(LoadTestDictionary());
  struct Case {
    std::string data;
    int64_t base;
    List want;
  };
  // Offsets are the run's index plus base: "hello" after five control bytes with base 100 reports
  // 105. In "caf\xc3\xa9 hello" the bytes 0xc3 0xa9 end the 3-byte run "caf", which is dropped,
  // and " hello" starts at 5.
  const Case cases[] = {
      {"hello\tworld", 0, Matches({{0, "hello"}, {6, "world"}})},
      {"\x01\x02\x03\x04\x05hello", 100, Matches({{105, "hello"}})},
      {"text", 7, Matches({{7, "text"}})},  // exactly 4 bytes, at the end
      {"the", 0, std::nullopt},           // 3 bytes are never tested
      {std::string("the\0text\0", 9), 0, Matches({{4, "text"}})},
      {"1.2.3.4/33", 0, std::nullopt},    // rejected whole, no part tried
      {"QZXJ qzxj", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"line one\r\nline two\n", 0, Matches({{0, "line one"}, {10, "line two"}})},
      {"caf\xc3\xa9 hello", 0, Matches({{5, " hello"}})},  // 0x80 and up end a run
      {"text\x7ftext\x1ftext\xfftext", 0, Matches({{0, "text"}, {5, "text"}, {10, "text"}, {15, "text"}})},
      {std::string("~~~~ ") + "!@#$", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto data = Bytes(c.data);
    List got = ExtractPrintableStrings(data, c.base);
    EXPECT_EQ(got, c.want) << "data '" << c.data << "': got " << Describe(got);
  }
}

// Offsets are serialized as full 64-bit numbers: 1 << 40 prints as 1099511627776.
TEST(ExtractPrintableStringsTest, ResultsConvertToJson) {
  EXPECT_EQ(testing::Text(std::vector<StringMatch>{{5, "hello"}, {1LL << 40, "%d"}}),
            R"([{"offset":5,"value":"hello"},{"offset":1099511627776,"value":"%d"}])");
}

// Runs of every length around the finder's 64-byte steps, with the bytes on
// both sides of the printable range, against a byte-by-byte reading.
TEST(PrintableRunFinderTest, FindsTheSameRunsAsAByteByByteReading) {
  // A fixed seed makes a failing round reproducible from its number.
  std::mt19937 rng(13);
  // Bytes on both sides of the printable range 0x20..0x7e, including tab, LF, CR, DEL and high
  // bytes, all of which must end a run.
  const uint8_t edges[] = {0x00, 0x09, 0x0a, 0x0d, 0x1f, 0x7f, 0x80, 0xa0, 0xff};
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> data;
    while (data.size() < 3000) {
      // Odd rounds use runs under 8 bytes, near the 4-byte minimum; even rounds use runs up to 139
      // bytes, which cross 64-byte steps.
      size_t run = rng() % (round % 2 ? 8 : 140);
      for (size_t k = 0; k < run; ++k) data.push_back(static_cast<uint8_t>(0x20 + rng() % 95));
      // Sometimes a run ends on 0x20 or 0x7e, the inclusive ends of the range.
      if (rng() % 3 == 0) data.push_back(rng() % 2 ? 0x20 : 0x7e);
      size_t gap = 1 + rng() % 3;
      for (size_t k = 0; k < gap; ++k) data.push_back(edges[rng() % sizeof(edges)]);
    }
    // Dropping 0 to 3 bytes lets the data end inside a run or inside a gap.
    data.resize(data.size() - rng() % 4);  // sometimes ending inside a run

    std::vector<std::pair<int64_t, std::string>> want, got;
    size_t start = 0;
    // The reference reading goes to k == size so a run reaching the end is still flushed; for
    // "ab\0text", k=2 drops "ab" and sets start=3, then k=7 records "text" at 3.
    for (size_t k = 0; k <= data.size(); ++k) {
      if (k < data.size() && data[k] >= 0x20 && data[k] <= 0x7e) continue;
      if (k - start >= 4) want.emplace_back(static_cast<int64_t>(start), std::string(data.begin() + start, data.begin() + k));
      start = k + 1;
    }
    // The finder reports every run of four or more bytes; no dictionary filtering happens here.
    PrintableRunFinder finder;
    auto collect = [&](int64_t off, std::string_view t) { got.emplace_back(off, t); };
    finder.Feed(data, collect);
    // Finish reports a run still open at the end of the data, which Feed alone does not.
    finder.Finish(collect);
    ASSERT_EQ(got, want) << "round " << round;
  }
}

// The finder sees data in pieces as one buffer: every way of cutting gives the
// same runs, offsets included.
TEST(PrintableRunFinderTest, PiecesGiveTheSameRunsAsOneBuffer) {
  auto data = MixedContent(20000, 3);
  std::vector<std::pair<int64_t, std::string>> whole;
  // Both finders take the same constructor argument, so the whole-buffer result is a fair
  // reference.
  PrintableRunFinder one(50);
  auto collectWhole = [&](int64_t off, std::string_view t) { whole.emplace_back(off, t); };
  one.Feed(data, collectWhole);
  one.Finish(collectWhole);
  // Makes sure the data holds enough runs for the comparison to mean something.
  ASSERT_GT(whole.size(), 100u);

  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::pair<int64_t, std::string>> pieces;
    PrintableRunFinder finder(50);
    auto collect = [&](int64_t off, std::string_view t) { pieces.emplace_back(off, t); };
    size_t pos = 0;
    while (pos < data.size()) {
      // Early rounds cut pieces under 8 bytes, later ones under 3000; n can be 0, so empty Feed
      // calls are exercised too.
      size_t n = std::min<size_t>(data.size() - pos, rng() % (round < 10 ? 8 : 3000));
      finder.Feed(std::span<const uint8_t>(data.data() + pos, n), collect);
      pos += n;
    }
    finder.Finish(collect);
    ASSERT_EQ(pieces, whole) << "round " << round;
  }
}

// --- Document::ScanStrings ---

TEST(ScanStringsTest, RangesOutsideTheDocumentAnswerAnEmptyList) {
  ASSERT_FALSE(LoadTestDictionary());
  // An empty document has no in-range bytes, so every request answers an empty list, not none.
  auto empty = Document::NewEmpty();
  for (auto [start, length] : {std::pair<int64_t, int64_t>{0, 10}, {-1, 5}, {0, 0}, {5, 5}}) {
    auto r = empty->ScanStrings(start, length);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), List(std::vector<StringMatch>{})) << start << "," << length;
  }

  TempDir dir;
  // Layout: 0x01 at 0, "hello" at 1..5, 0x02 at 6, "world" at 7..11, 0x03 at 12, "qzxj" at 13..16.
  WriteFile(dir.File("f"), std::string("\x01hello\x02world\x03qzxj"));  // 17 bytes
  auto doc = Document::Open(dir.File("f")).value();
  struct Case {
    int64_t start, length;
    List want;
  };
  // A start outside the document or a length of zero or less gives an empty list. An in-range
  // request with nothing accepted gives none. The end is clamped to the size, and runs are cut at
  // the range edges.
  const Case cases[] = {
      {-1, 17, std::vector<StringMatch>{}},
      {17, 5, std::vector<StringMatch>{}},      // start at the size
      {1000, 5, std::vector<StringMatch>{}},
      {0, 0, std::vector<StringMatch>{}},
      {0, -3, std::vector<StringMatch>{}},
      {0, 1000, Matches({{1, "hello"}, {7, "world"}})},  // cut at the end
      {2, 1000, Matches({{7, "world"}})},                 // 'ello' alone is not accepted
      {1, 4, Matches({{1, "hell"}})},                     // a run seen only inside the range
      {13, 4, std::nullopt},                              // nothing accepted: none, not empty
  };
  for (const Case& c : cases) {
    auto r = doc->ScanStrings(c.start, c.length);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), c.want) << c.start << "," << c.length << ": got " << Describe(r.value());
  }
}

// The document is read in pieces; runs that cross the pieces, and runs longer
// than a piece, come out as from one buffer over the whole range.
TEST(ScanStringsTest, SameResultsAsOneBufferForAnyRange) {
  ASSERT_FALSE(LoadTestDictionary());
  const size_t mib = 1 << 20;
  auto data = MixedContent(3 * mib + 12345, 5);
  // Overwrites generated bytes at fixed places: a run across the 1 MiB mark, a 1.5 million byte
  // run, and a run ending the file.
  auto put = [&](size_t at, const std::string& s) { std::memcpy(data.data() + at, s.data(), s.size()); };
  put(mib - 3, "\x01the boundary\x01");
  put(2 * mib - 6, std::string("\x01") + std::string(1500000, 'e') + "\x01");  // longer than a piece
  put(3 * mib + 12345 - 5, "\x01" "text");                                     // a run at the very end

  TempDir dir;
  WriteFile(dir.File("mixed"), data);
  auto doc = Document::Open(dir.File("mixed")).value();
  // Edits split the content into several pieces over the file and memory.
  auto inserted = Bytes("inserted words");
  // Each edit is mirrored on data so the buffer stays an exact reference for the edited document.
  doc->Insert(mib + 7, inserted);
  data.insert(data.begin() + mib + 7, inserted.begin(), inserted.end());
  doc->Delete(2 * mib + 100, 3);
  data.erase(data.begin() + 2 * mib + 100, data.begin() + 2 * mib + 103);
  ASSERT_EQ(doc->Size(), static_cast<int64_t>(data.size()));

  const int64_t size = static_cast<int64_t>(data.size());
  // Ranges cover the whole document, a length far past the end, a 3-byte range too short for any
  // run, starts near the 1 MiB mark, and the last four bytes.
  const std::pair<int64_t, int64_t> ranges[] = {
      {0, size}, {0, 1LL << 40}, {mib - 1, 3}, {mib - 2, size}, {12345, 2 * mib + 7}, {size - 4, 4}};
  for (auto [start, length] : ranges) {
    // Clamps the length to the document end the way ScanStrings is expected to; every start here
    // is inside the document.
    int64_t n = std::min(length, size - start);
    auto want = ExtractPrintableStrings(std::span<const uint8_t>(data.data() + start, static_cast<size_t>(n)),
                                        start);
    auto got = doc->ScanStrings(start, length);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), want) << start << "," << length;
  }
}

TEST(ScanStringsTest, AReadFailureIsReturnedWithoutPartialResults) {
  ASSERT_FALSE(LoadTestDictionary());
  TempDir dir;
  WriteFile(dir.File("f"), std::string("hello world"));
  auto doc = Document::Open(dir.File("f")).value();
  // After Close the next read fails with EBADF. The error carries that message, and no list is
  // returned alongside it.
  ASSERT_FALSE(doc->Close());
  auto r = doc->ScanStrings(0, 100);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), std::strerror(EBADF));
  EXPECT_FALSE(r.has_value());
}

// In a fresh process: with HOME unset the dictionary cannot load, and every
// in-range request fails with its error while out-of-range ones still answer
// an empty list (and so never try to load it).
TEST(ScanStringsDeathTest, ADictionaryFailureFailsEveryInRangeRequest) {
  // The threadsafe style re-runs the test binary for the child, so the dictionary has not been
  // loaded there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = true;
        {
          unsetenv("HOME");
          TempDir dir;
          WriteFile(dir.File("f"), std::string("hello world"));
          auto doc = Document::Open(dir.File("f")).value();
          auto outside = doc->ScanStrings(-1, 5);
          ok = ok && outside.ok() && outside.value() == List(std::vector<StringMatch>{});
          for (int i = 0; i < 2; ++i) {
            // Asked twice, so the second request must also fail rather than succeed after the
            // first failure.
            auto r = doc->ScanStrings(0, 5);
            ok = ok && !r.ok() && !r.has_value() &&
                 r.error().message() == "failed to get user home directory: HOME is not set";
          }
          outside = doc->ScanStrings(11, 5);
          ok = ok && outside.ok() && outside.value() == List(std::vector<StringMatch>{});
        }
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- the command-line strings mode ---

struct CLIOutput {
  // Exit status and everything written to the two descriptors.
  int status;
  std::string out, err;
};

// Sends output to files in dir, truncated on each call so cases do not accumulate, and reads them
// only after both are closed.
CLIOutput RunCLI(const TempDir& dir, const std::string& path) {
  int out = ::open(dir.File("stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(dir.File("stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int status = runCLIStrings(path, out, err);
  ::close(out);
  ::close(err);
  auto o = ReadFile(dir.File("stdout")), e = ReadFile(dir.File("stderr"));
  return {status, std::string(o.begin(), o.end()), std::string(e.begin(), e.end())};
}

// Expected output is each kept value followed by a newline, in offset order.
TEST(CLIStringsTest, PrintsTheValuesOfTheWholeFileScan) {
  ASSERT_FALSE(LoadTestDictionary());
  // Runs across the 4 KiB reads, a run longer than a read, and a run at the end.
  auto data = MixedContent(300000, 9);
  std::string longRun = "\x01" + std::string(10000, 'a') + " the end\x01";
  // The long run starts 5000 bytes before the 40960 read boundary and crosses two more; "hello"
  // straddles 81920 by two bytes.
  std::memcpy(data.data() + 4096 * 10 - 5000, longRun.data(), longRun.size());
  std::memcpy(data.data() + 4096 * 20 - 2, "\x01hello\x01", 7);
  std::memcpy(data.data() + data.size() - 6, "\x01hello", 6);

  TempDir dir;
  WriteFile(dir.File("in"), data);
  std::string want;
  auto matches = ExtractPrintableStrings(data, 0);
  ASSERT_TRUE(matches.has_value());
  for (const auto& m : *matches) want += m.Value + "\n";
  // Guards that the expected output is substantial, over 10000 bytes.
  ASSERT_GT(want.size(), 10000u);

  CLIOutput r = RunCLI(dir, dir.File("in"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, want);
}

TEST(CLIStringsTest, SmallFiles) {
  ASSERT_FALSE(LoadTestDictionary());
  struct Case {
    std::string content, out;
  };
  // CR, LF and tab end runs, and the pieces under four bytes ("the", "r", "sum") are dropped;
  // "QZXJ" is rejected while "hello" is kept each time.
  const Case cases[] = {
      {"", ""},
      {"the", ""},
      {"text", "text\n"},
      {"line one\r\nline two\r\n", "line one\nline two\n"},
      {"hello\tworld", "hello\nworld\n"},
      {"the\tworld", "world\n"},
      {"r\xc3\xa9sum\xc3\xa9 made", " made\n"},  // "sum" is cut to 3 bytes
      {"QZXJ\nhello\nQZXJ\nhello", "hello\nhello\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir.File("in"), c.content);
    CLIOutput r = RunCLI(dir, dir.File("in"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out) << "content '" << c.content << "'";
    EXPECT_EQ(r.err, "");
  }
}

TEST(CLIStringsTest, ReadsPipesToTheirEnd) {
  ASSERT_FALSE(LoadTestDictionary());
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // Opening a FIFO blocks until both ends are open, so the writer must run on its own thread while
  // RunCLI opens the read end.
  std::thread writer([&] {
    int fd = ::open(dir.File("fifo").c_str(), O_WRONLY | O_CLOEXEC);
    std::string text;
    // 12000 bytes, so the output is read to end-of-file over several reads.
    for (int i = 0; i < 2000; ++i) text += "hello\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  });
  CLIOutput r = RunCLI(dir, dir.File("fifo"));
  writer.join();
  EXPECT_EQ(r.status, 0);
  std::string want;
  for (int i = 0; i < 2000; ++i) want += "hello\n";
  EXPECT_EQ(r.out, want);
}

TEST(CLIStringsTest, FailuresAndTheirMessages) {
  ASSERT_FALSE(LoadTestDictionary());
  TempDir dir;
  // A missing path fails at open; a directory opens but fails at read with EISDIR.
  CLIOutput missing = RunCLI(dir, dir.File("missing"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error opening file: No such file or directory\n");
  EXPECT_EQ(missing.out, "");

  CLIOutput directory = RunCLI(dir, dir.path());
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, "Error reading file: Is a directory\n");
}

// In fresh processes, where the dictionary is not loaded yet.
TEST(CLIStringsDeathTest, DictionaryFailureAndOrderOfChecks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the one-argument form the message goes to the process's stderr. The missing file reports
  // its open error even with HOME unset, so the file is opened before the dictionary loads.
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        _exit(runCLIStrings("/nonexistent/file"));
      },
      ::testing::ExitedWithCode(1), "^Error opening file: No such file or directory\n$");
  // /dev/null opens, so the dictionary failure is what stops it.
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        _exit(runCLIStrings("/dev/null"));
      },
      ::testing::ExitedWithCode(1),
      "^Error initializing dictionary: failed to get user home directory: HOME is not set\n$");
}

// A reader that goes away must not end the process: the lines are lost, the
// file is still read to its end and the status is 0.
TEST(CLIStringsDeathTest, AClosedPipeDoesNotKillTheProcess) {
  // The process is expected to survive writes to a closed pipe, with no stderr output and status
  // 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int status = 2;
        {
          TempDir dir;
          std::string text;
          for (int i = 0; i < 100000; ++i) text += "hello world\n";
          WriteFile(dir.File("in"), text);
          int fds[2];
          if (::pipe(fds) == 0 && !LoadTestDictionary()) {
            ::close(fds[0]);
            // The read end is already closed and 1.2 MB of lines exceeds a pipe's buffer, so
            // writes to fds[1] fail.
            status = runCLIStrings(dir.File("in"), fds[1], STDERR_FILENO);
          }
        }
        std::exit(status);  // not _exit: the scratch home of the dictionary is removed at exit
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Only argv[1] exactly "--strings", "-strings" or "strings" enters the mode; anything else gives
// no status. Without a path it prints usage with argv[0] and gives 1; arguments after the path are
// ignored.
TEST(StringsModeTest, TheWordsAndTheUsageLine) {
  ASSERT_FALSE(LoadTestDictionary());
  TempDir dir;
  WriteFile(dir.File("in"), std::string("hello\n"));
  std::string in = dir.File("in");
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"./tarvolen"}, std::nullopt, "", ""},
      {{"./tarvolen", "file.bin"}, std::nullopt, "", ""},
      {{"./tarvolen", "--STRINGS", in}, std::nullopt, "", ""},
      {{"./tarvolen", "--strings=" + in}, std::nullopt, "", ""},
      {{"./tarvolen", "strings2", in}, std::nullopt, "", ""},
      {{"/opt/bin/tarvolen", "--strings"}, 1, "", "Usage: /opt/bin/tarvolen --strings <file_path>\n"},
      {{"tv", "-strings"}, 1, "", "Usage: tv -strings <file_path>\n"},
      {{"tv", "strings"}, 1, "", "Usage: tv strings <file_path>\n"},
      {{"tv", "--strings", in}, 0, "hello\n", ""},
      {{"tv", "strings", in, "ignored", "--strings"}, 0, "hello\n", ""},
      {{"tv", "-strings", dir.File("nope")}, 1, "", "Error opening file: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    // Null-terminated like the argv handed to main.
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out = ::open(dir.File("stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(dir.File("stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto status = MaybeRunStringsMode(static_cast<int>(c.args.size()), argv.data(), out, err);
    ::close(out);
    ::close(err);
    auto o = ReadFile(dir.File("stdout")), e = ReadFile(dir.File("stderr"));
    // Labels failures with the mode argument, or "(none)" when there is none.
    std::string what = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(status, c.status) << what;
    EXPECT_EQ(std::string(o.begin(), o.end()), c.out) << what;
    EXPECT_EQ(std::string(e.begin(), e.end()), c.err) << what;
  }
}

}  // namespace
}  // namespace tarvolen
