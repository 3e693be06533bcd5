// Label files: the labels of a document, kept beside it as <path>.tarvolen.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/file_replace.h"
#include "app/json_files.h"
#include "util/fd.h"
#include "util/json_parse.h"
#include "util/paths.h"

namespace tarvolen {

namespace {

std::string LabelFile(const std::string& documentPath) { return documentPath + ".tarvolen"; }

}  // namespace

std::optional<LabelList> LabelsFromJson(const nlohmann::json& root, DecodeFault* fault) {
  if (root.is_null()) return std::optional<LabelList>(std::in_place, std::nullopt);
  if (!root.is_array()) return std::nullopt;
  std::vector<Label> labels;
  for (const auto& item : root) {
    auto where = [&labels] { return ", item " + std::to_string(labels.size() + 1); };
    Label label;
    if (!item.is_null()) {  // a null entry is a label with every field empty
      if (!item.is_object()) return Mismatch(fault, where(), "a label", item);
      if (auto it = item.find("name"); it != item.end() && !it->is_null()) {
        if (!it->is_string()) return Mismatch(fault, where() + ", key name", "a text", *it);
        label.Name = it->get<std::string>();
      }
      for (auto [key, field] : {std::pair{"start", &label.Start}, std::pair{"end", &label.End}}) {
        if (auto it = item.find(key); it != item.end() && !it->is_null()) {
          auto n = JsonInt64(*it);
          if (!n) return Mismatch(fault, where() + ", key " + key, "an integer", *it);
          *field = *n;
        }
      }
    }
    labels.push_back(std::move(label));
  }
  return LabelList(std::move(labels));
}

nlohmann::ordered_json LabelsToJson(const LabelList& labels) {
  if (!labels) return nullptr;
  nlohmann::ordered_json root = nlohmann::ordered_json::array();
  for (const auto& label : *labels) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["name"] = label.Name;
    item["start"] = label.Start;
    item["end"] = label.End;
    root.push_back(std::move(item));
  }
  return root;
}

namespace {

// nullopt when the text is not a list of labels. Lists and objects
// nested too deep to be built can only lie under an unknown key, passed over
// anyway, or inside a field that fails anyway.
std::optional<LabelList> DecodeLabels(const std::string& text) {
  nlohmann::json root = ParseJson(text).value;
  if (root.is_discarded()) return std::nullopt;
  return LabelsFromJson(root);
}

}  // namespace

LabelList App::GetLabels() {
  auto doc = activeDocument();
  if (!doc) return std::vector<Label>();
  const std::string path = doc->FilePath();
  if (path.empty() || CheckPath(path)) return std::vector<Label>();
  auto text = ReadWholeFile(LabelFile(path));
  if (!text.ok()) return std::vector<Label>();
  auto labels = DecodeLabels(text.value());
  if (!labels) return std::vector<Label>();
  return *labels;
}

Error App::SaveLabels(const LabelList& labels) {
  auto doc = activeDocument();
  if (!doc) return Error::New("no active document");
  const std::string path = doc->FilePath();
  if (path.empty()) return Error();
  if (Error err = CheckPath(path)) return err;
  const std::string file = LabelFile(path);
  if (!labels || labels->empty()) {
    // Only a label file is removed: a FIFO or a device under its name, or a
    // link to one, is something else the user keeps there.
    if (Error err = CheckReplaceable(file)) return err;
    (void)::unlink(file.c_str());
    return Error();
  }
  return ReplaceFileContents(file, DumpIndented(LabelsToJson(labels)), doc.get());
}

}  // namespace tarvolen
