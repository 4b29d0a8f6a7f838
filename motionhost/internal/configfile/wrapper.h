// A view of one configuration section with typed option getters, defaults, bounds,
// lists and access tracking. Every option a getter reads is recorded, so that the
// start-up check can reject what nobody read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/value/value.h"

namespace zelto::configfile {

// The blank-separated words of a section name ("servo arm left": servo, arm, left).
std::vector<std::string> SectionWords(std::string_view name);
// Its last word, the short name a module registers under; the whole name when it has
// a single word.
std::string SectionLastWord(std::string_view name);

// Section and option, both lower-cased.
struct AccessKey {
  std::string section;
  std::string option;
  auto operator<=>(const AccessKey&) const = default;
};
using AccessTracking = std::map<AccessKey, value::Value>;

using ValueParser = std::function<common::Result<value::Value>(const std::string& text)>;

struct OptionRecord {
  bool has_default = false;
  value::Value default_value;
  bool has_min = false, has_max = false, has_above = false, has_below = false;
  value::Value min_value, max_value, above_value, below_value;
  bool note_valid = true;
  std::string sep = ",";
  bool has_seps = false;
  std::vector<std::string> seps;
  bool has_count = false;
  int count = 0;
  ValueParser parser;
};

// Adjusts the record of one read; later options of the same kind win.
using Option = std::function<void(OptionRecord&)>;

// A default used when the option is absent; Default() (an absent value) still counts.
Option Default(value::Value v = {});
Option Min(value::Value v);
Option Max(value::Value v);
Option Above(value::Value v);
Option Below(value::Value v);
// Whether a successful read counts as a use of the option.
Option NoteValid(bool note);
Option Sep(std::string sep);
// Separators of nested lists, innermost first.
Option Seps(std::vector<std::string> seps);
Option Count(int n);
Option Parser(ValueParser parser);

// Accepted texts and what each stands for.
using ChoiceMap = std::map<std::string, std::string>;

// Implemented by the "configfile" object.
class ConfigDeprecator {
 public:
  virtual ~ConfigDeprecator() = default;
  virtual void Deprecate(const std::string& section, const std::string& option,
                         const std::optional<std::string>& value, const std::optional<std::string>& message) = 0;
};

class ConfigWrapper {
 public:
  // Without a tracking record the wrapper gets a new empty one of its own.
  ConfigWrapper(Printer* printer, std::shared_ptr<FileConfig> fileconfig,
                std::shared_ptr<AccessTracking> tracking, std::string section);

  template <typename... O>
  common::Result<std::string> Get(std::string_view option, O&&... opts) const {
    return GetText(option, {Option(std::forward<O>(opts))...});
  }
  template <typename... O>
  common::Result<int> GetInt(std::string_view option, O&&... opts) const {
    return GetIntImpl(option, {Option(std::forward<O>(opts))...});
  }
  template <typename... O>
  common::Result<double> GetFloat(std::string_view option, O&&... opts) const {
    return GetFloatImpl(option, {Option(std::forward<O>(opts))...});
  }
  template <typename... O>
  common::Result<bool> GetBoolean(std::string_view option, O&&... opts) const {
    return GetBooleanImpl(option, {Option(std::forward<O>(opts))...});
  }
  template <typename... O>
  common::Result<std::string> GetChoice(std::string_view option, const ChoiceMap& choices, O&&... opts) const {
    return GetChoiceImpl(option, choices, {Option(std::forward<O>(opts))...});
  }
  template <typename... O>
  common::Result<std::vector<std::string>> GetList(std::string_view option, O&&... opts) const {
    return GetListImpl(option, {Option(std::forward<O>(opts))...});
  }
  template <typename... O>
  common::Result<std::vector<int>> GetIntList(std::string_view option, O&&... opts) const {
    return GetIntListImpl(option, {Option(std::forward<O>(opts))...});
  }
  template <typename... O>
  common::Result<std::vector<double>> GetFloatList(std::string_view option, O&&... opts) const {
    return GetFloatListImpl(option, {Option(std::forward<O>(opts))...});
  }
  // Nested lists as values: lists of lists (of the parser's results, or of texts).
  template <typename... O>
  common::Result<value::Value> GetLists(std::string_view option, O&&... opts) const {
    return GetListsImpl(option, {Option(std::forward<O>(opts))...});
  }

  const std::string& GetName() const { return section_; }
  Printer* GetPrinter() const { return printer_; }
  const FileConfig& GetFileConfig() const { return *fileconfig_; }
  const std::shared_ptr<FileConfig>& SharedFileConfig() const { return fileconfig_; }
  const std::shared_ptr<AccessTracking>& Tracking() const { return tracking_; }

  ConfigWrapper GetSection(const std::string& name) const;
  bool HasSection(const std::string& name) const { return fileconfig_->HasSection(name); }
  std::vector<ConfigWrapper> GetPrefixSections(std::string_view prefix) const;
  std::vector<std::string> GetPrefixOptions(std::string_view prefix) const;

  template <typename... Args>
  common::Error Errorf(std::string_view format, const Args&... args) const;

  void Deprecate(const std::string& option, const std::optional<std::string>& value = std::nullopt,
                 const std::optional<std::string>& message = std::nullopt) const;

 private:
  enum class Kind { kText, kInt, kFloat, kBool, kChoice, kList, kIntList, kFloatList, kLists };

  common::Result<std::string> GetText(std::string_view option, std::vector<Option> opts) const;
  common::Result<int> GetIntImpl(std::string_view option, std::vector<Option> opts) const;
  common::Result<double> GetFloatImpl(std::string_view option, std::vector<Option> opts) const;
  common::Result<bool> GetBooleanImpl(std::string_view option, std::vector<Option> opts) const;
  common::Result<std::string> GetChoiceImpl(std::string_view option, const ChoiceMap& choices,
                                            std::vector<Option> opts) const;
  common::Result<std::vector<std::string>> GetListImpl(std::string_view option, std::vector<Option> opts) const;
  common::Result<std::vector<int>> GetIntListImpl(std::string_view option, std::vector<Option> opts) const;
  common::Result<std::vector<double>> GetFloatListImpl(std::string_view option, std::vector<Option> opts) const;
  common::Result<value::Value> GetListsImpl(std::string_view option, std::vector<Option> opts) const;

  // The common read: the parsed (or default-converted) value, and whether it came from
  // the file.
  common::Result<value::Value> Read(std::string_view option, const std::vector<Option>& opts, Kind kind,
                                    const ChoiceMap* choices) const;

  Printer* printer_;
  std::shared_ptr<FileConfig> fileconfig_;
  std::shared_ptr<AccessTracking> tracking_;
  std::string section_;
};

// Syntax of option texts, exposed for modules that parse texts the same way. A float
// must be finite: inf, infinity and nan are refused like text that is no number.
std::optional<int> ParseIntText(std::string_view text);
std::optional<double> ParseFloatText(std::string_view text, bool allow_underscores = true);
std::optional<bool> ParseBooleanText(std::string_view text);

}  // namespace zelto::configfile

#include "motionhost/internal/errors/errors.h"

namespace zelto::configfile {
template <typename... Args>
common::Error ConfigWrapper::Errorf(std::string_view format, const Args&... args) const {
  return errors::NewConfigError(format, args...);
}
}  // namespace zelto::configfile
