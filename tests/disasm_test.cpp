/*
 * Tests the three disassembly entry points: DisassembleRangeCapstone decodes a byte buffer as if
 * it sat at a given address, DisassembleRange first reads a range of a document, and DisassembleTo
 * hands each decoded instruction to a callback and returns the count. A call either fails with an
 * error, or succeeds with null when nothing decodes, or succeeds with a list of records (offset,
 * lowercase hex bytes, mnemonic, operand text). Several tests open Capstone directly and demand
 * the same records it gives. Others pin down which check wins when several inputs are bad: no
 * document, then a negative offset, then the 1 MiB limit, then an empty range, then the
 * architecture name.
 */
#include "editor/disasm.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "editor/document.h"
#include "test_util.h"

namespace tarvolen {
namespace {

using testing::MemoryDocument;
using testing::TempDir;
using testing::WriteFile;

// Bytes 55 48 89 E5 (push rbp; mov rbp, rsp) at offset 256 of a 300-byte
// document.
std::shared_ptr<Document> PrologueDocument() {
  // 0x90 is a one-byte nop on x86, so decoding past the prologue keeps going one byte at a time up
  // to the end of the document.
  std::vector<uint8_t> bytes(300, 0x90);
  const uint8_t prologue[] = {0x55, 0x48, 0x89, 0xE5};
  std::copy(std::begin(prologue), std::end(prologue), bytes.begin() + 256);
  return MemoryDocument(bytes);
}

// One instruction per architecture name, with the hex text, mnemonic and operand string expected
// for it; an empty operand string means the instruction takes none.
struct Known {
  const char* arch;
  std::vector<uint8_t> code;
  const char* bytes;
  const char* mnemonic;
  const char* opStr;
};

TEST(DisasmTest, EachArchitectureDecodesAKnownInstruction) {
  const Known cases[] = {
      {"x86 (16-bit / Real Mode)", {0x89, 0xD8}, "89d8", "mov", "ax, bx"},
      {"x86 (32-bit)", {0x89, 0xE5}, "89e5", "mov", "ebp, esp"},
      {"x86 (64-bit)", {0x48, 0x89, 0xE5}, "4889e5", "mov", "rbp, rsp"},
      {"ARM (32-bit, Little Endian)", {0x01, 0x00, 0xA0, 0xE3}, "0100a0e3", "mov", "r0, #1"},
      {"ARM (32-bit, Big Endian)", {0xE3, 0xA0, 0x00, 0x01}, "e3a00001", "mov", "r0, #1"},
      {"ARM (Thumb Mode, Little Endian)", {0x01, 0x20}, "0120", "movs", "r0, #1"},
      {"ARM (Thumb Mode, Big Endian)", {0x20, 0x01}, "2001", "movs", "r0, #1"},
      {"ARM64 (64-bit, Little Endian)", {0xC0, 0x03, 0x5F, 0xD6}, "c0035fd6", "ret", ""},
      {"ARM64 (64-bit, Big Endian)", {0xD6, 0x5F, 0x03, 0xC0}, "d65f03c0", "ret", ""},
      {"MIPS (32-bit, Little Endian)", {0x01, 0x00, 0x02, 0x24}, "01000224", "addiu", "$v0, $zero, 1"},
      {"MIPS (32-bit, Big Endian)", {0x24, 0x02, 0x00, 0x01}, "24020001", "addiu", "$v0, $zero, 1"},
      {"MIPS (64-bit, Little Endian)", {0x01, 0x00, 0x02, 0x64}, "01000264", "daddiu", "$v0, $zero, 1"},
      {"MIPS (64-bit, Big Endian)", {0x64, 0x02, 0x00, 0x01}, "64020001", "daddiu", "$v0, $zero, 1"},
      {"PowerPC (Little Endian)", {0x01, 0x00, 0x60, 0x38}, "01006038", "li", "r3, 1"},
      {"PowerPC (Big Endian)", {0x38, 0x60, 0x00, 0x01}, "38600001", "li", "r3, 1"},
      {"RISC-V (32-bit, Little Endian)", {0x13, 0x05, 0x10, 0x00}, "13051000", "addi", "a0, zero, 1"},
      {"RISC-V (64-bit, Little Endian)", {0x1B, 0x05, 0x15, 0x00}, "1b051500", "addiw", "a0, a0, 1"},
  };
  for (const Known& c : cases) {
    SCOPED_TRACE(c.arch);
    // The base address 4096 becomes the first record's Offset, so offsets are the given address
    // plus the position in the buffer, not positions alone.
    auto r = DisassembleRangeCapstone(c.code, 4096, c.arch);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r.value().has_value());
    // Each case holds exactly one instruction, so a second record would mean the name decoded the
    // bytes with the wrong width or byte order.
    ASSERT_EQ(r.value()->size(), 1u);
    const DisasmInstruction& insn = r.value()->front();
    EXPECT_EQ(insn.Offset, 4096);
    EXPECT_EQ(insn.Bytes, c.bytes);
    EXPECT_EQ(insn.Mnemonic, c.mnemonic);
    EXPECT_EQ(insn.OpStr, c.opStr);
  }
}

TEST(DisasmTest, PrologueAtOffset256AndItsJson) {
  auto doc = PrologueDocument();
  // Bytes 256 to 259 hold a 1-byte push and a 3-byte mov, so the 4-byte range ends exactly on an
  // instruction boundary.
  auto r = DisassembleRange(doc.get(), 256, 4, "x86 (64-bit)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r.value().has_value());
  const auto& list = *r.value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Offset, 256);
  EXPECT_EQ(list[0].Bytes, "55");
  EXPECT_EQ(list[0].Mnemonic, "push");
  EXPECT_EQ(list[0].OpStr, "rbp");
  EXPECT_EQ(list[1].Offset, 257);
  EXPECT_EQ(list[1].Bytes, "4889e5");

  // The streamed form: the same instructions, written as JSON as they come.
  JsonWriter w;
  w.BeginArray();
  // The caller opens and closes the array itself; DisassembleTo only makes one WriteJson call per
  // instruction, in offset order, and returns how many it decoded.
  auto n = DisassembleTo(doc.get(), 256, 4, "x86 (64-bit)", [&w](const DecodedInstruction& insn) { WriteJson(w, insn); });
  w.EndArray();
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n.value(), 2);
  EXPECT_EQ(std::move(w).Take().Join(),
            R"([{"offset":256,"bytes":"55","mnemonic":"push","opStr":"rbp"},)"
            R"({"offset":257,"bytes":"4889e5","mnemonic":"mov","opStr":"rbp, rsp"}])");
}

// Almost all real RISC-V code mixes 16-bit compressed instructions into the
// 32-bit ones; decoding must not stop at the first of them.
TEST(DisasmTest, RiscVDecodesCompressedInstructions) {
  // addi a0, zero, 1; c.li a0, 1; c.jr ra; addi a0, zero, 1
  const std::vector<uint8_t> mixed = {0x13, 0x05, 0x10, 0x00, 0x05, 0x45, 0x82, 0x80, 0x13, 0x05, 0x10, 0x00};
  // Both widths must accept compressed forms: the 4-, 2-, 2- and 4-byte instructions give offsets
  // 0, 4, 6 and 8.
  for (const char* arch : {"RISC-V (32-bit, Little Endian)", "RISC-V (64-bit, Little Endian)"}) {
    SCOPED_TRACE(arch);
    auto r = DisassembleRangeCapstone(mixed, 0, arch);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r.value().has_value());
    const auto& list = *r.value();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].Offset, 4);
    EXPECT_EQ(list[1].Bytes, "0545");
    EXPECT_EQ(list[1].Mnemonic, "c.li");
    EXPECT_EQ(list[2].Offset, 6);
    EXPECT_EQ(list[2].Mnemonic, "c.jr");
    EXPECT_EQ(list[3].Offset, 8);
    EXPECT_EQ(list[3].Bytes, "13051000");
  }
}

// Decoding one instruction at a time gives exactly what one cs_disasm over
// the whole buffer gives: the same records and the same stop, on code that
// decodes a long way and on random bytes that stop early.
TEST(DisasmTest, DecodingOneAtATimeMatchesOneWholeCall) {
  // A fixed seed makes the same 4096 "random" bytes on every run, so any mismatch with Capstone
  // can be reproduced.
  std::vector<uint8_t> random(4096);
  uint64_t seed = 12345;
  for (auto& b : random) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    // Only the top byte of the 64-bit state is kept, since the low bits of a power-of-two linear
    // congruential generator repeat with short periods.
    b = static_cast<uint8_t>(seed >> 56);
  }
  std::vector<uint8_t> nops(3000, 0x90);
  nops.push_back(0x0f);  // an instruction cut by the end
  // Each name is paired with the Capstone architecture and mode it is expected to map to; the
  // RISC-V entry adds the compressed flag, so the reference decodes compressed instructions too.
  const struct {
    const char* arch;
    cs_arch capArch;
    unsigned mode;
  } arches[] = {
      {"x86 (64-bit)", CS_ARCH_X86, CS_MODE_64},
      {"x86 (16-bit / Real Mode)", CS_ARCH_X86, CS_MODE_16},
      {"ARM (Thumb Mode, Little Endian)", CS_ARCH_ARM, CS_MODE_THUMB},
      {"ARM64 (64-bit, Little Endian)", CS_ARCH_ARM64, CS_MODE_ARM},
      {"MIPS (32-bit, Big Endian)", CS_ARCH_MIPS, CS_MODE_MIPS32 | CS_MODE_BIG_ENDIAN},
      {"RISC-V (64-bit, Little Endian)", CS_ARCH_RISCV, CS_MODE_RISCV64 | CS_MODE_RISCVC},
  };
  for (const auto& a : arches) {
    for (const auto* code : {&random, &nops}) {
      SCOPED_TRACE(std::string(a.arch) + (code == &random ? " random" : " nops"));
      csh handle;
      ASSERT_EQ(cs_open(a.capArch, static_cast<cs_mode>(a.mode), &handle), CS_ERR_OK);
      cs_insn* insn = nullptr;
      // A count of 0 asks Capstone to decode until it meets bytes it cannot decode or runs out;
      // base 7 checks that an odd start address is carried through.
      size_t count = cs_disasm(handle, code->data(), code->size(), 7, 0, &insn);
      auto r = DisassembleRangeCapstone(*code, 7, a.arch);
      ASSERT_TRUE(r.ok()) << r.error().message();
      // A null result counts as zero records, which is what cs_disasm returns when the first bytes
      // do not decode.
      const size_t got = r.value() ? r.value()->size() : 0;
      EXPECT_EQ(got, count);
      for (size_t i = 0; i < std::min(count, got); ++i) {
        const DisasmInstruction& d = (*r.value())[i];
        ASSERT_EQ(d.Offset, static_cast<int64_t>(insn[i].address)) << i;
        // Two hex characters per byte, so the text length proves the record covers the same bytes
        // as Capstone's instruction.
        ASSERT_EQ(d.Bytes.size(), 2u * insn[i].size) << i;
        ASSERT_EQ(d.Mnemonic, insn[i].mnemonic) << i;
        ASSERT_EQ(d.OpStr, insn[i].op_str) << i;
      }
      // insn is only allocated when something was decoded, so it is freed only then.
      if (count > 0) cs_free(insn, count);
      cs_close(&handle);
    }
  }
}

// Code of 32-bit instructions only decodes exactly as in the plain modes.
TEST(DisasmTest, RiscVWithoutCompressedInstructionsDecodesAsThePlainMode) {
  // addi a0, zero, 1; add a0, a0, a1; ecall; lw a1, 8(sp); and a cut one.
  const std::vector<uint8_t> code = {0x13, 0x05, 0x10, 0x00, 0x33, 0x05, 0xB5, 0x00, 0x73, 0x00,
                                     0x00, 0x00, 0x83, 0x25, 0x81, 0x00, 0x13, 0x05};
  // The reference uses the plain modes without the compressed flag; on code with no compressed
  // instructions the two must agree.
  const struct {
    const char* arch;
    cs_mode plain;
  } cases[] = {
      {"RISC-V (32-bit, Little Endian)", CS_MODE_RISCV32},
      {"RISC-V (64-bit, Little Endian)", CS_MODE_RISCV64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch);
    csh handle;
    ASSERT_EQ(cs_open(CS_ARCH_RISCV, c.plain, &handle), CS_ERR_OK);
    cs_insn* insn = nullptr;
    // The trailing 0x13 0x05 begins a 4-byte instruction that is cut off, so four instructions
    // decode and the last two bytes are dropped.
    size_t count = cs_disasm(handle, code.data(), code.size(), 100, 0, &insn);
    EXPECT_EQ(count, 4u);

    auto r = DisassembleRangeCapstone(code, 100, c.arch);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r.value().has_value());
    EXPECT_EQ(r.value()->size(), count);
    for (size_t i = 0; i < std::min(count, r.value()->size()); ++i) {
      const DisasmInstruction& got = (*r.value())[i];
      EXPECT_EQ(got.Offset, static_cast<int64_t>(insn[i].address));
      EXPECT_EQ(got.Mnemonic, insn[i].mnemonic);
      EXPECT_EQ(got.OpStr, insn[i].op_str);
    }
    if (count > 0) cs_free(insn, count);
    cs_close(&handle);
  }
}

// decoded is -1 for a null result, or else the record count; last is only checked when a list
// comes back.
struct Case {
  const char* what;
  int64_t offset;
  int64_t length;
  std::string arch;
  const char* error;  // nullptr: no error
  int decoded;        // -1: null; otherwise the number of instructions
  int64_t last = 0;   // offset of the last one
};

TEST(DisasmTest, RangeChecksComeInOrder) {
  // 300 bytes: nop sled, the prologue at 256, nops to the end.
  auto doc = PrologueDocument();
  // kMin with kHuge shows a negative offset is refused before the length is used in any sum.
  const int64_t kHuge = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // The "2 + 40" cases: push at 256, mov at 257 to 259, then the 40 nops at 260 to 299, so 42
  // records with the last at 299; a length past the end is clamped to the document. Cut at 3, the
  // range holds push plus two bytes of mov, so only push decodes.
  const Case cases[] = {
      {"offset at the end, unknown name", 300, 16, "no such cpu", nullptr, -1},
      {"offset past the end, RISC-V big endian", 1000, 16, "RISC-V (64-bit, Big Endian)", nullptr, -1},
      {"length 0 inside", 10, 0, "x86 (64-bit)", nullptr, -1},
      {"negative length inside, unknown name", 10, -5, "no such cpu", nullptr, -1},
      {"negative offset, length 0", -1, 0, "x86 (64-bit)", "negative offset", 0},
      {"negative offset, unknown name", -1, 16, "no such cpu", "negative offset", 0},
      {"most negative offset, huge length", kMin, kHuge, "x86 (64-bit)", "negative offset", 0},
      {"name without endianness", 0, 16, "ARM (32-bit)", "unsupported architecture: ARM (32-bit)", 0},
      {"trailing blank", 0, 16, "x86 (64-bit) ", "unsupported architecture: x86 (64-bit) ", 0},
      {"letter case", 0, 16, "X86 (64-bit)", "unsupported architecture: X86 (64-bit)", 0},
      {"empty name", 0, 16, "", "unsupported architecture: ", 0},
      {"RISC-V 32 big endian", 0, 16, "RISC-V (32-bit, Big Endian)", "RISC-V does not support Big Endian in Capstone", 0},
      {"RISC-V 64 big endian", 0, 16, "RISC-V (64-bit, Big Endian)", "RISC-V does not support Big Endian in Capstone", 0},
      // push, mov, then one nop a byte up to 299.
      {"length beyond the end", 256, 1000, "x86 (64-bit)", nullptr, 2 + 40, 299},
      {"huge length", 256, kHuge, "x86 (64-bit)", nullptr, 2 + 40, 299},
      {"cut in the middle of mov", 256, 3, "x86 (64-bit)", nullptr, 1, 256},
      {"whole prologue", 256, 4, "x86 (64-bit)", nullptr, 2, 257},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = DisassembleRange(doc.get(), c.offset, c.length, c.arch);
    // A failed call carries no value at all, not even a null one.
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (c.decoded < 0) {
      EXPECT_FALSE(r.value().has_value());
    } else {
      ASSERT_TRUE(r.value().has_value());
      EXPECT_EQ(r.value()->size(), static_cast<size_t>(c.decoded));
      EXPECT_EQ(r.value()->back().Offset, c.last);
    }
  }
}

// A range holding more than 1 MiB of the document is refused before it is
// read or the name looked at; a length past the end counts only what the
// document holds from the offset.
TEST(DisasmTest, MoreThanTheLimitIsRefused) {
  // 0x06 is no instruction in 64-bit mode: decoding stops at the first one.
  std::vector<uint8_t> bytes(kMaxDisassemblyRange + 1, 0x06);
  const uint8_t prologue[] = {0x55, 0x48, 0x89, 0xE5};
  // One undecodable byte at 0, then the prologue at 1, so decoding from 0 gives null and decoding
  // from 1 gives push and mov.
  std::copy(std::begin(prologue), std::end(prologue), bytes.begin() + 1);
  auto doc = MemoryDocument(bytes);
  const std::string tooLarge = "range too large: at most 1048576 bytes (1 MiB) per disassembly";
  // decoded counts records, with 0 standing for a null list and a DisassembleTo count of 0.
  const struct {
    int64_t offset, length;
    const char* arch;
    int decoded;  // -1: refused; 0: null
  } cases[] = {
      {0, kMaxDisassemblyRange + 1, "x86 (64-bit)", -1},
      {0, int64_t{1} << 40, "x86 (64-bit)", -1},
      {0, kMaxDisassemblyRange + 1, "no such cpu", -1},
      {1, int64_t{1} << 40, "x86 (64-bit)", 2},  // exactly the limit is left
      {0, kMaxDisassemblyRange, "x86 (64-bit)", 0},
      {kMaxDisassemblyRange, 16, "x86 (64-bit)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.length) + " " + c.arch);
    auto list = DisassembleRange(doc.get(), c.offset, c.length, c.arch);
    int64_t streamed = 0;
    // The callback counts calls, so a refused range must also show no instruction was delivered
    // before the error.
    auto n = DisassembleTo(doc.get(), c.offset, c.length, c.arch, [&](const DecodedInstruction&) { ++streamed; });
    if (c.decoded < 0) {
      EXPECT_EQ(list.error().message(), tooLarge);
      EXPECT_EQ(n.error().message(), tooLarge);
      EXPECT_EQ(streamed, 0);
      continue;
    }
    ASSERT_TRUE(list.ok()) << list.error().message();
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(list.value() ? static_cast<int>(list.value()->size()) : 0, c.decoded);
    EXPECT_EQ(n.value(), c.decoded);
  }
}

// Decoding stops at the first bytes that do not form an instruction and keeps what came before; if
// nothing came before, the result is null rather than an empty list.
TEST(DisasmTest, UndecodableBytesEndTheList) {
  // 0x06 (push es) is no instruction in 64-bit mode.
  const struct {
    const char* what;
    std::vector<uint8_t> code;
    int decoded;  // -1: null
  } cases[] = {
      {"no instruction at the start", {0x06, 0x55, 0x48, 0x89, 0xE5}, -1},
      {"undecodable part-way", {0x55, 0x48, 0x89, 0xE5, 0x06, 0x55}, 2},
      {"cut at the end", {0x55, 0x48, 0x89}, 1},
      {"only a cut instruction", {0x48, 0x89}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = DisassembleRangeCapstone(c.code, 0, "x86 (64-bit)");
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (c.decoded < 0) {
      EXPECT_FALSE(r.value().has_value());
    } else {
      ASSERT_TRUE(r.value().has_value());
      EXPECT_EQ(r.value()->size(), static_cast<size_t>(c.decoded));
    }
  }
}

TEST(DisasmTest, EmptyDataIsNullWhateverTheName) {
  for (const char* arch : {"x86 (64-bit)", "no such cpu", "RISC-V (32-bit, Big Endian)"}) {
    SCOPED_TRACE(arch);
    // Empty data gives null before the name is looked at, so even unknown or refused names succeed
    // here.
    auto r = DisassembleRangeCapstone({}, 0, arch);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r.value().has_value());
  }
}

TEST(DisasmTest, NoDocumentComesBeforeEverythingElse) {
  for (int64_t offset : {int64_t{-1}, int64_t{0}}) {
    // The missing document is reported even though the offset, length and name are all bad too.
    auto r = DisassembleRange(nullptr, offset, -1, "no such cpu");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no active document");
  }
}

TEST(DisasmTest, FailingReadIsReturnedAndNothingDecoded) {
  // Decodable bytes held in memory come first, then bytes of a file that has
  // been closed: the read delivers the first part and fails on the second.
  TempDir dir;
  WriteFile(dir.File("code"), std::vector<uint8_t>(64, 0x90));
  auto opened = OpenDocument(dir.File("code"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto doc = opened.value();
  const std::vector<uint8_t> prologue = {0x55, 0x48, 0x89, 0xE5};
  // The prologue is held in memory while the file's 64 nops stay on disk, so after Close only the
  // first 4 bytes can still be read.
  doc->Insert(0, prologue);
  ASSERT_FALSE(doc->Close());

  // 16 bytes span the 4 in memory and 12 from the closed file; the read error is returned with its
  // code, and the instructions already read are not decoded.
  auto r = DisassembleRange(doc.get(), 0, 16, "x86 (64-bit)");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), EBADF);
  EXPECT_FALSE(r.has_value());

  // The part held in memory alone still reads and decodes.
  auto head = DisassembleRange(doc.get(), 0, 4, "x86 (64-bit)");
  ASSERT_TRUE(head.ok()) << head.error().message();
  ASSERT_TRUE(head.value().has_value());
  EXPECT_EQ(head.value()->size(), 2u);
}

}  // namespace
}  // namespace tarvolen
