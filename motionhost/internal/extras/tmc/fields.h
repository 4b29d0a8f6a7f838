// The register model of the TMC stepper drivers: named 32-bit registers made of named
// bit fields, and the per-driver cache of register values that every configuration
// option and command changes and that the command helper writes to the chip.
//
// Field names are lower case ("toff", "sg_result"), register names upper case
// ("CHOPCONF", "DRV_STATUS"); a suffix after "@" selects a read variant of a register
// ("IOIN@TMC220x"). A FieldHelper is used on the reactor only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::tmc {

struct FieldMask {
  std::string Name;
  std::uint32_t Mask = 0;  // contiguous bits within the register
};

struct FieldGroup {
  std::string Name;  // register name
  std::vector<FieldMask> Fields;
};

FieldGroup Reg(std::string name, std::vector<FieldMask> fields);
// A mask of bits hi..lo (a single bit when hi == lo).
std::uint32_t Bits(int hi, int lo);
inline std::uint32_t Bit(int b) { return Bits(b, b); }
// Position of the lowest set bit, -1 for 0.
int Ffs(std::uint32_t mask);

// The register tables of one driver, in order of first addition. Copies are deep.
class Fields {
 public:
  Fields() = default;
  explicit Fields(const std::vector<FieldGroup>& groups) { Add(groups); }
  // A register already present keeps its place; its table is replaced as a whole.
  Fields& Add(const std::vector<FieldGroup>& groups);
  Fields Copy() const { return *this; }
  std::vector<std::string> Names() const { return order_; }
  const std::vector<FieldMask>* Table(const std::string& reg) const;
  std::optional<std::uint32_t> Mask(const std::string& reg, const std::string& field) const;
  // The last register in order that has the field.
  std::optional<std::pair<std::string, std::uint32_t>> Lookup(const std::string& field) const;

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::vector<FieldMask>> tables_;
};

// Cached register values, in order of first write.
class RegisterSet {
 public:
  void Set(const std::string& reg, std::uint32_t value);
  std::optional<std::uint32_t> Get(const std::string& reg) const;
  bool Has(const std::string& reg) const { return values_.contains(reg); }
  std::size_t Len() const { return order_.size(); }
  std::vector<std::string> Keys() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::uint32_t> values_;
};

// Register name to its 8-bit address.
using RegisterMap = std::map<std::string, std::uint8_t>;
// Extra wins on equal names.
RegisterMap MergeRegisters(const RegisterMap& base, const RegisterMap& extra);

using FieldFormatter = std::function<std::string(std::int64_t)>;
using FieldFormatters = std::map<std::string, FieldFormatter>;
FieldFormatters MergeFormatters(const FieldFormatters& base, const FieldFormatters& extra);

struct FieldValue {
  std::string Name;
  std::int64_t Value = 0;
  bool operator==(const FieldValue&) const = default;
};

class FieldHelper {
 public:
  FieldHelper(Fields fields, const std::vector<std::string>& signed_fields = {}, FieldFormatters formatters = {},
              RegisterSet registers = {});

  const Fields& AllFields() const { return all_fields_; }
  RegisterSet& Registers() { return registers_; }
  const RegisterSet& Registers() const { return registers_; }

  std::optional<std::string> LookupRegister(const std::string& field) const;
  // The field in the cached value of its register (0 when nothing is cached). An
  // unknown field is a fault of the calling driver code: it raises "tmc: unknown field
  // '%s'".
  std::int64_t GetField(const std::string& field) const;
  std::int64_t GetFieldFromValue(const std::string& field, std::uint32_t reg_value) const;
  // Raises "tmc: unknown field '%s' in register '%s'" when the register lacks the field.
  std::int64_t GetFieldOf(const std::string& reg, std::uint32_t reg_value, const std::string& field) const;
  std::uint32_t SetField(const std::string& field, std::int64_t value);
  // The values the field holds: 0 to its all-ones value, or the two's complement range
  // of its width when it is signed. An unknown field raises as GetField does.
  std::pair<std::int64_t, std::int64_t> FieldRange(const std::string& field) const;
  std::uint32_t SetFieldOf(const std::string& reg, std::uint32_t reg_value, const std::string& field,
                           std::int64_t value);
  // Sets the field from the option "driver_" + the field name in upper case.
  common::Result<std::uint32_t> SetConfigField(const configfile::ConfigWrapper& config, const std::string& field,
                                               const value::Value& def);
  // "%-11s %08x%s": the register, its value and its non-zero fields.
  std::string PrettyFormat(const std::string& reg, std::uint32_t reg_value) const;
  std::vector<FieldValue> GetRegFields(const std::string& reg, std::uint32_t reg_value) const;

 private:
  std::uint32_t MaskOf(const std::string& reg, const std::string& field) const;

  Fields all_fields_;
  std::set<std::string> signed_fields_;
  FieldFormatters formatters_;
  RegisterSet registers_;
  std::map<std::string, std::string> field_to_register_;
};

// The integer a default argument stands for, and its truth for one-bit fields.
std::int64_t IntValue(const value::Value& v);
bool DefaultTruth(const value::Value& v);

}  // namespace zelto::extras::tmc
