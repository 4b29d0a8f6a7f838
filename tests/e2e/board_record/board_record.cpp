/*
 * Answers questions about single recorded commands and replays the step commands of a record.
 * Param and Of scan a line's words directly, while OidOf and the replays first split it into a
 * name and a parameter map. DecodeSteppers and StepTrace share FeedSteps, which walks the record
 * once, in order, with one decoder per oid; they differ in the filter that picks the steppers to
 * decode. A stepper's config_stepper line has to come before its step commands, because commands
 * for an oid without a decoder are dropped.
 */
#include "tests/e2e/board_record/board_record.h"

#include <functional>
#include <sstream>
#include <utility>

#include "motionhost/internal/chelper/testing/step_decoder.h"

namespace e2e {

// Compares whole words up to the "=", so "oid" does not match "oid2=7". The first match wins, and
// its value must start with a number, since stoll throws on text such as "PA0". A stored -1 looks
// the same as a missing parameter.
std::int64_t Param(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    if (word.starts_with(key + "=")) return std::stoll(word.substr(key.size() + 1));
  }
  return -1;
}

std::vector<std::string> Of(const std::vector<std::string>& record, const std::string& name, std::int64_t oid) {
  std::vector<std::string> out;
  for (const auto& line : record) {
    // The space after the name keeps "config_digital_out" from matching "config_digital_out_pwm".
    // A line without an oid reads as -1 here.
    if (line.starts_with(name + " ") && Param(line, "oid") == oid) out.push_back(line);
  }
  return out;
}

namespace {

// "name a=1 b=2" -> name and its parameters.
std::pair<std::string, std::map<std::string, std::string>> ParseRecordLine(const std::string& line) {
  std::istringstream in(line);
  std::string name;
  in >> name;
  std::map<std::string, std::string> params;
  for (std::string word; in >> word;) {
    const auto eq = word.find('=');
    // Words without "=" are skipped. A repeated key keeps its last value, whereas Param returns
    // the first.
    if (eq != std::string::npos) params[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return {name, params};
}

std::uint32_t Word(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return 0;
  // Parsed as signed 64-bit and then cut to 32 bits, so a negative value wraps: add=-5 becomes
  // 4294967291.
  return static_cast<std::uint32_t>(std::stoll(it->second));
}

}  // namespace

std::int64_t OidOf(const std::vector<std::string>& record, const std::string& name, const std::string& pin) {
  for (const auto& line : record) {
    auto [command, params] = ParseRecordLine(line);
    if (command != name) continue;
    for (const auto& [key, value] : params) {
      // The pin is compared whole, so PA1 is not found in PA10. The first matching line in record
      // order decides the result.
      if ((key == "pin" || key.ends_with("_pin")) && value == pin) return Param(line, "oid");
    }
  }
  return -1;
}

namespace {

// Tags of our own: the decoder only needs them to tell the commands apart.
constexpr zelto::chelper::testing::StepTags kTags{1, 2, 3};

// Feeds every step command of the record to the decoders of their oids; the step pin of
// each configured stepper's oid goes to `pin_of_oid` as it is met.
void FeedSteps(const std::vector<std::string>& record, std::map<int, std::string>& pin_of_oid,
               std::map<int, zelto::chelper::testing::StepDecoder>& decoders,
               const std::function<bool(const std::string&)>& wanted) {
  for (const auto& line : record) {
    auto [name, params] = ParseRecordLine(line);
    if (name == "config_stepper") {
      const int oid = static_cast<int>(Word(params, "oid"));
      // Noted for unwanted steppers too; only the decoder depends on the filter.
      pin_of_oid[oid] = params["step_pin"];
      if (wanted(params["step_pin"])) {
        // emplace keeps an existing decoder, so a second config_stepper for the same oid does not
        // restart its replay.
        decoders.emplace(oid, zelto::chelper::testing::StepDecoder(kTags, static_cast<std::uint32_t>(oid)));
      }
      continue;
    }
    std::vector<std::uint32_t> words;
    if (name == "queue_step") {
      // Each message is the tag, then the oid, then the arguments; the lookup below relies on the
      // oid being words[1].
      words = {kTags.queue_step, Word(params, "oid"), Word(params, "interval"), Word(params, "count"),
               Word(params, "add")};
    } else if (name == "set_next_step_dir") {
      words = {kTags.set_next_step_dir, Word(params, "oid"), Word(params, "dir")};
    } else if (name == "reset_step_clock") {
      words = {kTags.reset_step_clock, Word(params, "oid"), Word(params, "clock")};
    } else {
      continue;
    }
    auto it = decoders.find(static_cast<int>(words[1]));
    if (it != decoders.end()) it->second.feed(words);
  }
}

}  // namespace

std::map<std::string, DecodedStepper> DecodeSteppers(const std::vector<std::string>& record) {
  std::map<int, std::string> pin_of_oid;
  std::map<int, zelto::chelper::testing::StepDecoder> decoders;
  FeedSteps(record, pin_of_oid, decoders, [](const std::string&) { return true; });
  std::map<std::string, DecodedStepper> out;
  for (auto& [oid, dec] : decoders) {
    DecodedStepper d;
    d.oid = oid;
    d.position = dec.position();
    d.steps = static_cast<std::int64_t>(dec.steps().size());
    d.commands = dec.commands();
    d.error = dec.error();
    // Decoders are visited by rising oid, so if two steppers name the same step pin the higher
    // oid's entry remains.
    out[pin_of_oid[oid]] = d;
  }
  return out;
}

std::vector<zelto::chelper::testing::DecodedStep> StepTrace(const std::vector<std::string>& record,
                                                            const std::string& step_pin) {
  std::map<int, std::string> pin_of_oid;
  std::map<int, zelto::chelper::testing::StepDecoder> decoders;
  FeedSteps(record, pin_of_oid, decoders, [&](const std::string& pin) { return pin == step_pin; });
  if (decoders.empty()) return {};
  // With several steppers on the pin, the lowest oid is the one returned.
  return decoders.begin()->second.steps();
}

}  // namespace e2e
