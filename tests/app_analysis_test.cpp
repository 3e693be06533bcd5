// The analysis operations through the dispatcher: the no-document answers and
// the JSON forms the page receives.

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/bridge.h"
#include "app_fixture.h"
#include "compress_fixtures.h"

namespace tarvolen {
namespace {

using nlohmann::json;

class AppAnalysisTest : public testing::AppFixture {
 protected:
  Result<json> Call(const std::string& method, const json& args = json::array()) {
    return testing::DispatchParsed(app_, method, args);
  }
  std::string OpenBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    return OpenText(name, std::string(bytes.begin(), bytes.end()));
  }
};

TEST_F(AppAnalysisTest, WithoutADocument) {
  struct Case {
    const char* method;
    json args;
  } failing[] = {
      {"ScanMagicSignature", {0, 10}},
      {"ScanStrings", {0, 10}},
      {"DecompressAtOffsetToTempFile", {0, "GZIP Compressed"}},
      {"DisassembleRange", {0, 16, "x86 (64-bit)"}},
      {"GetFileEntropy", json::array()},
  };
  for (const auto& c : failing) {
    auto got = Call(c.method, c.args);
    ASSERT_FALSE(got.ok()) << c.method;
    EXPECT_EQ(got.error().message(), "no active document") << c.method;
  }
  auto runs = Call("FindDuplicateRuns", {16});
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(runs.value(), json::array());
}

TEST_F(AppAnalysisTest, SignatureScanAndExtraction) {
  using testing::Concat;
  using testing::Filler;
  using testing::GzipMember;
  auto payload = testing::Bytes(std::string(5000, 'z'));
  // A gzip stream is valid only when it runs to the end of the document.
  auto bytes = Concat({Filler(16), GzipMember(payload)});
  OpenBytes("g.bin", bytes);

  auto matches = Call("ScanMagicSignature", {0, static_cast<int64_t>(bytes.size())});
  ASSERT_TRUE(matches.ok()) << matches.error().message();
  ASSERT_EQ(matches.value().size(), 1u) << matches.value().dump();
  const json& m = matches.value()[0];
  EXPECT_EQ(m["offset"], 16);
  EXPECT_EQ(m["type"], "GZIP Compressed");
  EXPECT_EQ(m["decompressedSize"], 5000);
  EXPECT_EQ(m["isFalsePositive"], false);

  // A range inside the document that holds nothing is null; one outside it is
  // an empty list.
  EXPECT_EQ(Call("ScanMagicSignature", {0, 8}).value(), json());
  EXPECT_EQ(Call("ScanMagicSignature", {1 << 20, 8}).value(), json::array());

  auto path = Call("DecompressAtOffsetToTempFile", {16, "GZIP Compressed"});
  ASSERT_TRUE(path.ok()) << path.error().message();
  std::string written = path.value().get<std::string>();
  EXPECT_EQ(testing::ReadFile(written), payload);
  ::unlink(written.c_str());
}

TEST_F(AppAnalysisTest, StringsScan) {
  std::string text = std::string(8, '\0') + "The quick brown fox jumps over the lazy dog" + std::string(8, '\0');
  OpenText("s.bin", text);
  auto got = Call("ScanStrings", {0, static_cast<int64_t>(text.size())});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got.value().size(), 1u) << got.value().dump();
  EXPECT_EQ(got.value()[0]["offset"], 8);
  EXPECT_EQ(got.value()[0]["value"], "The quick brown fox jumps over the lazy dog");
}

// The dispatcher writes these two answers as they are found; they are
// exactly the encoding of the operations' lists.
TEST_F(AppAnalysisTest, StreamedAnswersEqualTheLists) {
  std::string text = std::string(3, '\0') + "The quick brown fox jumps over the lazy dog\x01" +
                     "\x55\x48\x89\xe5\xc3 and then some other words here\n";
  OpenText("t.bin", text);
  const auto size = static_cast<int64_t>(text.size());
  for (auto [start, length] : {std::pair<int64_t, int64_t>{0, size}, {0, 3}, {size, 4}, {5, 1000}, {-1, 4}}) {
    SCOPED_TRACE(std::to_string(start) + "," + std::to_string(length));
    auto list = app_.ScanStrings(start, length);
    auto streamed = Dispatch(app_, "ScanStrings", {start, length});
    ASSERT_EQ(list.ok(), streamed.ok());
    if (list.ok()) {
      EXPECT_EQ(std::move(streamed.value()).Join(), testing::Text(list.value()));
    }
  }
  for (auto [offset, length] : {std::pair<int64_t, int64_t>{0, size}, {47, 10}, {47, 0}, {size, 4}, {-1, 4}}) {
    SCOPED_TRACE(std::to_string(offset) + "," + std::to_string(length));
    auto list = app_.DisassembleRange(offset, length, "x86 (64-bit)");
    auto streamed = Call("DisassembleRange", {offset, length, "x86 (64-bit)"});
    ASSERT_EQ(list.ok(), streamed.ok());
    if (!list.ok()) {
      EXPECT_EQ(list.error().message(), streamed.error().message());
      continue;
    }
    if (!list.value()) {
      EXPECT_EQ(streamed.value(), json());
      continue;
    }
    ASSERT_EQ(streamed.value().size(), list.value()->size());
    for (size_t i = 0; i < list.value()->size(); ++i) {
      const DisasmInstruction& d = (*list.value())[i];
      EXPECT_EQ(streamed.value()[i],
                (json{{"offset", d.Offset}, {"bytes", d.Bytes}, {"mnemonic", d.Mnemonic}, {"opStr", d.OpStr}}));
    }
  }
}

TEST_F(AppAnalysisTest, DisassemblyEntropyAndRows) {
  // nop; nop; ret on x86-64, then rows of zeros.
  std::vector<uint8_t> bytes = {0x90, 0x90, 0xc3};
  bytes.resize(3 + 16 * 8, 0);
  OpenBytes("c.bin", bytes);

  auto listing = Call("DisassembleRange", {0, 3, "x86 (64-bit)"});
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  ASSERT_EQ(listing.value().size(), 3u);
  EXPECT_EQ(listing.value()[2], (json{{"offset", 2}, {"bytes", "c3"}, {"mnemonic", "ret"}, {"opStr", ""}}));
  auto unknown = Call("DisassembleRange", {0, 3, "pdp11"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unsupported architecture: pdp11");

  auto entropy = Call("GetFileEntropy");
  ASSERT_TRUE(entropy.ok()) << entropy.error().message();
  EXPECT_TRUE(entropy.value().contains("global"));
  EXPECT_EQ(entropy.value()["profile"].size(), 128u);

  auto runs = Call("FindDuplicateRuns", {16});
  ASSERT_TRUE(runs.ok()) << runs.error().message();
  ASSERT_FALSE(runs.value().empty());
  EXPECT_TRUE(runs.value()[0].contains("startOffset"));
  EXPECT_TRUE(runs.value()[0].contains("endOffset"));
}

}  // namespace
}  // namespace tarvolen
