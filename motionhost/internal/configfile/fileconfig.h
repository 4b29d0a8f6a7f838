// The parsed configuration and the reader that builds it from the configuration text:
// sections in brackets, "name: value" or "name = value" options, indented
// continuation lines, comments, and include directives.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zelto::configfile {

class FileConfig {
 public:
  bool HasSection(std::string_view section) const;
  // The option name is matched without regard to case.
  bool HasOption(std::string_view section, std::string_view option) const;
  common::Result<std::string> Get(std::string_view section, std::string_view option) const;
  std::vector<std::string> Sections() const { return order_; }
  std::vector<std::string> Options(std::string_view section) const;
  common::Status AddSection(std::string_view section);
  bool RemoveSection(std::string_view section);
  common::Status Set(std::string_view section, std::string_view option, std::string value);
  // The text form: "[name]", "option = value" lines with continuation lines indented by
  // a tab, an empty line after each section.
  std::string Write() const;
  // Parses `text` and merges it into this configuration. On a parse error the merge has
  // still happened; callers drop the configuration.
  common::Status ReadString(std::string_view text, std::string_view source);

 private:
  struct Section {
    std::map<std::string, std::string, std::less<>> values;
    std::vector<std::string> order;
  };
  std::map<std::string, Section, std::less<>> sections_;
  std::vector<std::string> order_;
};

// Reads a file whole and turns CR LF and lone CR into LF.
common::Result<std::string> ReadConfigFile(const std::string& filename);
// A configuration from one text, include directives not followed.
common::Result<FileConfig> BuildFileConfig(std::string_view text, std::string_view source);
// A configuration from a text whose include directives are followed.
common::Result<FileConfig> BuildFileConfigWithIncludes(std::string_view text, std::string_view source);
// Cuts "#" comments and merges the text into `config`; an empty text does nothing.
common::Status AppendFileConfig(FileConfig& config, std::string_view text, std::string_view source);
// The written form trimmed at both ends.
std::string BuildConfigString(const FileConfig& config);

// Every line cut at its first "#".
std::string StripHashComments(std::string_view text);

}  // namespace zelto::configfile
