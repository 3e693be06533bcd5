#include "app/bridge.h"

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/json_files.h"

namespace tarvolen {

namespace {

using nlohmann::json;

const char* KindName(const json& value) {
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "fraction";
  return value.type_name();
}

// ---- Arguments: one ArgFromJson specialisation per parameter type ----

template <typename T>
struct ArgFromJson;

template <>
struct ArgFromJson<int64_t> {
  static constexpr const char* kWant = "an integer";
  static std::optional<int64_t> Decode(const json& v) { return JsonInt64(v); }
};

template <>
struct ArgFromJson<bool> {
  static constexpr const char* kWant = "a boolean";
  static std::optional<bool> Decode(const json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  }
};

template <>
struct ArgFromJson<std::string> {
  static constexpr const char* kWant = "a text";
  static std::optional<std::string> Decode(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  }
};

template <>
struct ArgFromJson<AppConfig> {
  static constexpr const char* kWant = "a settings object";
  static std::optional<AppConfig> Decode(const json& v) {
    if (!v.is_object()) return std::nullopt;
    return AppConfigFromJson(v);
  }
};

template <>
struct ArgFromJson<LabelList> {
  static constexpr const char* kWant = "a list of labels";
  static std::optional<LabelList> Decode(const json& v) { return LabelsFromJson(v); }
};

// ---- Results ----
// Any type nlohmann can convert (numbers, texts, lists, and records with a
// to_json found by argument-dependent lookup) travels as that conversion; a
// missing value (nullopt) as null. Records whose keys live here get their own
// overload, which wins over the templates.

json ResultToJson(const DocStatus& s);
json ResultToJson(const AppConfig& c);
json ResultToJson(const LabelList& labels);

template <typename T>
json ResultToJson(const T& v) {
  return json(v);
}

template <typename T>
json ResultToJson(const std::optional<T>& v) {
  return v ? ResultToJson(*v) : json(nullptr);
}

json ResultToJson(const DocStatus& s) { return DocStatusToJson(s); }

json ResultToJson(const AppConfig& c) { return json(AppConfigToJson(c)); }
json ResultToJson(const LabelList& labels) { return json(LabelsToJson(labels)); }

// ---- Binding a member function ----

template <typename R>
Result<json> EncodeReturn(R&& value) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Error>) {
    if (value) return value;
    return json(nullptr);
  } else {
    return ResultToJson(value);
  }
}

template <typename T>
Result<json> EncodeReturn(Result<T>&& result) {
  if (!result.ok()) return result.error();
  return ResultToJson(result.value());
}

template <typename R, typename... A, size_t... I>
Result<json> CallDecoded(const char* name, App& app, R (App::*fn)(A...), const json& args,
                         std::index_sequence<I...>) {
  std::tuple<std::optional<std::decay_t<A>>...> decoded;
  Error error;
  [[maybe_unused]] auto decodeOne = [&](auto index, auto& slot) {
    if (error) return;
    using T = typename std::decay_t<decltype(slot)>::value_type;
    const json& value = args[index];
    slot = ArgFromJson<T>::Decode(value);
    if (!slot) {
      error = Error::New("argument " + std::to_string(index + 1) + " of " + name + ": want " +
                         ArgFromJson<T>::kWant + ", got " + KindName(value));
    }
  };
  (decodeOne(I, std::get<I>(decoded)), ...);
  if (error) return error;
  if constexpr (std::is_void_v<R>) {
    (app.*fn)(std::move(*std::get<I>(decoded))...);
    return json(nullptr);
  } else {
    return EncodeReturn((app.*fn)(std::move(*std::get<I>(decoded))...));
  }
}

template <typename R, typename... A>
std::function<Result<json>(const char*, App&, const json&)> Bind(R (App::*fn)(A...)) {
  return [fn](const char* name, App& app, const json& args) -> Result<json> {
    constexpr size_t kCount = sizeof...(A);
    if (args.size() != kCount) {
      return Error::New("wrong number of arguments for " + std::string(name) + ": want " +
                        std::to_string(kCount) + ", got " + std::to_string(args.size()));
    }
    return CallDecoded(name, app, fn, args, std::index_sequence_for<A...>{});
  };
}

using Bound = std::function<Result<json>(const char*, App&, const json&)>;

// The one table from operation name to App operation.
const std::map<std::string, Bound>& Table() {
  static const std::map<std::string, Bound> table = {
      {"AppendSelectionToFile", Bind(&App::AppendSelectionToFile)},
      {"CloseActiveFile", Bind(&App::CloseActiveFile)},
      {"CloseTerminal", Bind(&App::CloseTerminal)},
      {"CreateNewFile", Bind(&App::CreateNewFile)},
      {"CreateTerminal", Bind(&App::CreateTerminal)},
      {"DecompressAtOffsetToTempFile", Bind(&App::DecompressAtOffsetToTempFile)},
      {"DisassembleRange", Bind(&App::DisassembleRange)},
      {"Edit", Bind(&App::Edit)},
      {"FindDuplicateRuns", Bind(&App::FindDuplicateRuns)},
      {"GetConfig", Bind(&App::GetConfig)},
      {"GetFileEntropy", Bind(&App::GetFileEntropy)},
      {"GetLabels", Bind(&App::GetLabels)},
      {"GetStatus", Bind(&App::GetStatus)},
      {"GetTerminalDefaultCwd", Bind(&App::GetTerminalDefaultCwd)},
      {"HandleFileDrop", Bind(&App::HandleFileDrop)},
      {"Inspect", Bind(&App::Inspect)},
      {"OnFileOpen", Bind(&App::OnFileOpen)},
      {"OpenFile", Bind(&App::OpenFile)},
      {"OpenFileAtPath", Bind(&App::OpenFileAtPath)},
      {"OpenNewWindow", Bind(&App::OpenNewWindow)},
      {"OpenNewWindowWithFile", Bind(&App::OpenNewWindowWithFile)},
      {"OpenNewWindowWithPath", Bind(&App::OpenNewWindowWithPath)},
      {"ReadRange", Bind(&App::ReadRange)},
      {"Redo", Bind(&App::Redo)},
      {"ResizeTerminal", Bind(&App::ResizeTerminal)},
      {"Save", Bind(&App::Save)},
      {"SaveAs", Bind(&App::SaveAs)},
      {"SaveConfig", Bind(&App::SaveConfig)},
      {"SaveLabels", Bind(&App::SaveLabels)},
      {"SaveSelectionToFile", Bind(&App::SaveSelectionToFile)},
      {"ScanMagicSignature", Bind(&App::ScanMagicSignature)},
      {"ScanStrings", Bind(&App::ScanStrings)},
      {"Search", Bind(&App::Search)},
      {"SearchAll", Bind(&App::SearchAll)},
      {"Undo", Bind(&App::Undo)},
      {"WriteTerminal", Bind(&App::WriteTerminal)},
  };
  return table;
}

}  // namespace

Result<json> Dispatch(App& app, const std::string& method, const json& args) {
  const auto& table = Table();
  auto it = table.find(method);
  if (it == table.end()) return Error::New("unknown method: " + method);
  static const json kNoArgs = json::array();
  const json& list = args.is_null() ? kNoArgs : args;
  if (!list.is_array()) return Error::New("arguments of " + method + " must be a list");
  try {
    return it->second(it->first.c_str(), app, list);
  } catch (const std::exception& e) {
    return Error::New(method + " failed: " + e.what());
  }
}

std::vector<std::string> BoundMethodNames() {
  std::vector<std::string> names;
  for (const auto& [name, bound] : Table()) names.push_back(name);
  return names;
}

}  // namespace tarvolen
