#include "editor/disasm.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "editor/document.h"

namespace tarvolen {

void to_json(nlohmann::json& j, const DisasmInstruction& insn) {
  j = nlohmann::json{
      {"offset", insn.Offset},
      {"bytes", insn.Bytes},
      {"mnemonic", insn.Mnemonic},
      {"opStr", insn.OpStr},
  };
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

// The records of one cs_disasm call, freed when they go out of scope. Declared
// after the handle so that they are freed before it is closed.
class DecodedInstructions {
 public:
  DecodedInstructions() = default;
  ~DecodedInstructions() {
    if (insn_ != nullptr) cs_free(insn_, count_);
  }
  DecodedInstructions(const DecodedInstructions&) = delete;
  DecodedInstructions& operator=(const DecodedInstructions&) = delete;

  void Decode(csh handle, std::span<const uint8_t> data, int64_t base) {
    count_ = cs_disasm(handle, data.data(), data.size(), static_cast<uint64_t>(base), 0, &insn_);
    if (count_ == 0) insn_ = nullptr;  // nothing to free: Capstone owns no array then
  }
  std::span<const cs_insn> records() const { return {insn_, count_}; }

 private:
  cs_insn* insn_ = nullptr;
  size_t count_ = 0;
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

Result<DisasmListing> DisassembleRangeCapstone(std::span<const uint8_t> data, int64_t base,
                                               const std::string& arch) {
  // An empty range never fails, whatever the name.
  if (data.empty()) return DisasmListing();

  Result<ArchMode> row = LookUp(arch);
  if (!row.ok()) return row.error();

  CapstoneHandle handle;
  cs_err err = handle.Open(row->arch, row->mode);
  if (err != CS_ERR_OK) {
    return Error::New("failed to initialize Capstone: error code " + std::to_string(static_cast<int>(err)));
  }

  DecodedInstructions decoded;
  decoded.Decode(handle.get(), data, base);
  if (decoded.records().empty()) return DisasmListing();

  std::vector<DisasmInstruction> out;
  out.reserve(decoded.records().size());
  for (const cs_insn& insn : decoded.records()) {
    size_t size = std::min<size_t>(insn.size, sizeof(insn.bytes));
    out.push_back(DisasmInstruction{
        static_cast<int64_t>(insn.address),
        LowerHex(insn.bytes, size),
        insn.mnemonic,
        insn.op_str,
    });
  }
  return DisasmListing(std::move(out));
}

Result<DisasmListing> DisassembleRange(Document* doc, int64_t offset, int64_t length,
                                       const std::string& arch) {
  if (doc == nullptr) return Error::New("no active document");
  if (length < 0) length = 0;

  // Never reserve more than can be read: a read yields nothing past the end.
  // A negative offset still goes to the read, which names the fault.
  int64_t available = 0;
  if (offset >= 0) available = std::max<int64_t>(0, doc->Size() - offset);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(length, available)));

  int64_t n = 0;
  Error err = doc->ReadAt(buffer, offset, &n);
  if (err && !err.IsEndOfFile()) return err;
  if (err) n = 0;
  return DisassembleRangeCapstone(std::span<const uint8_t>(buffer).first(static_cast<size_t>(n)), offset, arch);
}

}  // namespace tarvolen
