/*
 * Reads whole files, creates directory chains and classifies JSON values for the settings and
 * label files. ReadWholeFile opens the path through OpenRegularReadOnly and appends 64 KiB chunks
 * until a read returns zero. JsonInt64 and JsonKindName draw the same signed 64-bit line, so a
 * number JsonInt64 refuses is named "integer out of range" or "fraction". Mismatch puts that name
 * into a DecodeFault. The WriteJson overloads emit the same trees that the ...ToJson functions
 * build for the files.
 */
#include "app/json_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "util/fd.h"

namespace tarvolen {

Result<std::string> ReadWholeFile(const std::string& path) {
  // A FIFO or a device under the file's name must not hold up the caller,
  // and a disk must not be read whole.
  auto opened = OpenRegularReadOnly(path);
  if (!opened.ok()) return opened.error();
  const UniqueFd& fd = opened.value();
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

Error MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error::FromErrno(ENOENT);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    // An existing non-directory is refused with ENOTDIR, and nothing is created.
    return S_ISDIR(st.st_mode) ? Error() : Error::FromErrno(ENOTDIR);
  }
  // Each prefix ending before a separator, then the whole path.
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string part = pos == std::string::npos ? dir : dir.substr(0, pos);
    // EEXIST is tolerated because a prefix may already exist; the final stat decides whether the
    // result is a directory.
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::FromErrno(errno);
    }
    if (pos == std::string::npos) break;
  }
  if (::stat(dir.c_str(), &st) != 0) return Error::FromErrno(errno);
  return S_ISDIR(st.st_mode) ? Error() : Error::FromErrno(ENOTDIR);
}

std::string DumpIndented(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<int64_t> JsonInt64(const nlohmann::json& value) {
  // is_number_integer is also true for unsigned values, so those are left to the next branch.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    // Unsigned values above 2^63-1 fall through to nullopt.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

const char* JsonKindName(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const bool fits = value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return fits ? "integer" : "integer out of range";
  }
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) {
    // Every double this large is a whole number.
    return std::abs(value.get<double>()) >= 0x1p63 ? "integer out of range" : "fraction";
  }
  return value.type_name();
}

std::nullopt_t Mismatch(DecodeFault* fault, std::string where, std::string want, const nlohmann::json& found) {
  if (fault != nullptr) *fault = DecodeFault{std::move(where), std::move(want), JsonKindName(found)};
  return std::nullopt;
}

void WriteJson(JsonWriter& w, const AppConfig& config) { w.Tree(AppConfigToJson(config)); }

void WriteJson(JsonWriter& w, const LabelList& labels) { w.Tree(LabelsToJson(labels)); }

}  // namespace tarvolen
