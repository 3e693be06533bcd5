// Disassembly of byte ranges through Capstone for 17 named architecture
// variants.
//
// Every call opens its own Capstone handle and releases the handle and the
// decoded record before it returns, on every path; nothing is cached or shared
// between calls, so calls may run side by side on any threads. Instructions
// are decoded one at a time into one Capstone record, so a call holds its
// bytes and its answer but never all of Capstone's records at once; the
// streamed forms (DisassembleTo) do not even hold the answer.
//
// An answer is either an error, or a list of instructions in decoding order, or
// nullopt (the JSON null of the bridge) when nothing was decoded. It is never an
// empty list.

#ifndef TARVOLEN_EDITOR_DISASM_H_
#define TARVOLEN_EDITOR_DISASM_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_writer.h"

namespace tarvolen {

class Document;

struct DisasmInstruction {
  int64_t Offset = 0;      // document offset of the first byte
  std::string Bytes;       // lower-case hexadecimal, two digits a byte
  std::string Mnemonic;
  std::string OpStr;       // empty when there are no operands
};

using DisasmListing = std::optional<std::vector<DisasmInstruction>>;

// One decoded instruction as Capstone reports it, valid only during the call
// it is handed to.
struct DecodedInstruction {
  int64_t Offset = 0;
  std::span<const uint8_t> Bytes;
  std::string_view Mnemonic;
  std::string_view OpStr;
};

// The JSON form of an instruction: keys offset, bytes (lower-case
// hexadecimal), mnemonic, opStr, in this order.
void WriteJson(JsonWriter& w, const DecodedInstruction& insn);

using InstructionSink = std::function<void(const DecodedInstruction&)>;

// The streamed forms of the two below: each instruction goes to each, in
// decoding order, instead of into a list; the answer is the number decoded (0
// where the list form answers nullopt). Errors are the same, the range limit
// included, and come before any instruction.
Result<int64_t> DisassembleCapstoneTo(std::span<const uint8_t> data, int64_t base, const std::string& arch,
                                      const InstructionSink& each);
Result<int64_t> DisassembleTo(Document* doc, int64_t offset, int64_t length, const std::string& arch,
                              const InstructionSink& each);

// Decodes data, whose first byte lies at document offset base, for the named
// architecture. Decoding stops at the first bytes that are no instruction of
// the mode, or at an instruction cut by the end of data. Empty data answers
// nullopt whatever the name.
Result<DisasmListing> DisassembleRangeCapstone(std::span<const uint8_t> data, int64_t base,
                                               const std::string& arch);

// The most bytes of a document one call decodes: 1 MiB. A one-byte
// instruction such as "movsd dword ptr es:[edi], dword ptr [esi]" takes about
// a hundred bytes of answer, so the answer stays near 110 MiB at the most.
inline constexpr int64_t kMaxDisassemblyRange = int64_t{1} << 20;

// Reads up to length bytes at offset of doc with one read and decodes them.
// doc == nullptr is "no active document"; a negative length reads nothing; an
// offset at or past the end decodes nothing (nullopt); a failing read answers
// its error. The read buffer never exceeds what lies between offset and the
// document's end, however large length is. A range holding more than
// kMaxDisassemblyRange bytes of the document fails with "range too large:
// ..." naming the limit, before anything is read or the name looked at; a
// length reaching past the end counts only what lies before it.
Result<DisasmListing> DisassembleRange(Document* doc, int64_t offset, int64_t length,
                                       const std::string& arch);

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_DISASM_H_
