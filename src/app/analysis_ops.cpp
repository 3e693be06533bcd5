// Analysis operations: each takes the open document and hands the work to its
// engine; results and errors pass back unchanged.

#include "app/app.h"

namespace tarvolen {

namespace {

Error NoDocument() { return Error::New("no active document"); }

}  // namespace

Result<std::optional<std::vector<MagicMatch>>> App::ScanMagicSignature(int64_t start, int64_t length) {
  auto doc = activeDocument();
  if (!doc) return {std::vector<MagicMatch>(), NoDocument()};
  return doc->ScanMagic(start, length);
}

Result<std::optional<std::vector<StringMatch>>> App::ScanStrings(int64_t start, int64_t length) {
  auto doc = activeDocument();
  if (!doc) return {std::vector<StringMatch>(), NoDocument()};
  return doc->ScanStrings(start, length);
}

Result<std::string> App::DecompressAtOffsetToTempFile(int64_t offset, const std::string& type) {
  auto doc = activeDocument();
  if (!doc) return {std::string(), NoDocument()};
  return doc->DecompressAtOffsetToTempFile(offset, type);
}

Result<DisasmListing> App::DisassembleRange(int64_t offset, int64_t length, const std::string& arch) {
  return tarvolen::DisassembleRange(activeDocument().get(), offset, length, arch);
}

Result<EntropyResult> App::GetFileEntropy() { return tarvolen::GetFileEntropy(activeDocument().get()); }

Result<std::vector<DuplicateRun>> App::FindDuplicateRuns(int64_t bytesPerRow) {
  return tarvolen::FindDuplicateRuns(activeDocument().get(), bytesPerRow);
}

}  // namespace tarvolen
