// Stream extraction: decodes the stream or archive at an offset of the
// document into a new file in the temporary directory, with the probes'
// decoders, minimum lengths and output limit. The input is read lazily from
// the document, at most compressedReadLimit bytes from the offset.

#include <algorithm>
#include <memory>
#include <string>

#include "editor/decompress.h"
#include "editor/document.h"
#include "editor/magic.h"

namespace tarvolen {

Result<std::string> Document::DecompressAtOffsetToTempFile(int64_t offset, const std::string& type) {
  ReadLock lock(mu_);
  const int64_t size = byteArray_.Size();
  if (offset < 0 || offset >= size) return Error::New("invalid offset");
  const int64_t n = std::min(size - offset, compressedReadLimit);
  BlockCache cache(byteArray_, 2);
  ByteArraySource source(cache, offset, n);
  // A failed read of the document is answered as itself, not as whatever the
  // decoder made of the missing bytes.
  auto fail = [&source](Error err) -> Error { return source.readError() ? source.readError() : err; };

  int64_t minimum = 0;
  std::string tooShort;
  if (!MinimumInput(type, &minimum, &tooShort)) return Error::New("unsupported compression format: " + type);
  if (n < minimum) return Error::New(tooShort);

  // The decoder (or the archive's first entry) is declared before the output
  // file, so that on every path the file is settled first and the decoder
  // closed after it.
  SourceReader reader(source);
  std::unique_ptr<Reader> decoded;
  if (type == "ZIP Archive") {
    Result<ZipBounds> bounds = FindZipBounds(source);
    if (!bounds.ok()) return fail(bounds.error());
    int64_t entries = 0;
    if (Error err = OpenZipFirstEntry(source, bounds.value(), &entries, &decoded)) return fail(err);
    if (entries == 0) return Error::New("empty ZIP archive");
  } else {
    std::unique_ptr<StreamDecoder> decoder = NewStreamDecoder(type, reader);
    if (Error err = decoder->Start()) return fail(err);
    decoded = std::move(decoder);
  }

  Result<std::unique_ptr<TempOutputFile>> out = TempOutputFile::Create("tarvolen-decompressed-*.bin");
  if (!out.ok()) return out.error();
  FdWriter file(out.value()->fd());
  LimitWriter limited(file, decompressionLimit);
  // On failure the output file is removed when out goes out of scope.
  if (Error err = CopyAll(*decoded, limited)) return fail(err);
  if (Error err = out.value()->Keep()) return err;
  return out.value()->path();
}

}  // namespace tarvolen
