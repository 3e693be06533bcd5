/*
 * Tests a JSON writer through its outputs. Written drives a fresh JsonWriter with a callback,
 * takes its text by moving the writer into Take and joins the pieces into one string that each
 * test compares with an expected JSON text. The cases check that keys keep their written order,
 * that texts are escaped and made valid UTF-8 both as values and as keys, how numbers, optionals
 * and byte runs come out, and how a large text is held in pieces. The last test checks that a
 * TextPool interns equal texts into one shared string.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "util/shared_text.h"

namespace tarvolen {
namespace {

// Take is called on an rvalue writer, so each writer yields its text once and is not used after.
std::string Written(const std::function<void(JsonWriter&)>& write) {
  JsonWriter w;
  write(w);
  return std::move(w).Take().Join();
}

TEST(JsonWriterTest, KeysComeOutInTheOrderWritten) {
  EXPECT_EQ(Written([](JsonWriter& w) {
              w.BeginObject();
              w.Key("z");
              w.Int(1);
              w.Key("a");
              w.BeginArray();
              w.Bool(true);
              w.Null();
              w.BeginObject();
              w.EndObject();
              w.BeginArray();
              w.EndArray();
              w.EndArray();
              w.Key("m");
              w.String("x");
              w.EndObject();
            }),
            R"({"z":1,"a":[true,null,{},[]],"m":"x"})");
  // 1 << 63 is 9223372036854775808, one above INT64_MAX, and must come out as that unsigned
  // integer, not as a negative number or a fraction.
  nlohmann::ordered_json tree = {{"b", 1}, {"a", {{"d", nullptr}, {"c", "t"}}}, {"u", uint64_t{1} << 63}};
  EXPECT_EQ(Written([&](JsonWriter& w) { w.Tree(tree); }),
            R"({"b":1,"a":{"d":null,"c":"t"},"u":9223372036854775808})");
}

// Every text is valid JSON and a valid JavaScript expression.
TEST(JsonWriterTest, TextsAreEscapedAndMadeValidUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC2\xB7 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC2\xB7 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      // Each byte that begins no valid sequence becomes U+FFFD.
      {"\xFF", "\"\xEF\xBF\xBD\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80x", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  // Each text is checked twice, as a value and as a key, so both paths must escape and repair the
  // same way.
  for (const auto& c : cases) {
    EXPECT_EQ(Written([&](JsonWriter& w) { w.String(c.in); }), c.out) << c.in;
    EXPECT_EQ(Written([&](JsonWriter& w) {
                w.BeginObject();
                w.Key(c.in);
                w.Null();
                w.EndObject();
              }),
              "{" + c.out + ":null}");
  }
}

TEST(JsonWriterTest, NumbersAreExact) {
  const struct {
    double value;
    const char* text;
  } fractions[] = {
      {0.0, "0.0"},     {8.0, "8.0"},   {1.5, "1.5"},
      {0.1, "0.1"},     {1e-05, "1e-05"}, {-2.25, "-2.25"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  // A whole-valued double keeps its fraction part, as 8.0 shows, and NaN or infinity, which JSON
  // cannot hold, come out as null.
  for (const auto& f : fractions) {
    EXPECT_EQ(Written([&](JsonWriter& w) { w.Double(f.value); }), f.text);
  }
  EXPECT_EQ(Written([](JsonWriter& w) {
              WriteJson(w, std::vector<int64_t>{INT64_MIN, -1, 0, INT64_MAX});
            }),
            "[-9223372036854775808,-1,0,9223372036854775807]");
  // Two top-level values in one writer are separated by a comma, and an absent optional writes
  // null while a present empty vector writes [].
  EXPECT_EQ(Written([](JsonWriter& w) {
              WriteJson(w, std::optional<std::vector<std::string>>());
              WriteJson(w, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
            }),
            "null,[]");
  const uint8_t bytes[] = {0x00, 0x4a, 0xff};
  EXPECT_EQ(Written([&](JsonWriter& w) { w.LowerHex(bytes, sizeof(bytes)); }), R"("004aff")");
}

// A large answer grows in pieces, and a long plain text handed over by value
// is kept where it is: no copy of a half-gigabyte read is ever made.
TEST(JsonWriterTest, LargeTextsAreKeptInPiecesWithoutCopies) {
  std::string hex(3 << 20, 'A');
  const char* data = hex.data();
  JsonWriter w;
  w.BeginArray();
  w.String(std::move(hex));
  // Each quote is escaped to two bytes, so 3 MiB of quotes become 6 MiB of text.
  w.String(std::string(3 << 20, '"'));  // escaped: six mebibytes of text
  w.EndArray();
  JsonText text = std::move(w).Take();
  // The total is 2 for the opening bracket and quote, 3 MiB of A, 3 for the closing quote, comma
  // and opening quote, 6 MiB of escaped quotes, then 2 for the closing quote and bracket.
  EXPECT_EQ(text.size(), 2 + (3 << 20) + 3 + (6 << 20) + 2);
  bool kept = false;
  for (const std::string& piece : text.pieces()) {
    EXPECT_LE(piece.size(), size_t{3} << 20);
    // A piece starting at the moved string's old buffer shows that the text was kept rather than
    // copied.
    kept = kept || piece.data() == data;
  }
  EXPECT_TRUE(kept);
  std::string joined = std::move(text).Join();
  EXPECT_EQ(joined.size(), 2 + (3 << 20) + 3 + (6 << 20) + 2);
  EXPECT_EQ(joined.substr(0, 3), "[\"A");
  EXPECT_EQ(joined.substr((3 << 20) + 1, 5), "A\",\"\\");
  EXPECT_EQ(joined.substr(joined.size() - 4), "\\\"\"]");
}

TEST(SharedTextTest, APoolHoldsEachTextOnce) {
  TextPool pool;
  SharedText a = pool.Intern(std::string("PE32/PE32+ MS-DOS executable (EXE)"));
  SharedText b = pool.Intern(std::string("PE32/PE32+ MS-DOS executable (EXE)"));
  SharedText c = pool.Intern(std::string("BMP image"));
  EXPECT_EQ(&a.str(), &b.str());
  EXPECT_NE(&a.str(), &c.str());
  EXPECT_EQ(a, "PE32/PE32+ MS-DOS executable (EXE)");
  EXPECT_EQ(SharedText().str(), "");
}

}  // namespace
}  // namespace tarvolen
