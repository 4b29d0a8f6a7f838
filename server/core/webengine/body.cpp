// Request bodies: JSON objects checked against field rules, and multipart forms.
#include <cmath>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/webengine/engine.h"

namespace varnod::webengine {

namespace {

const char* TypeName(JsonType t) {
  switch (t) {
    case JsonType::kString: return "a string";
    case JsonType::kNumber: return "a number";
    case JsonType::kInteger: return "an integer";
    case JsonType::kBool: return "a boolean";
    case JsonType::kObject: return "an object";
    case JsonType::kArray: return "a list";
    case JsonType::kAny: break;
  }
  return "a value";
}

bool HasType(const common::Json& v, JsonType t) {
  switch (t) {
    case JsonType::kAny: return true;
    case JsonType::kString: return v.is_string();
    case JsonType::kNumber: return v.is_number();
    case JsonType::kInteger:
      if (v.is_number_integer()) return true;
      return v.is_number_float() && std::floor(v.get<double>()) == v.get<double>();
    case JsonType::kBool: return v.is_boolean();
    case JsonType::kObject: return v.is_object();
    case JsonType::kArray: return v.is_array();
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of `key` in a header value such as `form-data; name="a"; filename="b"`.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view key) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) semi = value.size();
    std::string_view item = Trim(value.substr(pos, semi - pos));
    pos = semi + 1;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(Trim(item.substr(0, eq)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != key) continue;
    std::string_view v = Trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string out;
      for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out.push_back(v[i]);
      }
      return out;
    }
    return std::string(v);
  }
  return std::nullopt;
}

std::string BaseName(std::string name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "." || name == "..") name.clear();
  return name;
}

}  // namespace

common::Result<common::Json> Context::BindJSON(const std::vector<FieldRule>& rules) const {
  return BindJSONBody(Body(), rules);
}

common::Result<MultipartForm> Context::ParseMultipart() const {
  return ParseMultipartBody(Header("Content-Type"), Body());
}

common::Result<common::Json> BindJSONBody(std::string_view text, const std::vector<FieldRule>& rules) {
  common::Json body = common::JsonParseOrDiscarded(text);
  if (body.is_discarded()) return common::Fail(kBindError, "request body is not valid JSON");
  if (!body.is_object()) return common::Fail(kBindError, "request body is not a JSON object");
  for (const FieldRule& r : rules) {
    auto it = body.find(r.name);
    if (it == body.end() || it->is_null()) {
      if (r.required) return common::Fail(common::Errorf(kBindError, "field %q is required", r.name));
      continue;
    }
    const common::Json& v = *it;
    if (!HasType(v, r.type)) {
      return common::Fail(common::Errorf(kBindError, "field %q must be %s", r.name, TypeName(r.type)));
    }
    if (v.is_number()) {
      double d = v.get<double>();
      if (r.min && d < *r.min) return common::Fail(common::Errorf(kBindError, "field %q must be at least %v", r.name, *r.min));
      if (r.max && d > *r.max) return common::Fail(common::Errorf(kBindError, "field %q must be at most %v", r.name, *r.max));
    }
    if (r.max_length) {
      std::size_t len = v.is_string() ? v.get_ref<const std::string&>().size() : v.is_array() ? v.size() : 0;
      if (len > *r.max_length) {
        return common::Fail(common::Errorf(kBindError, "field %q is longer than %d", r.name, static_cast<int>(*r.max_length)));
      }
    }
    if (!r.one_of.empty()) {
      bool found = v.is_string() && std::find(r.one_of.begin(), r.one_of.end(), v.get<std::string>()) != r.one_of.end();
      if (!found) return common::Fail(common::Errorf(kBindError, "field %q must be one of %v", r.name, r.one_of));
    }
  }
  return body;
}

common::Result<MultipartForm> ParseMultipartBody(std::string_view type, std::string_view body) {
  if (!type.starts_with("multipart/form-data")) {
    return common::Fail(kBindError, "request is not multipart/form-data");
  }
  auto boundary = HeaderParam(type, "boundary");
  if (!boundary || boundary->empty()) return common::Fail(kBindError, "multipart request without a boundary");
  const std::string delim = "--" + *boundary;
  MultipartForm form;
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return common::Fail(kBindError, "multipart body without parts");
  for (;;) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return common::Fail(kBindError, "malformed multipart body");
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return common::Fail(kBindError, "malformed multipart part");
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t data_start = head_end + 4;
    std::size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return common::Fail(kBindError, "multipart body is cut short");
    std::string_view data = body.substr(data_start, next - data_start);

    std::optional<std::string> name, filename;
    std::string content_type = "application/octet-stream";
    std::size_t hp = 0;
    while (hp <= head.size()) {
      std::size_t eol = head.find("\r\n", hp);
      if (eol == std::string_view::npos) eol = head.size();
      std::string_view line = head.substr(hp, eol - hp);
      hp = eol + 2;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key(Trim(line.substr(0, colon)));
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = Trim(line.substr(colon + 1));
      if (key == "content-disposition") {
        name = HeaderParam(value, "name");
        filename = HeaderParam(value, "filename");
      } else if (key == "content-type") {
        content_type = std::string(value);
      }
    }
    if (name) {
      if (filename) {
        form.files.push_back({*name, BaseName(*filename), content_type, std::string(data)});
      } else {
        form.values[*name].emplace_back(data);
      }
    }
    pos = next + 2;
  }
  return form;
}

const MultipartFile* MultipartForm::File(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::optional<std::string> MultipartForm::Value(std::string_view field) const {
  auto it = values.find(std::string(field));
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

common::Status MultipartFile::SaveTo(const std::string& path, unsigned mode) const {
  return common::WriteFileAtomic(path, data, static_cast<mode_t>(mode));
}

}  // namespace varnod::webengine
