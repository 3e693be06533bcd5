#include "util/json_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace tarvolen {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::string_literals;
using testing::Nested;

// Within the depth limit the value is the one the library's own parse
// builds, key order included, and so is the verdict on text that is no JSON.
TEST(ParseJsonTest, BuildsWhatTheLibrarysParseBuilds) {
  const std::string texts[] = {
      "null", " true ", "false", "0", "-7", "18446744073709551615", "18446744073709551616",
      "-9223372036854775809", "2.5e3", R"("a\u0000b\ud83d\ude00")", "[]", "{}", "[[], {}, [[1]], {\"a\": {}}]",
      R"({"method":"SaveLabels","args":[[{"name":"h","start":0,"end":15},null,{"end":9}]]})",
      R"({"z":1,"a":[true,{"y":null,"b":"x"}],"m":-0.0})",
      R"({"a":1,"b":2,"a":[3]})",  // a repeated key keeps its last value
      Nested("[", "]", 64, "1"),
      // No JSON at all:
      "", "   ", "not json", "[1,]", "{\"a\"}", "[1] 2", "{} {}", "\"open", "[1", "{\"a\":1,}", "01", "nan",
      "// note\n1",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const json plain = json::parse(text, nullptr, /*allow_exceptions=*/false);
    ParsedJson<json> ours = ParseJson(text);
    EXPECT_FALSE(ours.tooDeep);
    ASSERT_EQ(ours.value.is_discarded(), plain.is_discarded());
    if (plain.is_discarded()) continue;
    EXPECT_EQ(ours.value, plain);
    // The number kinds count too: an integer never turns into a fraction.
    EXPECT_EQ(ours.value.dump(), plain.dump());
    const ordered_json ordered = ParseJson<ordered_json>(text).value;
    EXPECT_EQ(ordered.dump(), ordered_json::parse(text).dump());
  }
}

// The whole text is read: a NUL byte anywhere makes it no JSON, where the
// library's reader would stop at it and answer what came before.
TEST(ParseJsonTest, ANulByteAnywhereMakesTheTextInvalid) {
  const std::string texts[] = {
      "[1]\0junk"s, "[1]\0"s, "\0[1]"s, "[1,\0 2]"s, "\"a\0b\""s, "{\"a\":1}\0{\"b\":2}"s, "\0"s,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_TRUE(ParseJson(text).value.is_discarded());
    EXPECT_TRUE(ParseJson<ordered_json>(text).value.is_discarded());
  }
  // Escaped, a NUL is an ordinary character of a text.
  EXPECT_EQ(ParseJson(R"(["a\u0000b"])").value, json::array({"a\0b"s}));
}

// A list or object that would open deeper than 64 levels is left out with
// its key, and what lies around it is kept.
TEST(ParseJsonTest, WhatLiesTooDeepIsLeftOutAndTheRestKept) {
  const struct {
    std::string inner;  // at depth 63, inside 63 lists
    std::string kept;
  } cases[] = {
      {R"({"keep":1,"drop":[[[]]],"also":{"x":{}},"last":2})", R"({"keep":1,"last":2})"},
      {R"({"drop":{},"drop":3,"keep":true})", R"({"drop":3,"keep":true})"},
      {R"({"keep":1,"drop":{"a":[]}})", R"({"keep":1})"},
      {R"([1,[],2,{},3])", "[1,2,3]"},
      {R"([[[[[[[[]]]]]]]])", "[]"},
      {R"("no list at all")", R"("no list at all")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner);
    const std::string text = Nested("[", "]", 63, c.inner);
    ParsedJson<ordered_json> parsed = ParseJson<ordered_json>(text);
    ASSERT_FALSE(parsed.value.is_discarded());
    EXPECT_EQ(parsed.tooDeep, c.kept != c.inner);
    const ordered_json* inner = &parsed.value;
    for (int i = 0; i < 63; ++i) {
      ASSERT_EQ(inner->size(), 1u);
      inner = &(*inner)[0];
    }
    EXPECT_EQ(inner->dump(), c.kept);
  }
  // Dropping never hides text that is no JSON.
  EXPECT_TRUE(ParseJson(Nested("[", "]", 100000, "").substr(1)).value.is_discarded());
  EXPECT_TRUE(ParseJson(Nested("[", "]", 100, "") + ",").value.is_discarded());
}

}  // namespace
}  // namespace tarvolen
