// The configuration reader on any text, as an uploaded configuration file reaches it:
// the saved block split off, sections and options read, every option through every
// typed getter, and the written form read back to the same configuration (the saved
// block is written that way and must load at the next start).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "motionhost/internal/configfile/autosave.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/errors/errors.h"

namespace zelto::configfile {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

common::Result<value::Value> FloatOf(const std::string& text) {
  if (auto d = ParseFloatText(text)) return value::Value(*d);
  return common::Fail(errors::NewConfigError("not a number"));
}

void ReadEveryOption(const std::shared_ptr<FileConfig>& config) {
  auto tracking = std::make_shared<AccessTracking>();
  static const ChoiceMap kChoices = {{"a", "A"}, {"fast", "F"}};
  for (const std::string& section : config->Sections()) {
    ConfigWrapper w(nullptr, config, tracking, section);
    for (const std::string& option : config->Options(section)) {
      (void)w.Get(option);
      (void)w.GetInt(option, Default(1), Min(-5), Max(100000));
      (void)w.GetFloat(option, Default(0.5), Above(0.0), Below(1e9));
      (void)w.GetBoolean(option, Default(false));
      (void)w.GetChoice(option, kChoices, Default("a"));
      (void)w.GetList(option);
      (void)w.GetIntList(option, Count(3));
      (void)w.GetFloatList(option, Sep(":"));
      (void)w.GetLists(option, Seps({",", "\n"}), Parser(FloatOf));
      (void)w.GetLists(option, Seps({":", ",", "\n"}));
    }
    (void)w.GetPrefixOptions("a");
    (void)w.GetPrefixSections(section.substr(0, 2));
  }
}

}  // namespace
}  // namespace zelto::configfile

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::configfile;
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto [regular, saved] = FindAutosaveData(text);
  auto config = BuildFileConfig(StripHashComments(regular), "printer.cfg");
  if (!config) return 0;
  if (!saved.empty()) {
    if (auto saved_config = BuildFileConfig(saved, "printer.cfg")) (void)StripDuplicates(regular, *saved_config);
  }

  auto shared = std::make_shared<FileConfig>(*config);
  ReadEveryOption(shared);

  const std::string written = shared->Write();
  auto again = BuildFileConfig(written, "written.cfg");
  Check(again.has_value() && again->Write() == written);
  (void)BuildConfigString(*shared);
  return 0;
}
