/*
 * Turns named TMC driver fields into bits of 32-bit register values and back, and caches the last
 * value set for each register. A field name is resolved to a register, then to a mask through the
 * register tables; the lowest set bit of the mask gives the shift for both reading and writing.
 * Setting a field changes only the cache and returns the new register value, so sending it to the
 * chip is left to the caller. Config options take the same path, with limits derived from the mask
 * and the field's signedness.
 */
#include "motionhost/internal/extras/tmc/fields.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <limits>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::extras::tmc {

using configfile::Default;
using configfile::Max;
using configfile::Min;

FieldGroup Reg(std::string name, std::vector<FieldMask> fields) { return FieldGroup{std::move(name), std::move(fields)}; }

// The arithmetic is done in 64 bits because Bits(31, 0) shifts by 32, which is undefined for a
// 32-bit operand. Bits(22, 16) has width 7, so 0x7F moves up by 16 and gives 0x007F0000. Expects
// hi >= lo, both within 0..31.
std::uint32_t Bits(int hi, int lo) {
  const std::uint64_t width = static_cast<std::uint64_t>(hi - lo + 1);
  return static_cast<std::uint32_t>(((std::uint64_t{1} << width) - 1) << lo);
}

// Zero is split off because countr_zero would return 32 for it. The -1 is no valid shift count, so
// the callers below test the mask for 0 first.
int Ffs(std::uint32_t mask) { return mask == 0 ? -1 : std::countr_zero(mask); }

Fields& Fields::Add(const std::vector<FieldGroup>& groups) {
  for (const auto& g : groups) {
    // A name enters order_ once. The order decides which register owns a field that occurs in
    // several, so replacing a table must not move its register.
    if (!tables_.contains(g.Name)) order_.push_back(g.Name);
    tables_[g.Name] = g.Fields;
  }
  return *this;
}

// The pointer refers into tables_, so it must not outlive this object, and an Add that replaces
// the same register invalidates iteration through it.
const std::vector<FieldMask>* Fields::Table(const std::string& reg) const {
  auto it = tables_.find(reg);
  return it == tables_.end() ? nullptr : &it->second;
}

std::optional<std::uint32_t> Fields::Mask(const std::string& reg, const std::string& field) const {
  const auto* table = Table(reg);
  if (table == nullptr) return std::nullopt;
  for (const auto& f : *table) {
    if (f.Name == field) return f.Mask;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::uint32_t>> Fields::Lookup(const std::string& field) const {
  std::optional<std::pair<std::string, std::uint32_t>> found;
  for (const auto& reg : order_) {
    // The scan goes on after a match so that a later register overwrites an earlier one, which
    // agrees with the index the FieldHelper constructor builds.
    if (auto m = Mask(reg, field)) found = std::make_pair(reg, *m);
  }
  return found;
}

void RegisterSet::Set(const std::string& reg, std::uint32_t value) {
  if (!values_.contains(reg)) order_.push_back(reg);
  values_[reg] = value;
}

std::optional<std::uint32_t> RegisterSet::Get(const std::string& reg) const {
  auto it = values_.find(reg);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

RegisterMap MergeRegisters(const RegisterMap& base, const RegisterMap& extra) {
  RegisterMap out = base;
  // Assignment lets the extra entry replace an equal name; insert() would keep the base entry
  // instead.
  for (const auto& [k, v] : extra) out[k] = v;
  return out;
}

FieldFormatters MergeFormatters(const FieldFormatters& base, const FieldFormatters& extra) {
  FieldFormatters out = base;
  for (const auto& [k, v] : extra) out[k] = v;
  return out;
}

FieldHelper::FieldHelper(Fields fields, const std::vector<std::string>& signed_fields, FieldFormatters formatters,
                         RegisterSet registers)
    : all_fields_(std::move(fields)),
      signed_fields_(signed_fields.begin(), signed_fields.end()),
      formatters_(std::move(formatters)),
      registers_(std::move(registers)) {
  // A field named in several registers belongs to the one that comes last.
  for (const auto& reg : all_fields_.Names()) {
    // The index is built once. It stays in step with the tables because AllFields() hands out only
    // a const reference.
    for (const auto& f : *all_fields_.Table(reg)) field_to_register_[f.Name] = reg;
  }
}

std::optional<std::string> FieldHelper::LookupRegister(const std::string& field) const {
  auto it = field_to_register_.find(field);
  if (it == field_to_register_.end()) return std::nullopt;
  return it->second;
}

namespace {
std::string RegisterOrRaise(const std::string& field, std::optional<std::string> reg) {
  if (!reg) common::Raise(common::Errorf("tmc: unknown field '%s'", field));
  return *reg;
}
}  // namespace

std::uint32_t FieldHelper::MaskOf(const std::string& reg, const std::string& field) const {
  auto m = all_fields_.Mask(reg, field);
  if (!m) common::Raise(common::Errorf("tmc: unknown field '%s' in register '%s'", field, reg));
  return *m;
}

std::int64_t FieldHelper::GetField(const std::string& field) const {
  const std::string reg = RegisterOrRaise(field, LookupRegister(field));
  return GetFieldOf(reg, registers_.Get(reg).value_or(0), field);
}

// Decodes a value the caller already holds and leaves the cache alone. For a field name found in
// two registers the later register's mask applies; GetFieldOf selects the other one.
std::int64_t FieldHelper::GetFieldFromValue(const std::string& field, std::uint32_t reg_value) const {
  const std::string reg = RegisterOrRaise(field, LookupRegister(field));
  return GetFieldOf(reg, reg_value, field);
}

std::int64_t FieldHelper::GetFieldOf(const std::string& reg, std::uint32_t reg_value, const std::string& field) const {
  const std::uint32_t mask = MaskOf(reg, field);
  if (mask == 0) return 0;
  const int shift = Ffs(mask);
  const std::uint64_t raw = (reg_value & mask) >> shift;
  // For a contiguous mask, doubling the masked value exceeds the mask exactly when the field's top
  // bit is set. The 64-bit cast keeps the carry of fields that reach bit 31.
  if (signed_fields_.contains(field) && (static_cast<std::uint64_t>(reg_value & mask) << 1) > mask) {
    // With the top bit set, the bit width of raw is the field's width. A 7-bit field holding 0x40
    // has width 7 and reads as 64 - 128 = -64.
    const int width = std::bit_width(raw);
    return static_cast<std::int64_t>(raw) - (std::int64_t{1} << width);
  }
  return static_cast<std::int64_t>(raw);
}

std::uint32_t FieldHelper::SetField(const std::string& field, std::int64_t value) {
  const std::string reg = RegisterOrRaise(field, LookupRegister(field));
  return SetFieldOf(reg, registers_.Get(reg).value_or(0), field, value);
}

std::uint32_t FieldHelper::SetFieldOf(const std::string& reg, std::uint32_t reg_value, const std::string& field,
                                      std::int64_t value) {
  const std::uint32_t mask = MaskOf(reg, field);
  std::uint32_t out = reg_value & ~mask;
  // The unsigned conversion shifts negative values as two's complement, and the final mask
  // protects the neighbouring fields: 17 written to a 4-bit field stores 1.
  if (mask != 0) out |= static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) << Ffs(mask)) & mask;
  // The whole register is cached, so reg_value also replaces whatever was cached for the other
  // fields. SetField passes the cached value in for that reason.
  registers_.Set(reg, out);
  return out;
}

// Doubles truncate toward zero, so 2.5 becomes 2. Text must be one complete decimal number after
// trimming: "7x" and a number too large for 64 bits both give 0, as do null and the remaining
// types.
std::int64_t IntValue(const value::Value& v) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  if (v.IsDouble()) return static_cast<std::int64_t>(v.AsDouble());
  if (v.IsText()) {
    auto t = gcode::TrimSpace(v.AsText());
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec != std::errc() || p != t.data() + t.size()) return 0;
    return out;
  }
  return 0;
}

// Not the same as IntValue(v) != 0: 0.5 is true here although it truncates to 0, and so is text
// such as "abc".
bool DefaultTruth(const value::Value& v) {
  if (v.IsNull()) return false;
  if (v.IsInt()) return v.AsInt() != 0;
  if (v.IsDouble()) return v.AsDouble() != 0.;
  if (v.IsBool()) return v.AsBool();
  if (v.IsText()) return !v.AsText().empty() && v.AsText() != "0";
  return true;
}

namespace {
// An integer option of a field wider than the configuration reader's integers: read as
// text and checked with the reader's own messages.
common::Result<std::int64_t> GetWideInt(const configfile::ConfigWrapper& config, const std::string& option,
                                        std::int64_t def, std::int64_t lo, std::int64_t hi) {
  // A missing option returns the default before the limits are looked at.
  if (!config.GetFileConfig().HasOption(config.GetName(), option)) return def;
  const std::string text = TRY(config.Get(option));
  auto t = gcode::TrimSpace(text);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it cannot use, so p must have reached the end;
  // otherwise "12ab" would pass as 12. Overflow is reported through ec.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    return common::Fail(errors::NewConfigError("Unable to parse option '%s' in section '%s'", option, config.GetName()));
  }
  if (v < lo) {
    return common::Fail(errors::NewConfigError("Option '%s' in section '%s' must have minimum of %s", option,
                                               config.GetName(), std::to_string(lo)));
  }
  if (v > hi) {
    return common::Fail(errors::NewConfigError("Option '%s' in section '%s' must have maximum of %s", option,
                                               config.GetName(), std::to_string(hi)));
  }
  return v;
}
}  // namespace

std::pair<std::int64_t, std::int64_t> FieldHelper::FieldRange(const std::string& field) const {
  auto reg = LookupRegister(field);
  if (!reg) common::Raise(common::Errorf("tmc: unknown field '%s'", field));
  const std::uint32_t mask = MaskOf(*reg, field);
  const std::uint64_t maxval = mask == 0 ? 0 : static_cast<std::uint64_t>(mask) >> Ffs(mask);
  if (signed_fields_.contains(field)) {
    // A 7-bit field has maxval 127; 127 / 2 truncates to 63, which gives -64..63.
    return {-static_cast<std::int64_t>(maxval / 2) - 1, static_cast<std::int64_t>(maxval / 2)};
  }
  return {0, static_cast<std::int64_t>(maxval)};
}

common::Result<std::uint32_t> FieldHelper::SetConfigField(const configfile::ConfigWrapper& config,
                                                          const std::string& field, const value::Value& def) {
  auto reg = LookupRegister(field);
  if (!reg) return common::Fail(errors::NewConfigError("Unknown field name '%s'", field));
  std::string option = "driver_" + gcode::ToUpper(field);
  const std::uint32_t mask = MaskOf(*reg, field);
  const std::uint64_t maxval = mask == 0 ? 0 : static_cast<std::uint64_t>(mask) >> Ffs(mask);
  std::int64_t val = 0;
  // One-bit fields are read as booleans, so the option accepts "true", and the default goes
  // through DefaultTruth rather than IntValue.
  if (maxval == 1) {
    val = TRY(config.GetBoolean(option, Default(DefaultTruth(def)))) ? 1 : 0;
  } else {
    const auto [lo, hi] = FieldRange(field);
    const std::int64_t d = IntValue(def);
    // Only an unsigned field filling all 32 bits gets here, with an upper limit of 4294967295. An
    // unsigned 31-bit field still fits the reader's integers.
    if (hi > std::numeric_limits<std::int32_t>::max()) {
      val = TRY(GetWideInt(config, option, d, lo, hi));
    } else {
      val = TRY(config.GetInt(option, Default(value::Value(d)), Min(value::Value(lo)), Max(value::Value(hi))));
      // A default is returned as it is; keep its full value rather than the reader's int.
      if (!config.GetFileConfig().HasOption(config.GetName(), option)) val = d;
    }
  }
  return SetField(field, val);
}

std::vector<FieldValue> FieldHelper::GetRegFields(const std::string& reg, std::uint32_t reg_value) const {
  std::vector<FieldValue> out;
  const auto* table = all_fields_.Table(reg);
  // An unknown register gives an empty list, whereas GetFieldOf would raise.
  if (table == nullptr) return out;
  for (const auto& f : *table) out.push_back({f.Name, GetFieldOf(reg, reg_value, f.Name)});
  return out;
}

std::string FieldHelper::PrettyFormat(const std::string& reg, std::uint32_t reg_value) const {
  std::vector<FieldMask> sorted;
  if (const auto* table = all_fields_.Table(reg)) sorted = *table;
  // Sorting by mask value lists separate fields from low bits to high; the name settles equal
  // masks.
  std::stable_sort(sorted.begin(), sorted.end(), [](const FieldMask& a, const FieldMask& b) {
    return a.Mask != b.Mask ? a.Mask < b.Mask : a.Name < b.Name;
  });
  std::string fields;
  for (const auto& f : sorted) {
    const std::int64_t v = GetFieldOf(reg, reg_value, f.Name);
    auto it = formatters_.find(f.Name);
    const std::string text = it != formatters_.end() ? it->second(v) : std::to_string(v);
    // The formatted text decides, not the number, so a formatter can hide a field or show one
    // whose value is 0.
    if (text.empty() || text == "0") continue;
    fields += " " + f.Name + "=" + text;
  }
  return common::Sprintf("%-11s %08x%s", reg + ":", reg_value, fields);
}

}  // namespace zelto::extras::tmc
