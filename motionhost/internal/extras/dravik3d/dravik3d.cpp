#include "motionhost/internal/extras/dravik3d/dravik3d.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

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

// The catalogue lists formats with "%s" where an error's text is put in; a format
// written here with "%w" (to keep the error as the cause) prints the same text.
std::string CatalogueForm(std::string_view format) {
  std::string out;
  out.reserve(format.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      out += '%';
      out += format[i + 1] == 'w' ? 's' : format[i + 1];
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

// The catalogue entry an error was raised from: its format, or its text when it was
// built from a fixed text (a fixed text with a literal percent sign has "%%" in its
// format, so the text is what the catalogue lists).
std::optional<int> FormatID(const common::Error& err) {
  if (!err.Format().empty()) {
    if (auto id = Lookup(err.Format())) return id;
    if (err.Format().find("%w") != std::string::npos) {
      if (auto id = Lookup(CatalogueForm(err.Format()))) return id;
    }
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
  printer::ClassifyErrorFn = [](const value::Value& source) { return ClassifyError(source); };
}

}  // namespace zelto::extras::dravik3d
