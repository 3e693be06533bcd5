/*
 * Tests the layer that takes a method name and a JSON argument list from the page, runs the
 * matching App operation and returns its answer as JSON text. The fixture wraps Dispatch in three
 * helpers: Send returns the raw text, Call parses that text, and Fail expects an error and returns
 * its message. The cases cover which names are bound, the exact key order and null or empty-list
 * shapes of answers, and argument errors whose messages name the faulty part. They also cover
 * exact 64-bit numbers, ParseMessage's nesting limit, and dialog operations whose paths come from
 * answers queued on the fixture's shell.
 */
#include "app/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app_fixture.h"

namespace tarvolen {
namespace {

using nlohmann::json;
using testing::Nested;
using testing::WriteFile;

// Each test gets a fresh app_ from AppFixture; the helpers below all go through Dispatch so they
// see what the page would see.
class BridgeDispatchTest : public testing::AppFixture {
 protected:
  // Parses Send's text, so a failed dispatch shows up as JSON null after the failure has already
  // been recorded by Send.
  json Call(const std::string& method, const json& args = json::array()) {
    return json::parse(Send(method, args));
  }
  // The answer's text exactly as it goes to the page.
  std::string Send(const std::string& method, const json& args = json::array()) {
    // Dispatch answers either an error or a value whose Join gives the single text sent to the
    // page.
    auto got = Dispatch(app_, method, args);
    EXPECT_TRUE(got.ok()) << method << ": " << got.error().message();
    // On failure "null" is returned so that Call's parse still succeeds and the test reports the
    // recorded error rather than a parse exception.
    return got.ok() ? std::move(got.value()).Join() : "null";
  }
  std::string Fail(const std::string& method, const json& args = json::array()) {
    auto got = Dispatch(app_, method, args);
    // The answer is joined only when the dispatch wrongly succeeded, to show what came back.
    EXPECT_FALSE(got.ok()) << method << " answered " << (got.ok() ? std::move(got.value()).Join() : "");
    // Tests compare this whole message, so its wording is part of what they check.
    return got.error().message();
  }
};

TEST_F(BridgeDispatchTest, BindsThePagesOperationsByName) {
  // The list must hold every page operation below and be sorted, while internal operations must be
  // absent from it.
  auto names = BoundMethodNames();
  for (const char* name :
       {"AppendSelectionToFile", "CloseActiveFile", "CreateNewFile", "Edit", "GetConfig", "GetLabels", "GetStatus",
        "OpenFile", "OpenFileAtPath", "ReadRange", "Redo", "Save", "SaveAs", "SaveConfig", "SaveLabels",
        "SaveSelectionToFile", "Undo", "Search", "SearchAll", "Inspect", "CreateTerminal", "WriteTerminal",
        "ResizeTerminal", "CloseTerminal", "GetTerminalDefaultCwd"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // std::is_sorted compares the names as byte strings, so the list order is plain character order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Internal operations are not reachable from the page.
  for (const char* name : {"getDocStatus", "addToRecentFiles", "loadConfigOnStartup"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
    // An internal name must also fail through Dispatch with exactly the text given for an unknown
    // method.
    EXPECT_EQ(Fail(name), std::string("unknown method: ") + name);
  }
}

TEST_F(BridgeDispatchTest, StatusTravelsWithThePagesKeys) {
  // With no document open every field is empty, zero or false, hasActive included.
  EXPECT_EQ(Call("GetStatus"), (json{{"filePath", ""},
                                     {"fileName", ""},
                                     {"size", 0},
                                     {"modified", false},
                                     {"canUndo", false},
                                     {"canRedo", false},
                                     {"hasActive", false}}));
  std::string path = OpenText("k.bin", "abc");
  // Edit at offset 1 with length 1 and hex "7a" replaces 'b' (0x62) with 0x7A, so the size stays 3
  // and the answer is the new status with modified and canUndo set.
  json status = Call("Edit", {1, 1, "7a"});
  EXPECT_EQ(status, (json{{"filePath", path},
                          {"fileName", "k.bin"},
                          {"size", 3},
                          {"modified", true},
                          {"canUndo", true},
                          {"canRedo", false},
                          {"hasActive", true}}));
  // ReadRange answers upper-case hex: 61, 7A, 63 for the edited "azc".
  EXPECT_EQ(Call("ReadRange", {0, 3}), "617A63");
}

// The exact text the page receives: every record with its keys in the order
// of its fields, lists and null as the operations answer them.
TEST_F(BridgeDispatchTest, AnswersAreTextWithKeysInFieldOrder) {
  const std::string sentence = "The quick brown fox jumps over the lazy dog";
  // Four header bytes, the 43-byte sentence, one zero byte and four code bytes make 52 bytes, so
  // size is 52 and code is 48.
  const std::string content = std::string("MZ\0\0", 4) + sentence + std::string(1, '\0') + "\x55\x48\x89\xe5";
  const std::string path = OpenText("k.bin", content);
  const auto size = static_cast<int64_t>(content.size());
  // code is the offset of the last four bytes, which the 64-bit disassembly case expects to read
  // as push rbp and mov rbp, rsp.
  const int64_t code = size - 4;
  // SaveLabels answers an Error that tests false on success; the stored label gives GetLabels
  // something to list.
  ASSERT_FALSE(app_.SaveLabels(std::vector<Label>{{"a", 1, 2}}));
  // Each case is compared as text, not as parsed JSON, so key order, spacing and null versus []
  // all count.
  const struct {
    const char* method;
    json args;
    std::string text;
  } cases[] = {
      {"GetStatus", json::array(),
       R"({"filePath":")" + path + R"(","fileName":"k.bin","size":)" + std::to_string(size) +
           R"(,"modified":false,"canUndo":false,"canRedo":false,"hasActive":true})"},
      {"ScanMagicSignature", {0, size},
       R"j([{"offset":0,"type":"PE Executable","description":"PE32/PE32+ MS-DOS executable (EXE)",)j"
       R"j("isFalsePositive":false}])j"},
      {"ScanStrings", {0, size}, R"([{"offset":4,"value":")" + sentence + R"("}])"},
      {"ScanStrings", {0, 2}, "null"},
      {"ScanStrings", {size, 2}, "[]"},
      {"DisassembleRange", {code, 4, "x86 (64-bit)"},
       R"([{"offset":)" + std::to_string(code) + R"(,"bytes":"55","mnemonic":"push","opStr":"rbp"},)" +
           R"({"offset":)" + std::to_string(code + 1) +
           R"(,"bytes":"4889e5","mnemonic":"mov","opStr":"rbp, rsp"}])"},
      {"DisassembleRange", {code, 0, "x86 (64-bit)"}, "null"},
      {"DisassembleRange", {2, 2, "x86 (64-bit)"}, R"([{"offset":2,"bytes":"0000","mnemonic":"add","opStr":"byte ptr [rax], al"}])"},
      {"GetLabels", json::array(), R"([{"name":"a","start":1,"end":2}])"},
      {"GetConfig", json::array(),
       R"({"recentFiles":[")" + path +
           R"("],"groupSize":4,"activeViewers":["uint8","int16","int32","float32","utf8"],"offsetMode":"hex"})"},
      {"SearchAll", {"MZ", false, 10}, "[0]"},
      {"ReadRange", {0, 2}, R"("4D5A")"},
      {"Undo", json::array(),
       R"({"filePath":")" + path + R"(","fileName":"k.bin","size":)" + std::to_string(size) +
           R"(,"modified":false,"canUndo":false,"canRedo":false,"hasActive":true})"},
      {"SaveLabels", {nullptr}, "null"},
  };
  // The cases run in order on one document, so the Undo case expects the state left by the cases
  // before it, with nothing to undo.
  for (const auto& c : cases) {
    EXPECT_EQ(Send(c.method, c.args), c.text) << c.method << " " << c.args.dump();
  }
  // Inspect is checked only by its opening keys; 0x4D is 'M', and 0x5A4D is "MZ" read
  // little-endian.
  const std::string inspect = Send("Inspect", {0});
  // rfind with start 0 is a starts-with test: it finds the prefix only at position 0.
  EXPECT_EQ(inspect.rfind(R"j({"int8":"77 (0x4D)","uint8":"77 (0x4D)","int16_le":"23117 (0x5A4D)","int16_be":)j", 0), 0u)
      << inspect;
}

// Every case fails on a three-byte document; a message gives the 1-based argument number, the
// wanted type and the kind actually sent.
TEST_F(BridgeDispatchTest, BadArgumentsAreClearErrorsNeverCrashes) {
  OpenText("k.bin", "abc");
  struct Case {
    const char* method;
    json args;
    const char* error;
  };
  // Values beyond the signed 64-bit range, or numbers given for text, are reported as "integer out
  // of range" or "integer" rather than being converted.
  const Case cases[] = {
      {"ReadRange", json::array({0}), "wrong number of arguments for ReadRange: want 2, got 1"},
      {"ReadRange", json::array({0, 1, 2}), "wrong number of arguments for ReadRange: want 2, got 3"},
      {"GetStatus", json::array({1}), "wrong number of arguments for GetStatus: want 0, got 1"},
      {"ReadRange", json::array({"0", 1}), "argument 1 of ReadRange: want an integer, got string"},
      {"ReadRange", json::array({0, 1.5}), "argument 2 of ReadRange: want an integer, got fraction"},
      // Integers beyond the signed 64-bit range, 2^64 and more included,
      // which the parser holds as fractions.
      {"ReadRange", json::array({0, 9223372036854775808u}),
       "argument 2 of ReadRange: want an integer, got integer out of range"},
      {"ReadRange", json::array({0, 18446744073709551615u}),
       "argument 2 of ReadRange: want an integer, got integer out of range"},
      {"ReadRange", ParseMessage("[0, 18446744073709551616]").value,
       "argument 2 of ReadRange: want an integer, got integer out of range"},
      {"ReadRange", ParseMessage("[-9223372036854775809, 1]").value,
       "argument 1 of ReadRange: want an integer, got integer out of range"},
      {"Edit", ParseMessage("[0, 1, 1e300]").value, "argument 3 of Edit: want a text, got integer out of range"},
      {"ReadRange", json::array({true, 1}), "argument 1 of ReadRange: want an integer, got boolean"},
      {"ReadRange", json::array({nullptr, 1}), "argument 1 of ReadRange: want an integer, got null"},
      {"Edit", json::array({0, 1, 41}), "argument 3 of Edit: want a text, got integer"},
      {"OpenFileAtPath", json::array({json::array({"a"})}), "argument 1 of OpenFileAtPath: want a text, got array"},
      {"SaveConfig", json::array({"{}"}), "argument 1 of SaveConfig: want a settings object, got string"},
      // A record names the part at fault.
      {"SaveConfig", json::array({{{"groupSize", "4"}}}),
       "argument 1 of SaveConfig, key groupSize: want an integer, got string"},
      {"SaveConfig", json::array({{{"offsetMode", "hex"}, {"groupSize", 9223372036854775808u}}}),
       "argument 1 of SaveConfig, key groupSize: want an integer, got integer out of range"},
      {"SaveConfig", json::array({{{"recentFiles", "/a"}}}),
       "argument 1 of SaveConfig, key recentFiles: want a list of texts, got string"},
      {"SaveConfig", json::array({{{"activeViewers", {"int8", 3}}}}),
       "argument 1 of SaveConfig, key activeViewers, item 2: want a text, got integer"},
      {"SaveConfig", json::array({{{"offsetMode", false}}}),
       "argument 1 of SaveConfig, key offsetMode: want a text, got boolean"},
      {"SaveLabels", json::array({json::object()}), "argument 1 of SaveLabels: want a list of labels, got object"},
      {"SaveLabels", json::array({json::array({{{"name", "a"}}, {{"name", "b"}, {"start", "x"}}})}),
       "argument 1 of SaveLabels, item 2, key start: want an integer, got string"},
      {"SaveLabels", json::array({json::array({nullptr, "a"})}),
       "argument 1 of SaveLabels, item 2: want a label, got string"},
      {"SaveLabels", json::array({json::array({{{"name", 7}}})}),
       "argument 1 of SaveLabels, item 1, key name: want a text, got integer"},
      {"SaveLabels", json::array({json::array({{{"end", 1.5}}})}),
       "argument 1 of SaveLabels, item 1, key end: want an integer, got fraction"},
      {"ReadRange", json::object(), "arguments of ReadRange must be a list"},
      {"NoSuchThing", json::array(), "unknown method: NoSuchThing"},
  };
  // The args dump in the failure output shows which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(Fail(c.method, c.args), c.error) << c.args.dump();
  }
  // Missing arguments count as none.
  EXPECT_TRUE(Dispatch(app_, "GetStatus", json()).ok());
  // After all these refusals the bytes are still "abc", read back as 616263.
  EXPECT_EQ(Call("ReadRange", {0, 3}), "616263");  // nothing was touched
}

// Messages are parsed in bounded stack whatever their nesting; deeper than
// 64 levels is refused, and the rest of the message still says whom to answer.
TEST(ParseMessageTest, NestingDeeperThanTheLimitIsRefused) {
  // A bare list or object may nest 64 levels; inside a message the outer object is one level
  // itself, so its args may nest only 63.
  const std::string tooDeep = "invalid request: nested deeper than 64 levels";
  const struct {
    std::string text;
    bool refused;
  } cases[] = {
      {Nested("[", "]", 64), false},
      {Nested("[", "]", 65), true},
      {Nested("{\"a\":", "}", 64, "1"), false},
      {Nested("{\"a\":", "}", 65, "1"), true},
      {R"({"id":7,"method":"GetStatus","args":)" + Nested("[", "]", 63) + "}", false},
      {R"({"id":7,"method":"GetStatus","args":)" + Nested("[", "]", 64) + "}", true},
      {R"({"id":7,"method":"GetStatus","args":)" + Nested("[", "]", 100000) + "}", true},
      {R"({"id":7,"args":[)" + Nested("[", "]", 100000) + R"(],"method":"GetStatus"})", true},
  };
  // Nesting of 100000 levels checks that refusal comes from the depth count and not from running
  // out of stack.
  for (const auto& c : cases) {
    ParsedMessage m = ParseMessage(c.text);
    // Even a refused message keeps a value, so the id and method can still be read to address the
    // error answer.
    EXPECT_FALSE(m.value.is_discarded()) << c.text.substr(0, 80);
    EXPECT_EQ(m.error.message(), c.refused ? tooDeep : "") << c.text.substr(0, 80);
    // Only the message-shaped cases carry an id and method to check, whether args comes before or
    // after them.
    if (c.text.starts_with(R"({"id")")) {
      EXPECT_EQ(m.value["id"], 7);
      EXPECT_EQ(m.value["method"], "GetStatus");
    }
  }
  // Text that is not JSON at all gives a discarded value rather than a depth error.
  EXPECT_TRUE(ParseMessage("not json").value.is_discarded());
  // Dropping the first "[" leaves one more closing bracket than opening ones, so the text is
  // invalid and discarded even though it is deeply nested.
  EXPECT_TRUE(ParseMessage(Nested("[", "]", 100000).substr(1)).value.is_discarded());
}

// Errors raised by the operations reach the page with their own texts, unchanged by the bridge.
TEST_F(BridgeDispatchTest, OperationErrorsPassThroughWithTheirTexts) {
  EXPECT_EQ(Fail("ReadRange", {0, 0}), "no active document");
  OpenText("k.bin", "abc");
  // Offset 3 equals the size of "abc", so the read starts at end of file.
  EXPECT_EQ(Fail("ReadRange", {3, 1}), "EOF");
  EXPECT_EQ(Fail("ReadRange", {-1, 1}), "negative offset");
  // Only the prefix of the message is fixed; the rest of it is not checked here.
  EXPECT_EQ(Fail("Edit", {0, 1, "4"}).rfind("invalid hex data: ", 0), 0u);
  // The second argument is a length, so zero selects nothing.
  EXPECT_EQ(Fail("SaveSelectionToFile", {0, 0}), "no bytes selected");
}

// Labels and lengths must survive the trip to text and back without rounding.
TEST_F(BridgeDispatchTest, SixtyFourBitNumbersTravelExactly) {
  OpenText("k.bin", "abc");
  // 2^62+3 is far beyond 2^53, the largest range in which a double holds every integer, so any
  // pass through floating point would change it.
  const int64_t big = (int64_t{1} << 62) + 3;
  json labels = json::array({{{"name", "far"}, {"start", big}, {"end", INT64_MAX}},
                             {{"name", "neg"}, {"start", INT64_MIN}, {"end", -1}}});
  EXPECT_EQ(Call("SaveLabels", json::array({labels})), nullptr);
  json back = Call("GetLabels");
  EXPECT_EQ(back, labels);
  EXPECT_EQ(back[0]["start"].get<int64_t>(), big);
  // A huge length is an ordinary number too.
  EXPECT_EQ(Call("ReadRange", {1, int64_t{1} << 40}), "6263");
}

// The page tells "nothing" apart from "no entries", so the bridge must keep null and [] apart.
TEST_F(BridgeDispatchTest, NullAndEmptyListsAsThePageExpects) {
  EXPECT_EQ(Call("GetLabels"), json::array());  // no document: empty, not null
  std::string path = OpenText("k.bin", "abc");
  EXPECT_EQ(Call("GetLabels"), json::array());
  // The labels live in a file next to the document with the ".tarvolen" suffix; a file holding
  // "null" makes GetLabels answer null.
  WriteFile(path + ".tarvolen", "null");
  EXPECT_EQ(Call("GetLabels"), nullptr);
  // Saving null labels removes that file rather than writing "null" into it.
  EXPECT_EQ(Call("SaveLabels", {nullptr}), nullptr);
  EXPECT_FALSE(Exists(path + ".tarvolen"));

  ::unlink(ConfigPath().c_str());
  json config = Call("GetConfig");
  EXPECT_EQ(config, (json{{"recentFiles", nullptr},
                          {"groupSize", 4},
                          {"activeViewers", {"uint8", "int16", "int32", "float32", "utf8"}},
                          {"offsetMode", "hex"}}));
}

TEST_F(BridgeDispatchTest, SaveConfigTakesThePagesRecord) {
  json record = {{"recentFiles", {"/a", "/b"}}, {"groupSize", 8}, {"activeViewers", {"int8"}}, {"offsetMode", "dec"}};
  // The record answers back unchanged, key order included.
  EXPECT_EQ(Call("SaveConfig", json::array({record})), nullptr);
  EXPECT_EQ(Call("GetConfig"), record);
  // Keys the page leaves out are written empty, exactly as given.
  EXPECT_EQ(Call("SaveConfig", json::array({json{{"groupSize", 2}}})), nullptr);
  // The file is written with two-space indenting and keys in field order; missing lists become
  // null and the missing offsetMode becomes an empty text.
  EXPECT_EQ(ReadText(ConfigPath()),
            "{\n  \"recentFiles\": null,\n  \"groupSize\": 2,\n  \"activeViewers\": null,\n  \"offsetMode\": \"\"\n}");
}

// Dialogs take their answer from the fixture's shell: each QueueAnswer supplies the path chosen by
// the next dialog.
TEST_F(BridgeDispatchTest, DialogOperationsUseTheContext) {
  WriteFile(files_.File("d.bin"), "0123456789");
  shell_->QueueAnswer(files_.File("d.bin"));
  EXPECT_EQ(Call("OpenFile")["fileName"], "d.bin");
  shell_->QueueAnswer(files_.File("sel.bin"));
  // Arguments are start and length, so {2, 3} of "0123456789" saves "234", and the answer is the
  // chosen path.
  EXPECT_EQ(Call("SaveSelectionToFile", {2, 3}), files_.File("sel.bin"));
  EXPECT_EQ(ReadText(files_.File("sel.bin")), "234");
  shell_->QueueAnswer(files_.File("sel.bin"));
  // Appending adds to the existing file: one byte from offset 0 gives "2340".
  EXPECT_EQ(Call("AppendSelectionToFile", {0, 1}), files_.File("sel.bin"));
  EXPECT_EQ(ReadText(files_.File("sel.bin")), "2340");
  shell_->QueueAnswer("");
  // An empty dialog answer is a cancel: the call succeeds and answers an empty path.
  EXPECT_EQ(Call("SaveSelectionToFile", {0, 1}), "");

  // An App made without the fixture has no window, so SaveAs cannot show its dialog and fails.
  App windowless;
  windowless.CreateNewFile();
  EXPECT_EQ(Dispatch(windowless, "SaveAs", json::array()).error().message(), "no window");
}

}  // namespace
}  // namespace tarvolen
