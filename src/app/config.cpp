// The settings file and the recent files.

#include <sys/stat.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/file_replace.h"
#include "app/json_files.h"
#include "util/json_parse.h"
#include "util/paths.h"

namespace tarvolen {

namespace {

// The recent list is cut to this many entries, newest first.
constexpr size_t kMaxRecentFiles = 10;

// A list of texts; null counts as no list. False for any other value, with
// the part at fault in *fault (when given).
bool DecodeTextList(const nlohmann::json& value, const std::string& where, std::optional<std::vector<std::string>>* out,
                    DecodeFault* fault) {
  // Null resets the optional, so an absent list stays distinct from an empty one.
  if (value.is_null()) {
    out->reset();
    return true;
  }
  if (!value.is_array()) {
    Mismatch(fault, where, "a list of texts", value);
    return false;
  }
  std::vector<std::string> list;
  for (const auto& item : value) {
    if (!item.is_string()) {
      // Items are numbered from 1, and the failing item is not yet in list: a bad third item gives
      // ", key recentFiles, item 3".
      Mismatch(fault, where + ", item " + std::to_string(list.size() + 1), "a text", item);
      return false;
    }
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
  return true;
}

nlohmann::ordered_json TextListJson(const std::optional<std::vector<std::string>>& list) {
  // An absent list is written as null, which DecodeTextList reads back as absent.
  if (!list) return nullptr;
  return nlohmann::ordered_json(*list);
}

}  // namespace

std::optional<AppConfig> AppConfigFromJson(const nlohmann::json& root, DecodeFault* fault) {
  AppConfig config;
  // A null root gives a default-constructed record; a missing key leaves its field as constructed,
  // and keys not read here are ignored.
  if (root.is_null()) return config;
  if (!root.is_object()) return std::nullopt;
  if (auto it = root.find("recentFiles"); it != root.end()) {
    if (!DecodeTextList(*it, ", key recentFiles", &config.RecentFiles, fault)) return std::nullopt;
  }
  // A null groupSize counts as missing.
  if (auto it = root.find("groupSize"); it != root.end() && !it->is_null()) {
    auto n = JsonInt64(*it);
    if (!n) return Mismatch(fault, ", key groupSize", "an integer", *it);
    config.GroupSize = *n;
  }
  if (auto it = root.find("activeViewers"); it != root.end()) {
    if (!DecodeTextList(*it, ", key activeViewers", &config.ActiveViewers, fault)) return std::nullopt;
  }
  if (auto it = root.find("offsetMode"); it != root.end() && !it->is_null()) {
    if (!it->is_string()) return Mismatch(fault, ", key offsetMode", "a text", *it);
    config.OffsetMode = it->get<std::string>();
  }
  return config;
}


nlohmann::ordered_json AppConfigToJson(const AppConfig& config) {
  // ordered_json keeps the keys in the order they are set here.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["recentFiles"] = TextListJson(config.RecentFiles);
  root["groupSize"] = config.GroupSize;
  root["activeViewers"] = TextListJson(config.ActiveViewers);
  root["offsetMode"] = config.OffsetMode;
  return root;
}

namespace {

// The record as the file holds it, without filling anything in. Lists and
// objects nested too deep to be built can only lie under an unknown key,
// passed over anyway, or inside a field that fails anyway.
std::optional<AppConfig> DecodeConfig(const std::string& text) {
  // A text that is no JSON gives nullopt; the too-deep flag of ParseJson is not consulted.
  nlohmann::json root = ParseJson(text).value;
  if (root.is_discarded()) return std::nullopt;
  return AppConfigFromJson(root);
}

std::string ConfigFile(const std::string& dir) { return dir + "/config.json"; }

bool Exists(const std::string& path) {
  // A path that CheckPath refuses counts as not existing and is never passed to stat.
  if (CheckPath(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

AppConfig defaultConfig() {
  AppConfig config;
  config.GroupSize = 4;
  config.ActiveViewers = std::vector<std::string>{"uint8", "int16", "int32", "float32", "utf8"};
  config.OffsetMode = "hex";
  return config;
}

Result<std::string> getConfigDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts the same as an unset one.
  if (home == nullptr || *home == '\0') return Error::New("$HOME is not defined");
  return std::string(home) + "/.tarvolen";
}

AppConfig App::GetConfig() {
  auto dir = getConfigDir();
  // An unreadable directory, file or record falls back to the full defaults without reporting why.
  if (!dir.ok()) return defaultConfig();
  auto text = ReadWholeFile(ConfigFile(dir.value()));
  if (!text.ok()) return defaultConfig();
  auto config = DecodeConfig(text.value());
  if (!config) return defaultConfig();
  const AppConfig defaults = defaultConfig();
  // Each unset field takes its default on its own: a file with groupSize 0 and offsetMode "dec"
  // gives GroupSize 4, the five default viewers, OffsetMode "dec".
  if (config->GroupSize == 0) config->GroupSize = defaults.GroupSize;
  if (!config->ActiveViewers || config->ActiveViewers->empty()) config->ActiveViewers = defaults.ActiveViewers;
  if (config->OffsetMode.empty()) config->OffsetMode = defaults.OffsetMode;
  return *config;
}

Error App::SaveConfig(const AppConfig& config) {
  auto dir = getConfigDir();
  if (!dir.ok()) return dir.error();
  if (Error err = MakeDirectories(dir.value(), 0755)) return err;
  // The active document is passed so that ReplaceFileContents can tell whether the target is the
  // file that document holds open.
  return ReplaceFileContents(ConfigFile(dir.value()), DumpIndented(AppConfigToJson(config)),
                             activeDocument().get());
}

void App::addToRecentFiles(const std::string& path) {
  AppConfig config = GetConfig();
  // The path goes first and its older copies are dropped: opening a with [b, a, c] stored gives
  // [a, b, c].
  std::vector<std::string> recent{path};
  if (config.RecentFiles) {
    for (const auto& entry : *config.RecentFiles) {
      if (entry != path) recent.push_back(entry);
    }
  }
  if (recent.size() > kMaxRecentFiles) recent.resize(kMaxRecentFiles);
  config.RecentFiles = std::move(recent);
  (void)SaveConfig(config);
  rebuildMenu();
}

void App::loadConfigOnStartup() {
  auto dir = getConfigDir();
  if (dir.ok()) (void)MakeDirectories(dir.value(), 0755);
  const AppConfig config = GetConfig();

  const std::string startup = startupFilePath();
  // The startup file wins when it opens, and it is also added to the recent list, which rebuilds
  // the menu. Otherwise the newest recent file is reopened without changing the list's order.
  if (!startup.empty() && Exists(startup)) {
    auto doc = OpenDocument(startup);
    if (doc.ok()) {
      replaceDocument(doc.value());
      addToRecentFiles(startup);
      return;
    }
  }
  if (config.RecentFiles && !config.RecentFiles->empty()) {
    const std::string& recent = config.RecentFiles->front();
    if (Exists(recent)) {
      auto doc = OpenDocument(recent);
      if (doc.ok()) replaceDocument(doc.value());
    }
  }
  rebuildMenu();
}

}  // namespace tarvolen
