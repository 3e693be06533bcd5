/*
 * Tests the data inspector. Document::Inspect reads the bytes at an offset and fills an
 * InspectorValues record of 21 strings: integer and float views in both byte orders, plus three
 * text previews built by decodeUTF8 and decodeUTF16. Floats are formatted by formatFloat32 and
 * formatFloat64. Fields flattens the record in its declared order, so a whole record compares as
 * one vector. The cases cover offsets outside the content, documents cut short by their end or by
 * a failing read, special floats, and the JSON keys.
 */
#include "editor/inspect.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "editor/document.h"
#include "test_util.h"

namespace tarvolen {
namespace {

using testing::Bytes;
using testing::OpenBytes;
using testing::TempDir;
using testing::WriteFile;

// Previews print this for each byte or unit that is not printable ASCII. It takes two bytes in
// UTF-8, so Dots(n) is 2n bytes long.
constexpr char kDot[] = "\xC2\xB7";  // U+00B7 MIDDLE DOT
constexpr char kShort[] = "(insufficient data)";

std::string Dots(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kDot;
  return s;
}

// The 21 fields in record order.
std::vector<std::string> Fields(const InspectorValues& v) {
  // Indexes 0-1 are the 8-bit views, 2-5 the 16-bit, 6-11 the 32-bit, 12-17 the 64-bit and 18-20
  // the previews; the loops below rely on these ranges.
  return {v.Int8,     v.Uint8,     v.Int16LE,   v.Int16BE,   v.Uint16LE,  v.Uint16BE,  v.Int32LE,
          v.Int32BE,  v.Uint32LE,  v.Uint32BE,  v.Float32LE, v.Float32BE, v.Int64LE,   v.Int64BE,
          v.Uint64LE, v.Uint64BE,  v.Float64LE, v.Float64BE, v.UTF8,      v.UTF16LE,   v.UTF16BE};
}

// Floats use the fewest digits that read back as the same value. The cases fix where exponent form
// begins: 999999 stays plain while 1e6 gives 1e+06, and 0.0001 stays plain while 0.00001 gives
// 1e-05. Every NaN prints as NaN, whatever its sign or payload.
TEST(FormatFloatTest, ShortestDigitsInGeneralLayout) {
  struct Single {
    uint32_t bits;
    const char* want;
  };
  const Single singles[] = {
      {0x3F800000, "1"},
      {0x3DCCCCCD, "0.1"},  // not the longer expansion of the stored value
      {0x40490FDB, "3.1415927"},
      {std::bit_cast<uint32_t>(1e6f), "1e+06"},
      {std::bit_cast<uint32_t>(999999.0f), "999999"},
      {std::bit_cast<uint32_t>(120000.0f), "120000"},
      {std::bit_cast<uint32_t>(0.3f), "0.3"},
      {std::bit_cast<uint32_t>(16777216.0f), "1.6777216e+07"},
      {0x80000000, "-0"},
      {0x00000000, "0"},
      {0xBF000080, "-0.5000076"},
      {0x00000001, "1e-45"},
      {0x7F7FFFFF, "3.4028235e+38"},
      {0x7FC00000, "NaN"},
      {0xFFC00001, "NaN"},
      {0x7F800001, "NaN"},
      {0x7F800000, "+Inf"},
      {0xFF800000, "-Inf"},
  };
  for (const auto& c : singles) {
    EXPECT_EQ(formatFloat32(std::bit_cast<float>(c.bits)), c.want) << std::hex << c.bits;
  }

  struct Double {
    double value;
    const char* want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Double doubles[] = {
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {100000, "100000"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {std::bit_cast<double>(uint64_t{0xBFF00000BF000080}), "-1.0000007115304754"},
      {std::bit_cast<double>(uint64_t{0x800000BF0000F0BF}), "-4.05301226524e-312"},
      {nan, "NaN"},
      {-nan, "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(formatFloat64(c.value), c.want) << c.want;
  }
}

// The UTF-8 preview keeps bytes 0x20 to 0x7E and shows every other byte as one dot, including each
// byte of a multi-byte sequence. The UTF-16 previews pair bytes into units in the given byte order
// and drop an odd last byte. All three stop at 32 characters.
TEST(PreviewTest, OneCharacterPerByteOrUnit) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string utf8, utf16le, utf16be;
  };
  std::vector<uint8_t> ascii70;
  for (int i = 0; i < 70; ++i) ascii70.push_back(static_cast<uint8_t>('A' + i % 26));
  const Case cases[] = {
      {{}, "", "", ""},
      {{0x48}, "H", "", ""},
      {{0x48, 0x69, 0x0A}, "Hi" + Dots(1), Dots(1), Dots(1)},  // odd last byte ignored
      {{0x48, 0x00}, "H" + Dots(1), "H", Dots(1)},
      {{0x20, 0x7E, 0x1F, 0x7F}, " ~" + Dots(2), Dots(2), Dots(2)},
      {{0x20, 0x00, 0x7E, 0x00, 0x7F, 0x00, 0x1F, 0x00}, " " + Dots(1) + "~" + Dots(5), " ~" + Dots(2),
       Dots(4)},
      {{0xC3, 0xA9}, Dots(2), Dots(1), Dots(1)},  // é: one dot per byte
      {{0x3D, 0xD8, 0x00, 0xDE}, "=" + Dots(3), Dots(2), Dots(2)},  // a surrogate pair
      {ascii70, std::string(ascii70.begin(), ascii70.begin() + 32), Dots(32), Dots(32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(decodeUTF8(c.bytes), c.utf8);
    EXPECT_EQ(decodeUTF16(c.bytes, false), c.utf16le);
    EXPECT_EQ(decodeUTF16(c.bytes, true), c.utf16be);
  }
  std::vector<uint8_t> wide;
  for (int i = 0; i < 35; ++i) {
    wide.push_back(static_cast<uint8_t>('a' + i % 26));
    wide.push_back(0);
  }
  EXPECT_EQ(decodeUTF16(wide, false), "abcdefghijklmnopqrstuvwxyzabcdef");
}

// Any offset outside 0 to size-1 gives No data in all 21 fields, previews included. This holds for
// the int64 extremes too.
TEST(InspectTest, NoDataOutsideTheContent) {
  TempDir dir;
  auto empty = OpenBytes(dir, {});
  auto three = OpenBytes(dir, {1, 2, 3});
  auto untitled = NewEmptyDocument();
  const std::vector<std::string> noData(21, "No data");
  EXPECT_EQ(Fields(empty->Inspect(0)), noData);
  EXPECT_EQ(Fields(untitled->Inspect(0)), noData);
  for (int64_t off : {int64_t{-1}, int64_t{3}, int64_t{4}, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(Fields(three->Inspect(off)), noData) << off;
  }
}

TEST(InspectTest, WholeRecord) {
  TempDir dir;
  std::vector<uint8_t> bytes = {0x80, 0x00, 0x00, 0xBF, 0x00, 0x00, 0xF0, 0xBF};
  for (int i = 0; i < 70; ++i) bytes.push_back(static_cast<uint8_t>('0' + i % 10));
  auto doc = OpenBytes(dir, bytes);
  // A number shows its decimal value, then its raw bits in hex, padded to the type's width and
  // read in that field's byte order. So bytes 80 00 give 0x0080 as Int16LE and 0x8000 as Int16BE.
  const std::vector<std::string> want = {
      "-128 (0x80)",
      "128 (0x80)",
      "128 (0x0080)",
      "-32768 (0x8000)",
      "128 (0x0080)",
      "32768 (0x8000)",
      "-1090518912 (0xBF000080)",
      "-2147483457 (0x800000BF)",
      "3204448384 (0xBF000080)",
      "2147483839 (0x800000BF)",
      "-0.5000076 (0xBF000080)",
      "-2.68e-43 (0x800000BF)",
      "-4616189614850310016 (0xBFF00000BF000080)",
      "-9223371216515960641 (0x800000BF0000F0BF)",
      "13830554458859241600 (0xBFF00000BF000080)",
      "9223372857193590975 (0x800000BF0000F0BF)",
      "-1.0000007115304754 (0xBFF00000BF000080)",
      "-4.05301226524e-312 (0x800000BF0000F0BF)",
      Dots(8) + "012345678901234567890123",
      Dots(2) + Dots(2) + Dots(28),
      Dots(32),
  };
  EXPECT_EQ(Fields(doc->Inspect(0)), want);

  // Past the eight number bytes the previews hold 32 characters each.
  auto v = doc->Inspect(8);
  EXPECT_EQ(v.UTF8, "01234567890123456789012345678901");
  EXPECT_EQ(v.UTF16LE, Dots(32));
  EXPECT_EQ(v.Int64LE, "3978425819141910832 (0x3736353433323130)");
}

TEST(InspectTest, GroupsNearTheEnd) {
  TempDir dir;
  // Ends in ... 00 00 80 3F | FF FE | FF, with 9 bytes before the 4.
  auto doc = OpenBytes(dir, {0, 0, 0x80, 0x3F, 0x48, 0x69, 0x0A, 0xFF, 0xFE, 0xFF});

  // At the last byte only the 8-bit fields have data. The UTF-16 previews have no whole unit, and
  // they come out empty rather than as insufficient data.
  auto last = doc->Inspect(9);  // FF
  EXPECT_EQ(last.Int8, "-1 (0xFF)");
  EXPECT_EQ(last.Uint8, "255 (0xFF)");
  auto lastFields = Fields(last);
  for (size_t i = 2; i < 18; ++i) EXPECT_EQ(lastFields[i], kShort) << i;
  EXPECT_EQ(last.UTF8, Dots(1));
  EXPECT_EQ(last.UTF16LE, "");
  EXPECT_EQ(last.UTF16BE, "");

  // Inspect sees the edited document: after the delete, offset 7 holds exactly FF FE, so the
  // 16-bit fields fill in.
  doc->Delete(9, 1);  // now ends in FF FE
  auto two = doc->Inspect(7);
  EXPECT_EQ(two.Int16LE, "-257 (0xFEFF)");
  EXPECT_EQ(two.Int16BE, "-2 (0xFFFE)");
  EXPECT_EQ(two.Uint16LE, "65279 (0xFEFF)");
  EXPECT_EQ(two.Uint16BE, "65534 (0xFFFE)");
  auto twoFields = Fields(two);
  for (size_t i = 6; i < 18; ++i) EXPECT_EQ(twoFields[i], kShort) << i;
  EXPECT_EQ(two.UTF8, Dots(2));
  EXPECT_EQ(two.UTF16LE, Dots(1));
  EXPECT_EQ(two.UTF16BE, Dots(1));

  auto text = doc->Inspect(4);  // 48 69 0A FF FE
  EXPECT_EQ(text.UTF8, "Hi" + Dots(3));

  doc->Delete(4, 5);  // exactly 00 00 80 3F left
  auto four = doc->Inspect(0);
  // Read little-endian, 00 00 80 3F is 0x3F800000, which is 1 as a float; read big-endian as an
  // integer it is 0x0000803F, or 32831.
  EXPECT_EQ(four.Float32LE, "1 (0x3F800000)");
  EXPECT_EQ(four.Uint32BE, "32831 (0x0000803F)");
  auto fourFields = Fields(four);
  for (size_t i = 12; i < 18; ++i) EXPECT_EQ(fourFields[i], kShort) << i;
}

TEST(InspectTest, SpecialFloats) {
  TempDir dir;
  auto doc = OpenBytes(dir, {0x7F, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF});
  EXPECT_EQ(doc->Inspect(0).Float32BE, "NaN (0x7FC00000)");
  EXPECT_EQ(doc->Inspect(4).Float32LE, "-Inf (0xFF800000)");
}

// The document's file can no longer be read: what arrived before the failure
// is decoded and the rest reads as insufficient, without an error.
TEST(InspectTest, UnreadableFile) {
  TempDir dir;
  auto doc = OpenBytes(dir, Bytes("abcdefghijklmnop"));
  // The inserted bytes come from memory and the rest from the closed file, so a read at offset 0
  // delivers two bytes and then fails.
  doc->Insert(0, std::vector<uint8_t>{0x01, 0x02});
  ASSERT_FALSE(doc->Close());

  auto partial = doc->Inspect(0);
  EXPECT_EQ(partial.Uint8, "1 (0x01)");
  EXPECT_EQ(partial.Uint16BE, "258 (0x0102)");
  EXPECT_EQ(partial.Int32LE, kShort);
  EXPECT_EQ(partial.Float64BE, kShort);
  EXPECT_EQ(partial.UTF8, Dots(2));
  EXPECT_EQ(partial.UTF16LE, Dots(1));

  // Offset 5 lies inside the document but within the file's bytes. Nothing arrives, so every
  // number is insufficient and every preview is empty, not No data.
  auto none = Fields(doc->Inspect(5));
  for (size_t i = 0; i < 18; ++i) EXPECT_EQ(none[i], kShort) << i;
  for (size_t i = 18; i < 21; ++i) EXPECT_EQ(none[i], "") << i;
}

TEST(InspectTest, JsonKeys) {
  InspectorValues v;
  std::string* fields[] = {&v.Int8,     &v.Uint8,     &v.Int16LE,   &v.Int16BE,   &v.Uint16LE,
                           &v.Uint16BE, &v.Int32LE,   &v.Int32BE,   &v.Uint32LE,  &v.Uint32BE,
                           &v.Float32LE, &v.Float32BE, &v.Int64LE,  &v.Int64BE,   &v.Uint64LE,
                           &v.Uint64BE, &v.Float64LE, &v.Float64BE, &v.UTF8,      &v.UTF16LE,
                           &v.UTF16BE};
  const char* keys[] = {"int8",       "uint8",      "int16_le",   "int16_be",  "uint16_le", "uint16_be",
                        "int32_le",   "int32_be",   "uint32_le",  "uint32_be", "float32_le", "float32_be",
                        "int64_le",   "int64_be",   "uint64_le",  "uint64_be", "float64_le", "float64_be",
                        "utf8",       "utf16_le",   "utf16_be"};
  // Each value ends in the middle dot, so non-ASCII text must also survive the round trip through
  // JSON.
  for (size_t i = 0; i < 21; ++i) *fields[i] = "value " + std::to_string(i) + " " + kDot;
  // The keys come in the order of the fields.
  auto j = nlohmann::ordered_json::parse(testing::Text(v));
  ASSERT_TRUE(j.is_object());
  ASSERT_EQ(j.size(), 21u);
  size_t i = 0;
  for (const auto& [key, value] : j.items()) {
    EXPECT_EQ(key, keys[i]);
    EXPECT_EQ(value, *fields[i]) << keys[i];
    ++i;
  }
}

}  // namespace
}  // namespace tarvolen
