// mcudecode: prints the messages of a block stream written by the motion host's debug
// output, decoded against a microcontroller dictionary.
//   mcudecode -d DICTIONARY FILE   (FILE "-" reads standard input)
#include <fstream>
#include <iostream>
#include <iterator>

#include "common/flags.h"
#include "tools/mcudecode/decode.h"

namespace {

// Returns false only when the file cannot be opened; an empty file succeeds with an empty vector.
// Since both inputs are read through here, "-" means standard input for the dictionary too.
bool ReadAll(const std::string& path, std::vector<std::uint8_t>* out) {
  if (path == "-") {
    out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

// Exits with 2 for wrong usage, 1 for a file that cannot be opened or a dictionary that does not
// load, and 0 otherwise. Blocks that fail to decode are printed as lines and do not change the
// exit code.
int main(int argc, char** argv) {
  common::FlagSet flags("mcudecode");
  std::string dict_path;
  flags.String("d", &dict_path, "", "dictionary file (JSON, or as sent zlib-compressed)");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case common::FlagSet::Outcome::kHelp: return 0;
    case common::FlagSet::Outcome::kError: return 2;
    default: break;
  }
  // An empty path is the flag's default, so this also catches a missing -d, before any file is
  // touched.
  if (dict_path.empty() || flags.Args().size() != 1) {
    std::cerr << "usage: mcudecode -d DICTIONARY FILE\n";
    return 2;
  }
  std::vector<std::uint8_t> dict, stream;
  if (!ReadAll(dict_path, &dict)) {
    std::cerr << "cannot read " << dict_path << "\n";
    return 1;
  }
  if (!ReadAll(flags.Args()[0], &stream)) {
    std::cerr << "cannot read " << flags.Args()[0] << "\n";
    return 1;
  }
  auto parser = mcudecode::LoadDictionary(dict);
  if (!parser) {
    std::cerr << parser.error().Message() << "\n";
    return 1;
  }
  // The whole stream is decoded before the first line is printed.
  for (const std::string& line : mcudecode::DecodeStream(**parser, stream)) std::cout << line << "\n";
  return 0;
}
