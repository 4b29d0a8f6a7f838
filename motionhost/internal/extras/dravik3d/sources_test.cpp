// The error formats the motion host's sources write, read from the source tree, held
// against the catalogue: a format that reads like an entry must be written so that the
// classifier finds that entry, or the printer program shows its unknown-error screen
// where it has a cause of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/dravik3d/dravik3d.h"

namespace zelto::extras::dravik3d {
namespace {

namespace fs = std::filesystem;

struct Written {
  std::string file;
  int line;
  std::string format;
};

// Reads one C++ string literal at `at` (just past its opening quote) into `out`.
bool ReadLiteral(const std::string& s, std::size_t& at, std::string& out) {
  while (at < s.size() && s[at] != '"') {
    char c = s[at++];
    if (c == '\n') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at >= s.size()) return false;
    c = s[at++];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      case 'x': {
        std::size_t end = at;
        while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
        out += static_cast<char>(std::stoi(s.substr(at, end - at), nullptr, 16));
        at = end;
        break;
      }
      default: out += c; break;
    }
  }
  if (at >= s.size()) return false;
  ++at;
  return true;
}

void SkipBlanks(const std::string& s, std::size_t& at) {
  while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
}

// The constructors that build an error from a format (or a fixed text) given as their
// first argument, or as their second after an error kind constant. The logger's Errorf
// writes a log line, not an error.
const std::regex& Constructor() {
  static const std::regex re(
      R"(((?:\w+::)*)\b(New(?:Config|Command|MCU|Protocol|Reactor|Pin|Range)?Error|Errorf|ConfigError|CommandError|)"
      R"(WebRequestErrorf|BedMeshErrorf|TemplateError|ShaperError|TableError|Error)\()");
  return re;
}

std::vector<Written> FormatsIn(const fs::path& path, const std::string& name) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string s = buf.str();
  static const std::regex kind(R"((?:\w+::)*k[A-Z]\w*\s*,)");
  std::vector<Written> out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), Constructor()); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].str().ends_with("logging::")) continue;
    std::size_t at = static_cast<std::size_t>(it->position() + it->length());
    SkipBlanks(s, at);
    std::smatch k;
    if (std::regex_search(s.cbegin() + static_cast<std::ptrdiff_t>(at), s.cend(), k, kind,
                          std::regex_constants::match_continuous)) {
      at += static_cast<std::size_t>(k.length());
      SkipBlanks(s, at);
    }
    if (at >= s.size() || s[at] != '"') continue;
    std::string format;
    bool ok = true;
    while (ok && at < s.size() && s[at] == '"') {
      ++at;
      ok = ReadLiteral(s, at, format);
      SkipBlanks(s, at);
    }
    if (!ok) continue;
    const int line = 1 + static_cast<int>(std::count(s.begin(), s.begin() + it->position(), '\n'));
    out.push_back({name, line, std::move(format)});
  }
  return out;
}

// Every literal error format of the motion host's program sources (tests, benchmarks
// and test stand-ins left out).
const std::vector<Written>& AllFormats() {
  static const std::vector<Written> all = [] {
    std::vector<Written> out;
    const fs::path root = ZELTO_MOTIONHOST_SOURCE_DIR;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const fs::path& p = entry.path();
      const std::string name = fs::relative(p, root).generic_string();
      if (p.extension() != ".cpp" && p.extension() != ".h") continue;
      if (name.ends_with("_test.cpp") || name.ends_with("_bench.cpp") || name.ends_with("test_support.h") ||
          name.find("/testing/") != std::string::npos) {
        continue;
      }
      auto found = FormatsIn(p, name);
      out.insert(out.end(), found.begin(), found.end());
    }
    return out;
  }();
  return all;
}

// A format or entry as a reader compares them: placeholders of either kind as one
// mark, blank runs as one blank, letters in lower case.
std::string Gist(std::string_view text) {
  static const std::regex placeholder(R"(%%|%[-+# 0]*[0-9*]*(?:\.[0-9*]+)?[a-zA-Z]|\{[0-9]*\})");
  std::string marked = std::regex_replace(std::string(text), placeholder, "#");
  std::string out;
  bool blank = false;
  for (char c : marked) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Sample values for a format's verbs, of the type each verb prints.
std::vector<common::FmtArg> Samples(std::string_view format) {
  std::vector<common::FmtArg> args;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i < format.size() && format[i] == '%') continue;
    while (i < format.size() && std::string_view("-+# 0").find(format[i]) != std::string_view::npos) ++i;
    while (i < format.size() && (std::isdigit(static_cast<unsigned char>(format[i])) || format[i] == '*' ||
                                 format[i] == '.')) {
      if (format[i] == '*') args.emplace_back(3);
      ++i;
    }
    if (i >= format.size()) break;
    switch (format[i]) {
      case 'd': case 'x': case 'X': case 'o': case 'b': case 'c': args.emplace_back(65); break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': args.emplace_back(1.25); break;
      case 't': args.emplace_back(true); break;
      case 'w': args.emplace_back(common::Error("the inner failure")); break;
      default: args.emplace_back(std::string("sample")); break;
    }
  }
  return args;
}

// Formats that read like an entry but are not meant to be it.
const std::set<std::string>& NotTheirLookalike() {
  static const std::set<std::string> formats = {
      // Passes an inner error's text through; the inner error is what is classified.
      "%s",
  };
  return formats;
}

TEST(SourceFormatsTest, EveryFormatThatReadsLikeAnEntryIsClassifiedByIt) {
  const auto& all = AllFormats();
  ASSERT_GT(all.size(), 1000u) << "the sources were not found under " << ZELTO_MOTIONHOST_SOURCE_DIR;
  std::multimap<std::string, int> by_gist;
  const auto entries = Catalogue();
  for (std::size_t i = 0; i < entries.size(); ++i) by_gist.emplace(Gist(entries[i]), static_cast<int>(i));

  std::size_t near = 0;
  std::set<std::string> distinct;
  for (const Written& w : all) {
    distinct.insert(w.format);
    if (NotTheirLookalike().contains(w.format)) continue;
    std::optional<int> want = FormatEntry(w.format);
    if (!want) {
      auto it = by_gist.find(Gist(w.format));
      if (it != by_gist.end()) want = it->second;
    }
    if (!want) continue;
    ++near;
    const auto samples = Samples(w.format);
    const common::Error err = errors::NewArgs(errors::kCommandError, w.format, samples);
    const Classification got = ClassifyError(err);
    EXPECT_EQ(got.id, value::Value(*want)) << w.file << ":" << w.line << " writes \"" << w.format
                                           << "\"\n  for entry " << *want << " \"" << entries[*want] << "\"";
  }
  std::cout << all.size() << " error formats written, " << distinct.size() << " distinct, " << near
            << " of them catalogued\n";
}

// Texts that reach the user and have causes of their own in the printer program: the
// sources still write them and the classifier knows each.
TEST(SourceFormatsTest, RecentTextsAreCatalogued) {
  std::set<std::string> written;
  for (const Written& w : AllFormats()) written.insert(w.format);
  for (const char* format : {
           "Option '%s' in section '%s' must be a finite number",
           "Error on '%s': %s must be a finite number",
           "Aborting z_tilt required adjustment %0.6f is greater than max_adjust %0.6f",
           "Unable to call remote method '%s': %s",
           "max_velocity must be above 0 (got %.6f)",
           "max_accel must be above 0 (got %.6f)",
           "Error on '%s': %s must have minimum of %s",
           "template too long: more than %d loop passes",
           "display_template '%s' renders itself",
           "display_template '%s' nests render() more than %d deep",
           "G2/G3 arc of %.0f segments exceeds the limit of %d segments",
           "Error on '%s': %s must be between %s and %s",
           "tap %d/%d: the load cell is too noisy to tare, spread %d counts over the limit of %d after %d tries",
           "accelerometer stream stopped during the measurement: %s",
           "accelerometer data missing for %.3f s at %.3f s of the measurement",
           "accelerometer measured no vibration on axis %s: check that it is mounted on the moving part and works",
           "No calibration data for axis %s",
       }) {
    EXPECT_TRUE(written.contains(format)) << "no longer written: " << format;
    EXPECT_TRUE(FormatEntry(format).has_value()) << "not catalogued: " << format;
  }
}

}  // namespace
}  // namespace zelto::extras::dravik3d
