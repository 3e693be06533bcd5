// Analysis operations: each takes the open document and hands the work to its
// engine; results and errors pass back unchanged.

#include "app/app.h"

namespace tarvolen {

namespace {

Error NoDocument() { return Error::New("no active document"); }

}  // namespace

Result<std::optional<std::vector<MagicMatch>>> App::ScanMagicSignature(int64_t start, int64_t length) {
  auto doc = activeDocument();
  // Without a document the answer holds an empty list together with the error, so the caller gets
  // both a value and the failure.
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
  // When no document is open this passes a null pointer, and the engine function decides what to
  // answer.
  return tarvolen::DisassembleRange(activeDocument().get(), offset, length, arch);
}

namespace {

// A list written item by item that is null when it stays empty.
class ListOrNull {
 public:
  explicit ListOrNull(JsonWriter& w) : w_(w) {}
  // Begins the array only when the first item is written, so the writer stays untouched until
  // something turns up. Finish must be called once, after the last Item.
  JsonWriter& Item() {
    if (!open_) w_.BeginArray();
    open_ = true;
    return w_;
  }
  // With no item written, this writes null in place of an empty array. Three items give [a,b,c],
  // and none give null.
  void Finish() {
    if (open_) {
      w_.EndArray();
    } else {
      w_.Null();
    }
  }

 private:
  JsonWriter& w_;
  bool open_ = false;
};

}  // namespace

Result<JsonText> App::scanStringsText(int64_t start, int64_t length) {
  auto doc = activeDocument();
  if (!doc) return NoDocument();
  JsonWriter w;
  ListOrNull list(w);
  // Each run is written the moment it is found, so no list of matches is ever held.
  Result<bool> inRange = doc->VisitStrings(
      start, length, [&list](int64_t offset, std::string_view text) { WriteStringMatch(list.Item(), offset, text); });
  // On an error the partly written JSON is dropped and only the error goes back.
  if (!inRange.ok()) return inRange.error();
  if (inRange.value()) {
    list.Finish();
  } else {
    // When VisitStrings answers false, the reply is the JSON form of an empty vector rather than
    // the list or null.
    WriteJson(w, std::vector<StringMatch>());
  }
  return std::move(w).Take();
}

Result<JsonText> App::disassembleRangeText(int64_t offset, int64_t length, const std::string& arch) {
  JsonWriter w;
  ListOrNull list(w);
  Result<int64_t> n = DisassembleTo(activeDocument().get(), offset, length, arch,
                                    [&list](const DecodedInstruction& insn) { WriteJson(list.Item(), insn); });
  // The error check comes before Finish, so a failure never yields a half-closed array. Zero
  // decoded instructions give null.
  if (!n.ok()) return n.error();
  list.Finish();
  return std::move(w).Take();
}

Result<EntropyResult> App::GetFileEntropy() { return tarvolen::GetFileEntropy(activeDocument().get()); }

Result<std::vector<DuplicateRun>> App::FindDuplicateRuns(int64_t bytesPerRow) {
  return tarvolen::FindDuplicateRuns(activeDocument().get(), bytesPerRow);
}

}  // namespace tarvolen
