#include "motionhost/internal/extras/dravik3d/dravik3d.h"

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/extras/dravik3d/arguments.h"

namespace zelto::extras::dravik3d {
namespace {

// What an error made from an ErrorMessage carries.
class ErrorMessageDetail final : public Classifiable {
 public:
  explicit ErrorMessageDetail(ErrorMessage msg) : msg_(std::move(msg)) {}
  printer::Classification Classification() const override { return msg_.Classification(); }

 private:
  ErrorMessage msg_;
};

Classification Unknown(value::Value argument) { return {value::Value(0), value::List{std::move(argument)}}; }

std::optional<int> Lookup(std::string_view text) {
  const auto& ids = ErrorIDs();
  if (auto it = ids.find(text); it != ids.end()) return it->second;
  return std::nullopt;
}

// One placeholder of a format: "%", flags, digits, an optional "." with digits and a
// letter; or "{}" or "{" digits "}". A "%" followed by anything else ("1% different")
// is running text.
std::size_t PlaceholderLength(std::string_view s, std::size_t at) {
  if (s[at] == '{') {
    std::size_t i = at + 1;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i < s.size() && s[i] == '}' ? i + 1 - at : 0;
  }
  if (s[at] != '%') return 0;
  std::size_t i = at + 1;
  while (i < s.size() && std::string_view("-+#0").find(s[i]) != std::string_view::npos) ++i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) return i + 1 - at;
  return 0;
}

// A format split into its text, with each placeholder replaced by a mark, and its
// placeholders in order.
struct Shape {
  std::string text;
  std::vector<std::string_view> placeholders;
};

Shape ShapeOf(std::string_view format) {
  Shape shape;
  for (std::size_t i = 0; i < format.size();) {
    if (format.compare(i, 2, "%%") == 0) {
      shape.text += "%%";
      i += 2;
    } else if (std::size_t n = PlaceholderLength(format, i); n != 0) {
      shape.text += '\x01';
      shape.placeholders.push_back(format.substr(i, n));
      i += n;
    } else {
      shape.text += format[i++];
    }
  }
  return shape;
}

// Whether a placeholder written in the code prints what the catalogue's placeholder
// stands for. The formatter has no "%i" and no "{}" (or "{0}"): the code writes "%d"
// for the one and "%v" (or "%s", "%d") for the other. "%w" prints its error's text,
// as "%s" does.
bool Prints(std::string_view code, std::string_view entry) {
  if (code == entry) return true;
  const bool braces = entry.starts_with('{');
  if (code == "%w") return entry == "%s" || braces;
  if (entry == "%i") return code == "%d";
  if (braces) return code == "%v" || code == "%s" || code == "%d";
  return false;
}

// The entries whose placeholders the formatter cannot write as they stand ("%i", "{}")
// or that the code may fill with "%w", by their shape.
const std::unordered_multimap<std::string, int>& EntriesByShape() {
  static const std::unordered_multimap<std::string, int> shapes = [] {
    std::unordered_multimap<std::string, int> m;
    const auto entries = Catalogue();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Shape shape = ShapeOf(entries[i]);
      if (!shape.placeholders.empty()) m.emplace(std::move(shape.text), static_cast<int>(i));
    }
    return m;
  }();
  return shapes;
}

}  // namespace

std::optional<int> FormatEntry(std::string_view format) {
  if (auto id = Lookup(format)) return id;
  const Shape code = ShapeOf(format);
  if (code.placeholders.empty()) return std::nullopt;
  const auto entries = Catalogue();
  auto [first, last] = EntriesByShape().equal_range(code.text);
  for (auto it = first; it != last; ++it) {
    const Shape entry = ShapeOf(entries[static_cast<std::size_t>(it->second)]);
    if (entry.placeholders.size() != code.placeholders.size()) continue;
    bool all = true;
    for (std::size_t k = 0; k < code.placeholders.size() && all; ++k) {
      all = Prints(code.placeholders[k], entry.placeholders[k]);
    }
    if (all) return it->second;
  }
  return std::nullopt;
}

namespace {

// The catalogue entry an error was raised from: its format, or its text when it was
// built from a fixed text (a fixed text with a literal percent sign has "%%" in its
// format, so the text is what the catalogue lists).
std::optional<int> FormatID(const common::Error& err) {
  if (!err.Format().empty()) {
    if (auto id = FormatEntry(err.Format())) return id;
  }
  if (err.Args().empty()) return Lookup(err.Message());
  return std::nullopt;
}

Classification ClassifyText(const std::string& text) {
  if (auto id = Lookup(text)) return {value::Value(*id), {}};
  return Unknown(value::Value(text));
}

}  // namespace

const std::unordered_map<std::string_view, int>& ErrorIDs() {
  static const std::unordered_map<std::string_view, int> ids = [] {
    std::unordered_map<std::string_view, int> m;
    m.reserve(kCatalogueSize);
    const auto entries = Catalogue();
    for (std::size_t i = 0; i < entries.size(); ++i) m.emplace(entries[i], static_cast<int>(i));
    return m;
  }();
  return ids;
}

common::Error ErrorMessage::Error(const common::ErrorKind& kind) const {
  return common::Error(kind, Message).WithDetail(std::make_shared<ErrorMessageDetail>(*this));
}

common::Json ErrorMessage::MarshalJSON() const {
  return common::Json{{"message", Message},
                      {"classified_error", value::ToJson(ClassifiedError)},
                      {"arguments", value::ToJson(value::Value(Arguments))}};
}

Classification ClassifyError(const common::Error& source) {
  // An error that knows its classification speaks for itself and for what it wraps.
  for (const common::Error* e = &source; e != nullptr; e = e->Cause()) {
    if (const auto* c = dynamic_cast<const Classifiable*>(e->Detail().get())) return c->Classification();
  }
  // Otherwise the first error along the chain that was raised from a catalogued format
  // names the entry, and the values it was formatted with are its arguments. A text
  // that is an entry of its own comes first, though it was formatted from a general
  // one ("Missing Argument [breathe_time]" beside "Missing Argument [%s]"): the printer
  // program gives the exact entry an event of its own and expects no arguments with it.
  for (const common::Error* e = &source; e != nullptr; e = e->Cause()) {
    if (!e->Args().empty()) {
      if (auto id = Lookup(e->Message())) return {value::Value(*id), {}};
    }
    if (auto id = FormatID(*e)) {
      value::List arguments;
      arguments.reserve(e->Args().size());
      for (const auto& arg : e->Args()) arguments.push_back(jsonArgument(arg));
      return {value::Value(*id), std::move(arguments)};
    }
  }
  return ClassifyText(source.Message());
}

Classification ClassifyError(const value::Value& source) {
  switch (source.type()) {
    case value::Value::Type::kNull: return Unknown(value::Value());
    case value::Value::Type::kError: return ClassifyError(source.AsError());
    case value::Value::Type::kText: return ClassifyText(source.AsText());
    case value::Value::Type::kObject:
      if (source.AsObjectRef().type != nullptr && *source.AsObjectRef().type == typeid(ErrorMessage)) {
        auto msg = source.AsObject<ErrorMessage>();
        if (msg == nullptr) return Unknown(value::Value());
        return msg->Classification();
      }
      break;
    default: break;
  }
  return Unknown(jsonArgument(source));
}

void InstallClassifier() {
  (void)ErrorIDs();
  (void)EntriesByShape();
  printer::ClassifyErrorFn = [](const value::Value& source) { return ClassifyError(source); };
}

}  // namespace zelto::extras::dravik3d
