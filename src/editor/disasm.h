// Disassembly of byte ranges through Capstone for 17 named architecture
// variants.
//
// Every call opens its own Capstone handle and releases the handle and the
// decoded records before it returns, on every path; nothing is cached or shared
// between calls, so calls may run side by side on any threads.
//
// An answer is either an error, or a list of instructions in decoding order, or
// nullopt (the JSON null of the bridge) when nothing was decoded. It is never an
// empty list.

#ifndef TARVOLEN_EDITOR_DISASM_H_
#define TARVOLEN_EDITOR_DISASM_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace tarvolen {

class Document;

struct DisasmInstruction {
  int64_t Offset = 0;      // document offset of the first byte
  std::string Bytes;       // lower-case hexadecimal, two digits a byte
  std::string Mnemonic;
  std::string OpStr;       // empty when there are no operands
};

// Keys offset, bytes, mnemonic, opStr.
void to_json(nlohmann::json& j, const DisasmInstruction& insn);

using DisasmListing = std::optional<std::vector<DisasmInstruction>>;

// Decodes data, whose first byte lies at document offset base, for the named
// architecture. Decoding stops at the first bytes that are no instruction of
// the mode, or at an instruction cut by the end of data. Empty data answers
// nullopt whatever the name.
Result<DisasmListing> DisassembleRangeCapstone(std::span<const uint8_t> data, int64_t base,
                                               const std::string& arch);

// Reads up to length bytes at offset of doc with one read and decodes them.
// doc == nullptr is "no active document"; a negative length reads nothing; an
// offset at or past the end decodes nothing (nullopt); a failing read answers
// its error. The read buffer never exceeds what lies between offset and the
// document's end, however large length is.
Result<DisasmListing> DisassembleRange(Document* doc, int64_t offset, int64_t length,
                                       const std::string& arch);

}  // namespace tarvolen

#endif  // TARVOLEN_EDITOR_DISASM_H_
