/*
 * Turns an operation name and a JSON array of arguments into a call of an App member function, and
 * that call's answer into JSON text. Table maps each name to a closure made by Bind, which checks
 * the argument count and hands over to CallDecoded. CallDecoded decodes the arguments in order
 * through the ArgFromJson specialisation for each parameter type and stops at the first one
 * refused. It then moves the values into the call, and EncodeReturn and Encode write the answer,
 * whether it is a value, a Result, an Error or nothing. Dispatch adds the name lookup, treats null
 * arguments as none, and turns a thrown std::exception into an Error.
 */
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

// ---- Arguments: one ArgFromJson specialisation per parameter type ----
// Decode answers nullopt for a value it refuses; a record's decoder names the
// part at fault in *fault, which stays empty where the whole value is not
// what kWant wants.

template <typename T>
struct ArgFromJson;

template <>
struct ArgFromJson<int64_t> {
  static constexpr const char* kWant = "an integer";
  // Which JSON values pass as an int64 is decided wholly by JsonInt64; no part is named in the
  // fault.
  static std::optional<int64_t> Decode(json& v, DecodeFault*) { return JsonInt64(v); }
};

template <>
struct ArgFromJson<bool> {
  static constexpr const char* kWant = "a boolean";
  static std::optional<bool> Decode(json& v, DecodeFault*) {
    // Only a JSON boolean passes: 0 or "true" are refused and reported with kWant.
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  }
};

template <>
struct ArgFromJson<std::string> {
  static constexpr const char* kWant = "a text";
  // Moved out: an edit's hexadecimal text may be large.
  static std::optional<std::string> Decode(json& v, DecodeFault*) {
    if (!v.is_string()) return std::nullopt;
    // get_ref gives the string stored inside v, so this leaves an emptied string in the argument
    // array that Dispatch received by value.
    return std::move(v.get_ref<std::string&>());
  }
};

template <>
struct ArgFromJson<AppConfig> {
  static constexpr const char* kWant = "a settings object";
  static std::optional<AppConfig> Decode(json& v, DecodeFault* fault) {
    // Null is refused here even though AppConfigFromJson would accept it as an all-default record,
    // so a call must send an object.
    if (!v.is_object()) return std::nullopt;
    return AppConfigFromJson(v, fault);
  }
};

template <>
struct ArgFromJson<LabelList> {
  static constexpr const char* kWant = "a list of labels";
  // No kind check here: LabelsFromJson judges the whole value itself and may fill *fault.
  static std::optional<LabelList> Decode(json& v, DecodeFault* fault) { return LabelsFromJson(v, fault); }
};

// ---- Results ----
// A result is written by the WriteJson of its type; a text handed over by
// value is kept as it is (ReadRange's answer may be half a gigabyte), and an
// answer already written (JsonText) passes through.

template <typename T>
JsonText Encode(T&& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, JsonText>) {
    // Already written text passes through as it is.
    return std::move(value);
  } else {
    JsonWriter w;
    if constexpr (std::is_same_v<V, std::string>) {
      w.String(std::move(value));
    } else {
      // Every other type goes through its WriteJson, found by argument-dependent lookup.
      WriteJson(w, value);
    }
    return std::move(w).Take();
  }
}

// ---- Binding a member function ----

template <typename R>
Result<JsonText> EncodeReturn(R&& value) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Error>) {
    // A set Error is the call's failure; an empty one means success and is answered as JSON null.
    if (value) return value;
    return Encode(nullptr);
  } else {
    return Encode(std::move(value));
  }
}

template <typename T>
Result<JsonText> EncodeReturn(Result<T>&& result) {
  // A Result's error passes unchanged; its value is encoded like a plain return.
  if (!result.ok()) return result.error();
  return Encode(std::move(result.value()));
}

template <typename R, typename... A, size_t... I>
Result<JsonText> CallDecoded(const char* name, App& app, R (App::*fn)(A...), json& args,
                             std::index_sequence<I...>) {
  // One empty optional per parameter, decayed so that a const AppConfig& parameter is held as a
  // value.
  std::tuple<std::optional<std::decay_t<A>>...> decoded;
  Error error;
  // Once an error is set, later arguments are skipped, so only the first bad one is reported; the
  // comma fold calls this left to right.
  [[maybe_unused]] auto decodeOne = [&](auto index, auto& slot) {
    if (error) return;
    using T = typename std::decay_t<decltype(slot)>::value_type;
    // In range: Bind has already checked that args holds exactly one element per parameter.
    json& value = args[index];
    DecodeFault fault;
    slot = ArgFromJson<T>::Decode(value, &fault);
    if (!slot) {
      // A record decoder's where text, such as ", key groupSize" from AppConfigFromJson, lands
      // right after the name: "argument 1 of SaveConfig, key groupSize: want an integer, got …".
      // Otherwise the whole argument is reported with kWant and its JSON kind.
      if (fault.want.empty()) fault = DecodeFault{"", ArgFromJson<T>::kWant, JsonKindName(value)};
      error = Error::New("argument " + std::to_string(index + 1) + " of " + name + fault.where + ": want " +
                         fault.want + ", got " + fault.got);
    }
  };
  (decodeOne(I, std::get<I>(decoded)), ...);
  // The member is called only when every argument decoded, so each optional below holds a value.
  if (error) return error;
  if constexpr (std::is_void_v<R>) {
    (app.*fn)(std::move(*std::get<I>(decoded))...);
    // An operation returning void is answered with JSON null.
    return Encode(nullptr);
  } else {
    return EncodeReturn((app.*fn)(std::move(*std::get<I>(decoded))...));
  }
}

using Bound = std::function<Result<JsonText>(const char*, App&, json&)>;

template <typename R, typename... A>
Bound Bind(R (App::*fn)(A...)) {
  return [fn](const char* name, App& app, json& args) -> Result<JsonText> {
    constexpr size_t kCount = sizeof...(A);
    // The count must match exactly, with no defaults: a two-parameter operation given three values
    // reads "want 2, got 3".
    if (args.size() != kCount) {
      return Error::New("wrong number of arguments for " + std::string(name) + ": want " +
                        std::to_string(kCount) + ", got " + std::to_string(args.size()));
    }
    return CallDecoded(name, app, fn, args, std::index_sequence_for<A...>{});
  };
}

// The one table from operation name to App operation.
const std::map<std::string, Bound>& Table() {
  // Built once, on first use. The std::map keeps the names sorted, which gives BoundMethodNames
  // its order.
  static const std::map<std::string, Bound> table = {
      {"AppendSelectionToFile", Bind(&App::AppendSelectionToFile)},
      {"CloseActiveFile", Bind(&App::CloseActiveFile)},
      {"CloseTerminal", Bind(&App::CloseTerminal)},
      {"CreateNewFile", Bind(&App::CreateNewFile)},
      {"CreateTerminal", Bind(&App::CreateTerminal)},
      {"DecompressAtOffsetToTempFile", Bind(&App::DecompressAtOffsetToTempFile)},
      {"DisassembleRange", Bind(&App::disassembleRangeText)},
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
      {"ScanStrings", Bind(&App::scanStringsText)},
      {"Search", Bind(&App::Search)},
      {"SearchAll", Bind(&App::SearchAll)},
      {"Undo", Bind(&App::Undo)},
      {"WriteTerminal", Bind(&App::WriteTerminal)},
  };
  return table;
}

}  // namespace

Result<JsonText> Dispatch(App& app, const std::string& method, json args) {
  const auto& table = Table();
  auto it = table.find(method);
  // The name is checked before the arguments, so an unknown name is reported whatever arguments
  // came with it.
  if (it == table.end()) return Error::New("unknown method: " + method);
  // Null stands for no arguments, so an operation without parameters may be sent none.
  if (args.is_null()) args = json::array();
  if (!args.is_array()) return Error::New("arguments of " + method + " must be a list");
  try {
    // Any std::exception thrown while decoding or inside the operation becomes an Error prefixed
    // with the method name.
    return it->second(it->first.c_str(), app, args);
  } catch (const std::exception& e) {
    return Error::New(method + " failed: " + e.what());
  }
}

std::vector<std::string> BoundMethodNames() {
  std::vector<std::string> names;
  for (const auto& [name, bound] : Table()) names.push_back(name);
  return names;
}

ParsedMessage ParseMessage(std::string_view text) {
  ParsedJson<json> parsed = ParseJson(text);
  // The parsed value is kept even when the error is set, so the caller can still read the rest of
  // the message.
  ParsedMessage message{std::move(parsed.value), Error()};
  if (parsed.tooDeep) {
    message.error = Error::New("invalid request: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  return message;
}

}  // namespace tarvolen
