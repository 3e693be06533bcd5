// Search and inspector operations: the page's query turned into a byte
// pattern, the work left to the document.

#include <vector>

#include "app/app.h"
#include "app/hex.h"
#include "editor/inspect.h"

namespace tarvolen {

namespace {

// A hexadecimal query decodes as edit data does; a text query is its UTF-8
// bytes unchanged.
Result<std::vector<uint8_t>> QueryPattern(const std::string& query, bool isHex) {
  if (!isHex) return std::vector<uint8_t>(query.begin(), query.end());
  auto bytes = DecodeHexText(query);
  if (!bytes.ok()) return bytes.error().Wrap("invalid hex query: ");
  return bytes;
}

}  // namespace

Result<int64_t> App::Search(const std::string& query, bool isHex, int64_t start, bool forward) {
  auto doc = activeDocument();
  if (!doc) return Result<int64_t>(-1, Error::New("no active document"));
  auto pattern = QueryPattern(query, isHex);
  if (!pattern.ok()) return Result<int64_t>(-1, pattern.error());
  return doc->Search(pattern.value(), start, forward);
}

Result<std::vector<int64_t>> App::SearchAll(const std::string& query, bool isHex, int64_t maxResults) {
  auto doc = activeDocument();
  // Without a document the query is not even looked at.
  if (!doc) return std::vector<int64_t>();
  auto pattern = QueryPattern(query, isHex);
  if (!pattern.ok()) return pattern.error();
  return doc->SearchAll(pattern.value(), maxResults);
}

Result<InspectorValues> App::Inspect(int64_t offset) {
  auto doc = activeDocument();
  if (!doc) return Result<InspectorValues>(InspectorValues(), Error::New("no active document"));
  return doc->Inspect(offset);
}

}  // namespace tarvolen
