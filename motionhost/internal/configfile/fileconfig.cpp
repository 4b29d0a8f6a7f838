/*
 * Turns configuration text into ordered sections and options, merges them into a FileConfig, and
 * writes the result back as text. ReadString does the parsing: it first gathers each value as a
 * list of lines, then stores it through AddSection and Set, so a later text adds to or overrides
 * what is already there. ParseWithIncludes hands ReadString the text between include lines, in
 * order, and calls itself for each matched file. The lookup maps and the order lists hold the same
 * names and must change together, because Write walks the lists and looks each name up without a
 * check.
 */
#include "motionhost/internal/configfile/fileconfig.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <optional>

#include "common/format.h"
#include "motionhost/internal/configfile/text.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/util/util.h"

namespace zelto::configfile {

bool FileConfig::HasSection(std::string_view section) const { return sections_.find(section) != sections_.end(); }

bool FileConfig::HasOption(std::string_view section, std::string_view option) const {
  auto it = sections_.find(section);
  if (it == sections_.end()) return false;
  // Set stores option names in lower case, so the name is lowered here too; otherwise "OPT" would
  // miss a stored "opt".
  return it->second.values.find(Lower(option)) != it->second.values.end();
}

common::Result<std::string> FileConfig::Get(std::string_view section, std::string_view option) const {
  auto it = sections_.find(section);
  if (it == sections_.end()) return common::Fail(errors::NewConfigError("No section: %s", QuoteText(section)));
  std::string name = Lower(option);
  auto v = it->second.values.find(name);
  if (v == it->second.values.end()) {
    return common::Fail(errors::NewConfigError("No option %s in section: %s", QuoteText(name), QuoteText(section)));
  }
  return v->second;
}

std::vector<std::string> FileConfig::Options(std::string_view section) const {
  auto it = sections_.find(section);
  // An unknown section gives the same empty list as a section without options; HasSection tells
  // the two apart.
  if (it == sections_.end()) return {};
  return it->second.order;
}

// Refusing a name that is already present keeps order_ free of duplicates, which lets
// RemoveSection stop at the first match.
common::Status FileConfig::AddSection(std::string_view section) {
  if (section == "DEFAULT") return common::Fail(errors::NewConfigError("Invalid section name: %s", QuoteText(section)));
  if (HasSection(section)) return common::Fail(errors::NewConfigError("Section %s already exists", QuoteText(section)));
  sections_.emplace(std::string(section), Section{});
  order_.emplace_back(section);
  return common::Ok();
}

bool FileConfig::RemoveSection(std::string_view section) {
  auto it = sections_.find(section);
  if (it == sections_.end()) return false;
  sections_.erase(it);
  auto o = std::find(order_.begin(), order_.end(), section);
  if (o != order_.end()) order_.erase(o);
  return true;
}

// The section must exist already. A new option goes to the end of the order, while an existing one
// keeps its place and takes the new value.
common::Status FileConfig::Set(std::string_view section, std::string_view option, std::string value) {
  auto it = sections_.find(section);
  if (it == sections_.end()) return common::Fail(errors::NewConfigError("No section: %s", QuoteText(section)));
  std::string name = Lower(option);
  auto& sec = it->second;
  auto v = sec.values.find(name);
  if (v == sec.values.end()) {
    sec.order.push_back(name);
    sec.values.emplace(std::move(name), std::move(value));
  } else {
    v->second = std::move(value);
  }
  return common::Ok();
}

std::string FileConfig::Write() const {
  std::string out;
  for (const auto& name : order_) {
    const Section& sec = sections_.find(name)->second;
    out += "[" + name + "]\n";
    for (const auto& opt : sec.order) {
      std::string v = sec.values.find(opt)->second;
      std::string escaped;
      for (char c : v) {
        escaped += c;
        // The tab turns the next line into a continuation; unindented, ReadString would take it
        // for a new option or header. The value "\nG28" of gcode is written as "gcode = \n\tG28".
        if (c == '\n') escaped += '\t';
      }
      // A blank before "#" or ";" starts a comment: a value that begins with one is
      // written right after the "=", so that it reads back whole.
      const bool comment_char_first = !escaped.empty() && (escaped.front() == '#' || escaped.front() == ';');
      out += opt + (comment_char_first ? " =" : " = ") + escaped + "\n";
    }
    // On reading back, this empty line is first counted into the last option's value and then
    // trimmed off, so it does not change the value.
    out += "\n";
  }
  return out;
}

namespace {

// One section while the text is being read: each option holds its value as separate lines, and
// order lists the options by first appearance.
struct WorkSection {
  std::string name;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::vector<std::string> order;
};

// The line feed stays on each line so that error messages can show the line as it was. "a\nb"
// gives "a\n" and "b"; a final line feed adds no empty line, and an empty text gives no lines.
std::vector<std::string_view> SplitKeepNewlines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::size_t Indentation(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && IsSpaceByte(line[i])) ++i;
  return i;
}

// The section name of a header line, when the line is one.
std::optional<std::string_view> HeaderName(std::string_view content) {
  // The name ends at the first "]" and the rest of the line is ignored. A close at position 1
  // means empty brackets, which are not a header.
  if (content.empty() || content.front() != '[') return std::nullopt;
  std::size_t close = content.find(']', 1);
  if (close == std::string_view::npos || close == 1) return std::nullopt;
  return content.substr(1, close - 1);
}

}  // namespace

common::Status FileConfig::ReadString(std::string_view text, std::string_view source) {
  std::vector<WorkSection> work;
  // Holds positions in work rather than pointers, since push_back may move the elements. A
  // repeated header finds its first entry here and continues it.
  std::map<std::string, std::size_t, std::less<>> work_index;
  WorkSection* current = nullptr;
  bool header_seen = false;
  std::string cur_option;
  bool has_option = false;
  std::size_t cur_indent = 0;
  std::vector<std::pair<int, std::string_view>> bad_lines;

  auto lines = SplitKeepNewlines(text);
  for (std::size_t idx = 0; idx < lines.size(); ++idx) {
    std::string_view line = lines[idx];
    int lineno = static_cast<int>(idx) + 1;
    bool has_comment = false;
    std::string_view content;
    std::string_view trimmed = TrimSpace(line);
    if (!trimmed.empty() && (trimmed.front() == '#' || trimmed.front() == ';')) {
      has_comment = true;
    } else {
      std::size_t cut = line.size();
      // A comment character counts only after a blank, hence the start at 1. In "a: 1 ; note" the
      // ";" at index 5 follows a space, so "a: 1" remains; "b: x;y" is kept whole.
      for (std::size_t i = 1; i < line.size(); ++i) {
        if ((line[i] == ';' || line[i] == '#') && IsSpaceByte(line[i - 1])) {
          cut = i;
          has_comment = true;
          break;
        }
      }
      content = TrimSpace(line.substr(0, cut));
    }
    if (content.empty()) {
      // A blank line inside a value is kept as an empty line of it, while a line that holds just a
      // comment adds nothing.
      if (!has_comment && header_seen && has_option) current->values[cur_option].emplace_back();
      continue;
    }
    std::size_t indent = Indentation(line);
    // Must come before the header and option checks: a deeper indented line belongs to the open
    // value even if it looks like "[x]" or "b: 2". After "a: 1", the line "  b: 2" makes the value
    // "1\nb: 2".
    if (header_seen && has_option && indent > cur_indent) {
      current->values[cur_option].emplace_back(content);
      continue;
    }
    if (auto name = HeaderName(content)) {
      auto it = work_index.find(*name);
      if (it == work_index.end()) {
        it = work_index.emplace(std::string(*name), work.size()).first;
        work.push_back(WorkSection{std::string(*name), {}, {}});
      }
      // Taken again after the push_back above, which may have moved the elements and left an
      // earlier pointer dangling.
      current = &work[it->second];
      header_seen = true;
      cur_indent = indent;
      // With no option open, an indented line right after a header is read as an option of its
      // own, not as a continuation.
      has_option = false;
      cur_option.clear();
      continue;
    }
    if (!header_seen) {
      // Returns before the merge below, so in this case the configuration is left as it was.
      return common::Fail(errors::NewConfigError("File contains no section headers.\nfile: %s, line: %d\n%s",
                                                 QuoteText(source), lineno, QuoteText(line)));
    }
    // The first of either separator splits the line, so "a = b:c" gives the option "a" with the
    // value "b:c".
    std::size_t sep = content.find_first_of("=:");
    if (sep == std::string_view::npos) {
      bad_lines.emplace_back(lineno, line);
      cur_indent = indent;
      continue;
    }
    std::string name = Lower(TrimRightSpace(content.substr(0, sep)));
    if (name.empty()) bad_lines.emplace_back(lineno, line);
    auto v = current->values.find(name);
    if (v == current->values.end()) {
      current->order.push_back(name);
      v = current->values.emplace(name, std::vector<std::string>{}).first;
    }
    // Replaces the lines gathered so far, continuation lines included, so a repeated option keeps
    // its last value at its first position.
    v->second.assign(1, std::string(TrimSpace(content.substr(sep + 1))));
    cur_option = name;
    has_option = !name.empty();
    cur_indent = indent;
  }

  // The merge runs even when bad lines were found. Sections already present are reused, which is
  // how several texts build up one configuration.
  for (const auto& ws : work) {
    if (!HasSection(ws.name)) RETURN_IF_ERROR(AddSection(ws.name));
    for (const auto& opt : ws.order) {
      const auto& parts = ws.values.find(opt)->second;
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += parts[i];
      }
      // The lines "", "G28", "" join to "\nG28\n" and are stored as "\nG28": blank lines at the
      // end go, the leading line feed stays.
      RETURN_IF_ERROR(Set(ws.name, opt, std::string(TrimRightSpace(joined))));
    }
  }

  // Reported after the whole text is read, so that one error lists every bad line.
  if (!bad_lines.empty()) {
    static constexpr std::string_view kFormat = "Source contains parsing errors: %s";
    std::string quoted = QuoteText(source);
    std::string message = common::Sprintf(kFormat, quoted);
    for (const auto& [lineno, raw] : bad_lines) {
      message += common::Sprintf("\n\t[line %2d]: %s", lineno, QuoteText(raw));
    }
    // The catalogue knows the header format; the listed lines follow it in the text.
    const common::FmtArg args[] = {common::FmtArg(quoted)};
    return common::Fail(common::Error::Make(errors::kConfigError, std::move(message), std::nullopt, nullptr,
                                            std::string(kFormat), args));
  }
  return common::Ok();
}

std::string StripHashComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool first = true;
  // The "<=" allows one more pass when the text ends in a line feed, which keeps that line feed.
  // The number of lines stays the same, so line numbers in later errors still fit the input.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    if (!first) out += '\n';
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

common::Result<std::string> ReadConfigFile(const std::string& filename) {
  // Plain reads, so that a directory or an unreadable file is an error, not an empty
  // configuration.
  std::string data;
  bool ok = false;
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero is the end of the file. A negative result leaves ok false, and whatever was read
        // before it is dropped. A directory can be opened but fails here.
        ok = n == 0;
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (!ok) {
    logging::Exceptionf("Unable to open config file %s", filename);
    return common::Fail(errors::NewConfigError("Unable to open config file %s", filename));
  }
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair, which would otherwise become two line feeds and put a blank
      // line after every line.
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else {
      out += data[i];
    }
  }
  return out;
}

common::Result<FileConfig> BuildFileConfig(std::string_view text, std::string_view source) {
  FileConfig cfg;
  RETURN_IF_ERROR(cfg.ReadString(text, source));
  return cfg;
}

common::Status AppendFileConfig(FileConfig& config, std::string_view text, std::string_view source) {
  if (text.empty()) return common::Ok();
  return config.ReadString(StripHashComments(text), source);
}

std::string BuildConfigString(const FileConfig& config) { return std::string(TrimSpace(config.Write())); }

namespace {

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return util::CleanPath(path.substr(0, slash));
}

std::vector<std::string> GlobFiles(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // Byte order, whatever the locale. The order matters because a later file overrides the values
  // of an earlier one.
  std::sort(out.begin(), out.end());
  return out;
}

common::Status ParseWithIncludes(FileConfig& cfg, std::string_view text, const std::string& source,
                                 std::set<std::string>& visiting) {
  std::string abs = util::AbsPath(source);
  // visiting holds the files on the current include chain, not every file read. A file is taken
  // out when it is done, so including it twice in a row works and including it from within itself
  // fails.
  if (visiting.count(abs) != 0) {
    return common::Fail(errors::NewConfigError("Recursive include of config file '%s'", source));
  }
  visiting.insert(abs);
  std::string collected;
  bool any = false;
  // Parses the lines gathered since the last include and resets the state for the next piece. Each
  // piece is a separate ReadString call, so options after an include need a section header again.
  auto flush = [&]() -> common::Status {
    std::string piece = std::move(collected);
    collected.clear();
    bool had = any;
    any = false;
    if (!had) return common::Ok();
    return cfg.ReadString(piece, source);
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    auto header = HeaderName(line);
    // The line is not trimmed first, so an indented include line stays ordinary text and can be
    // part of a value.
    if (header && header->starts_with("include ")) {
      // The lines before the include must be merged first, so that the included values override
      // them and not the other way round.
      RETURN_IF_ERROR(flush());
      std::string target(TrimSpace(header->substr(8)));
      std::string path = target;
      // A relative target starts from the directory of the including file, not from the working
      // directory.
      if (!target.starts_with("/")) path = util::CleanPath(DirName(source) + "/" + target);
      auto matches = GlobFiles(path);
      // A pattern may match nothing, but a plain path must exist.
      if (matches.empty() && path.find_first_of("*?[") == std::string::npos) {
        return common::Fail(errors::NewConfigError("Include file '%s' does not exist", path));
      }
      for (const auto& m : matches) {
        std::string inc = TRY(ReadConfigFile(m));
        RETURN_IF_ERROR(ParseWithIncludes(cfg, inc, m, visiting));
      }
    } else {
      // any, not the length of collected, decides on the line feed, so an empty first line is not
      // lost.
      if (any) collected += '\n';
      collected += line;
      any = true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  RETURN_IF_ERROR(flush());
  visiting.erase(abs);
  return common::Ok();
}

}  // namespace

common::Result<FileConfig> BuildFileConfigWithIncludes(std::string_view text, std::string_view source) {
  FileConfig cfg;
  std::set<std::string> visiting;
  RETURN_IF_ERROR(ParseWithIncludes(cfg, text, std::string(source), visiting));
  return cfg;
}

}  // namespace zelto::configfile
