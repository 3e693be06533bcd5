#include "editor/disasm.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "editor/document.h"

namespace tarvolen {

void WriteJson(JsonWriter& w, const DecodedInstruction& insn) {
  w.BeginObject();
  w.Field("offset", insn.Offset);
  w.Key("bytes");
  w.LowerHex(insn.Bytes.data(), insn.Bytes.size());
  w.Field("mnemonic", insn.Mnemonic);
  w.Field("opStr", insn.OpStr);
  w.EndObject();
}

namespace {

struct ArchMode {
  std::string_view name;
  cs_arch arch;
  cs_mode mode;
};

constexpr cs_mode Modes(unsigned a, unsigned b = 0) { return static_cast<cs_mode>(a | b); }

// Names are matched exactly: the page composes them from its architecture
// selector and its endianness switch.
//
// RISC-V code nearly always mixes 16-bit compressed instructions with 32-bit
// ones, and without CS_MODE_RISCVC decoding would stop at the first compressed
// one; with it, code of 32-bit instructions only decodes exactly as before.
constexpr std::array<ArchMode, 17> kArchitectures = {{
    {"x86 (16-bit / Real Mode)", CS_ARCH_X86, Modes(CS_MODE_16)},
    {"x86 (32-bit)", CS_ARCH_X86, Modes(CS_MODE_32)},
    {"x86 (64-bit)", CS_ARCH_X86, Modes(CS_MODE_64)},
    {"ARM (32-bit, Little Endian)", CS_ARCH_ARM, Modes(CS_MODE_ARM)},
    {"ARM (32-bit, Big Endian)", CS_ARCH_ARM, Modes(CS_MODE_ARM, CS_MODE_BIG_ENDIAN)},
    {"ARM (Thumb Mode, Little Endian)", CS_ARCH_ARM, Modes(CS_MODE_THUMB)},
    {"ARM (Thumb Mode, Big Endian)", CS_ARCH_ARM, Modes(CS_MODE_THUMB, CS_MODE_BIG_ENDIAN)},
    {"ARM64 (64-bit, Little Endian)", CS_ARCH_ARM64, Modes(CS_MODE_ARM)},
    {"ARM64 (64-bit, Big Endian)", CS_ARCH_ARM64, Modes(CS_MODE_ARM, CS_MODE_BIG_ENDIAN)},
    {"MIPS (32-bit, Little Endian)", CS_ARCH_MIPS, Modes(CS_MODE_MIPS32)},
    {"MIPS (32-bit, Big Endian)", CS_ARCH_MIPS, Modes(CS_MODE_MIPS32, CS_MODE_BIG_ENDIAN)},
    {"MIPS (64-bit, Little Endian)", CS_ARCH_MIPS, Modes(CS_MODE_MIPS64)},
    {"MIPS (64-bit, Big Endian)", CS_ARCH_MIPS, Modes(CS_MODE_MIPS64, CS_MODE_BIG_ENDIAN)},
    {"PowerPC (Little Endian)", CS_ARCH_PPC, Modes(CS_MODE_32)},
    {"PowerPC (Big Endian)", CS_ARCH_PPC, Modes(CS_MODE_32, CS_MODE_BIG_ENDIAN)},
    {"RISC-V (32-bit, Little Endian)", CS_ARCH_RISCV, Modes(CS_MODE_RISCV32, CS_MODE_RISCVC)},
    {"RISC-V (64-bit, Little Endian)", CS_ARCH_RISCV, Modes(CS_MODE_RISCV64, CS_MODE_RISCVC)},
}};

// Capstone has no big-endian RISC-V; these names are known but refused.
constexpr std::array<std::string_view, 2> kRiscVBigEndian = {
    "RISC-V (32-bit, Big Endian)",
    "RISC-V (64-bit, Big Endian)",
};

Result<ArchMode> LookUp(const std::string& name) {
  for (const ArchMode& row : kArchitectures) {
    if (row.name == name) return row;
  }
  if (std::find(kRiscVBigEndian.begin(), kRiscVBigEndian.end(), name) != kRiscVBigEndian.end()) {
    return Error::New("RISC-V does not support Big Endian in Capstone");
  }
  return Error::New("unsupported architecture: " + name);
}

// An open Capstone handle, closed when it goes out of scope.
class CapstoneHandle {
 public:
  CapstoneHandle() = default;
  ~CapstoneHandle() {
    if (open_) cs_close(&handle_);
  }
  CapstoneHandle(const CapstoneHandle&) = delete;
  CapstoneHandle& operator=(const CapstoneHandle&) = delete;

  cs_err Open(cs_arch arch, cs_mode mode) {
    cs_err err = cs_open(arch, mode, &handle_);
    open_ = (err == CS_ERR_OK);
    return err;
  }
  csh get() const { return handle_; }

 private:
  csh handle_ = 0;
  bool open_ = false;
};

// The one Capstone record that cs_disasm_iter decodes into, freed when it
// goes out of scope. Declared after the handle so that it is freed before the
// handle is closed.
class InstructionRecord {
 public:
  explicit InstructionRecord(csh handle) : insn_(cs_malloc(handle)) {}
  ~InstructionRecord() {
    if (insn_ != nullptr) cs_free(insn_, 1);
  }
  InstructionRecord(const InstructionRecord&) = delete;
  InstructionRecord& operator=(const InstructionRecord&) = delete;

  cs_insn* get() const { return insn_; }

 private:
  cs_insn* insn_;
};

std::string LowerHex(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

Result<int64_t> DisassembleCapstoneTo(std::span<const uint8_t> data, int64_t base, const std::string& arch,
                                      const InstructionSink& each) {
  // An empty range never fails, whatever the name.
  if (data.empty()) return int64_t{0};

  Result<ArchMode> row = LookUp(arch);
  if (!row.ok()) return row.error();

  CapstoneHandle handle;
  cs_err err = handle.Open(row->arch, row->mode);
  if (err != CS_ERR_OK) {
    return Error::New("failed to initialize Capstone: error code " + std::to_string(static_cast<int>(err)));
  }
  InstructionRecord record(handle.get());
  if (record.get() == nullptr) {
    return Error::New("failed to initialize Capstone: error code " + std::to_string(static_cast<int>(CS_ERR_MEM)));
  }

  // One instruction at a time: decoding stops exactly where one cs_disasm
  // over the whole buffer stops, at the first bytes that are no instruction
  // or at an instruction cut by the end.
  const uint8_t* code = data.data();
  size_t left = data.size();
  auto address = static_cast<uint64_t>(base);
  int64_t count = 0;
  while (cs_disasm_iter(handle.get(), &code, &left, &address, record.get())) {
    const cs_insn& insn = *record.get();
    const size_t size = std::min<size_t>(insn.size, sizeof(insn.bytes));
    each(DecodedInstruction{static_cast<int64_t>(insn.address), std::span<const uint8_t>(insn.bytes, size),
                            insn.mnemonic, insn.op_str});
    ++count;
  }
  return count;
}

Result<DisasmListing> DisassembleRangeCapstone(std::span<const uint8_t> data, int64_t base,
                                               const std::string& arch) {
  std::vector<DisasmInstruction> out;
  Result<int64_t> n = DisassembleCapstoneTo(data, base, arch, [&out](const DecodedInstruction& insn) {
    out.push_back(DisasmInstruction{insn.Offset, LowerHex(insn.Bytes.data(), insn.Bytes.size()),
                                    std::string(insn.Mnemonic), std::string(insn.OpStr)});
  });
  if (!n.ok()) return n.error();
  if (out.empty()) return DisasmListing();
  return DisasmListing(std::move(out));
}

namespace {

// Up to length bytes at offset with one read; never a buffer larger than
// what lies between offset and the document's end, nor than the limit.
Result<std::vector<uint8_t>> ReadForDecoding(Document* doc, int64_t offset, int64_t length) {
  if (doc == nullptr) return Error::New("no active document");
  if (length < 0) length = 0;

  // A negative offset still goes to the read, which names the fault.
  int64_t available = 0;
  if (offset >= 0) available = std::max<int64_t>(0, doc->Size() - offset);
  const int64_t room = std::min(length, available);
  if (room > kMaxDisassemblyRange) return RangeTooLarge(kMaxDisassemblyRange, "disassembly");
  std::vector<uint8_t> buffer(static_cast<size_t>(room));

  int64_t n = 0;
  Error err = doc->ReadAt(buffer, offset, &n);
  if (err && !err.IsEndOfFile()) return err;
  if (err) n = 0;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

}  // namespace

Result<DisasmListing> DisassembleRange(Document* doc, int64_t offset, int64_t length,
                                       const std::string& arch) {
  Result<std::vector<uint8_t>> bytes = ReadForDecoding(doc, offset, length);
  if (!bytes.ok()) return bytes.error();
  return DisassembleRangeCapstone(bytes.value(), offset, arch);
}

Result<int64_t> DisassembleTo(Document* doc, int64_t offset, int64_t length, const std::string& arch,
                              const InstructionSink& each) {
  Result<std::vector<uint8_t>> bytes = ReadForDecoding(doc, offset, length);
  if (!bytes.ok()) return bytes.error();
  return DisassembleCapstoneTo(bytes.value(), offset, arch, each);
}

}  // namespace tarvolen
