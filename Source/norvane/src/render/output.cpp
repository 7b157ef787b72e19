#include "render/output.h"

#include <functional>
#include <vector>

#include "names.h"
#include "render/read.h"
#include "render/render.h"

namespace norvane::render {
namespace {

void for_each_file(json::Value& data, const std::function<void(json::Value::Object&, const std::string&)>& change) {
  json::Value::Object* object = data.if_object();
  if (object == nullptr) return;
  const auto files = object->find("files");
  if (files == object->end() || files->second.if_array() == nullptr) return;
  for (json::Value& entry : *files->second.if_array()) {
    json::Value::Object* fields = entry.if_object();
    if (fields == nullptr) continue;
    const auto path = fields->find("path");
    if (path == fields->end() || !path->second.is_string()) continue;
    const std::string project_path = *path->second.if_string();
    change(*fields, project_path);
  }
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

std::string relative_to(std::string_view here, std::string_view path) {
  // The current folder's own path would otherwise read as nothing: a file once there (now a folder on
  // disk), or the folder itself when it couldn't be read.
  if (path == here) return ".";
  if (path.starts_with(here) && path.size() > here.size() && path[here.size()] == '/') {
    const std::string_view rest = path.substr(here.size() + 1);
    return rest.empty() ? std::string("./") : std::string(rest);
  }
  const auto from = segments(here);
  const auto to = segments(path);
  std::size_t shared = 0;
  while (shared < from.size() && shared < to.size() && from[shared] == to[shared]) ++shared;
  std::string out;
  for (std::size_t i = shared; i < from.size(); ++i) out += "../";
  std::vector<std::string> rest(to.begin() + static_cast<std::ptrdiff_t>(shared), to.end());
  return out + join(rest, "/");
}

// An error of several lines (a refusal that lists its files one per line) keeps its line breaks;
// everything else in it is made safe for the terminal.
std::string terminal_safe_lines(std::string_view text) {
  std::string out;
  for (;;) {
    const std::size_t newline = text.find('\n');
    out += terminal_safe(text.substr(0, newline));
    if (newline == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(newline + 1);
  }
}

// The value with every text and key that is not UTF-8 made so, each ill-formed byte sequence U+FFFD.
json::Value answer_utf8_value(const json::Value& value) {
  if (const std::string* text = value.if_string()) return json::Value(protocol::names::to_valid_utf8(*text));
  if (const json::Value::Array* array = value.if_array()) {
    json::Value::Array out;
    out.reserve(array->size());
    for (const json::Value& item : *array) out.push_back(answer_utf8_value(item));
    return json::Value(std::move(out));
  }
  if (const json::Value::Object* object = value.if_object()) {
    json::Value::Object out;
    for (const auto& [key, item] : *object)
      out.insert_or_assign(protocol::names::to_valid_utf8(key), answer_utf8_value(item));
    return json::Value(std::move(out));
  }
  return value;
}

}  // namespace

std::string answer_json(const Answer& answer) {
  json::Writer w;
  w.raw("{\"code\":");
  w.i64(answer.code);
  w.raw(",\"ok\":");
  w.boolean(answer.ok);
  w.raw(",\"data\":");
  json::write_value(w, answer.data);
  w.raw(",\"error\":");
  if (answer.error)
    w.string(*answer.error);
  else
    w.null();
  w.put('}');
  // Texts of this system (a folder's name) need not be UTF-8; written as they are, the line would be no
  // JSON that a script could read.
  if (w.invalid_text) {
    Answer readable{answer.code, answer.ok, answer_utf8_value(answer.data), std::nullopt};
    if (answer.error) readable.error = protocol::names::to_valid_utf8(*answer.error);
    return answer_json(readable);
  }
  return std::move(w.out);
}

Printed print_answer_texts(const Answer& answer, bool json, const cli::Command* command) {
  Printed printed{.out = {}, .err = {}, .code = answer.code};
  if (json) {
    printed.out = answer_json(answer) + "\n";
    return printed;
  }
  if (answer.ok) {
    if (command == nullptr) return printed;
    if (std::holds_alternative<cli::Print>(command->value)) {
      const json::Value* text = read::member(answer.data, "text");
      if (text != nullptr && text->is_string()) {
        printed.out = *text->if_string();
        return printed;
      }
    }
    const std::string rendered = render_answer(*command, answer.data);
    if (!rendered.empty()) printed.out = rendered + "\n";
    return printed;
  }
  if (!answer.error) return printed;
  printed.err = terminal_safe_lines(*answer.error) + "\n";
  if (command != nullptr && std::holds_alternative<cli::Status>(command->value) &&
      !read::records(answer.data, "files").empty()) {
    printed.out = render_answer(*command, answer.data) + "\n";
  }
  return printed;
}

void files_typed_from_top(json::Value& data) {
  for_each_file(data, [](json::Value::Object& fields, const std::string& path) {
    fields["typed"] = shell_quote_path(path);
    fields["path"] = "//" + path;
  });
}

void files_typed_from_here(json::Value& data, const std::optional<std::string>& here) {
  for_each_file(data, [&](json::Value::Object& fields, const std::string& path) {
    fields["typed"] = shell_quote_path(path);
    if (here && !here->empty()) fields["path"] = relative_to(*here, path);
  });
}

}  // namespace norvane::render
