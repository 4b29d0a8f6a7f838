// template_render: renders a template file against a JSON context, to probe the
// template language of the motion host.
//   template_render [-context FILE.json] TEMPLATE_FILE
// The rendered text goes to standard output byte for byte and the exit status is 0. A
// template that does not compile or fails to render prints the error text ("line N:
// message" for a syntax error) on standard error and exits 1; a usage or file error
// exits 2.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/json.h"
#include "motionhost/internal/extras/gcode_macro/template.h"
#include "tools/template_render/context.h"

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  common::FlagSet flags("template_render");
  std::string context_path;
  flags.String("context", &context_path, "", "JSON file whose object members are the template's variables");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case common::FlagSet::Outcome::kHelp: return 0;
    case common::FlagSet::Outcome::kError: return 2;
    default: break;
  }
  if (flags.Args().size() != 1) {
    std::cerr << "usage: template_render [-context FILE.json] TEMPLATE_FILE\n";
    return 2;
  }
  std::string script;
  if (!ReadFile(flags.Args()[0], script)) {
    std::cerr << "template_render: cannot read " << flags.Args()[0] << "\n";
    return 2;
  }
  zelto::gcode_macro::Dict context;
  if (!context_path.empty()) {
    std::string text;
    if (!ReadFile(context_path, text)) {
      std::cerr << "template_render: cannot read " << context_path << "\n";
      return 2;
    }
    auto json = common::JsonParse(text);
    if (!json) {
      std::cerr << "template_render: " << context_path << ": " << json.error().Message() << "\n";
      return 2;
    }
    auto ctx = template_render::ContextFromJson(*json);
    if (!ctx) {
      std::cerr << "template_render: " << context_path << ": " << ctx.error().Message() << "\n";
      return 2;
    }
    context = std::move(*ctx);
  }
  auto compiled = zelto::gcode_macro::CompiledTemplate::Compile(script);
  if (!compiled) {
    std::cerr << compiled.error().Message() << "\n";
    return 1;
  }
  auto out = (*compiled)->Render(context);
  if (!out) {
    std::cerr << out.error().Message() << "\n";
    return 1;
  }
  std::cout << *out;
  return 0;
}
