/*
 * Keeps a process-wide table of model loaders and builds the one that the `kinematics` option
 * names, alongside small helpers for coordinates and optional config values. Loading reads the
 * name from `[printer]`, looks the loader up, runs it and sorts its errors. The table is shared
 * state: registering takes its lock exclusively, lookup takes it shared. A name must be registered
 * before it is loaded, or loading fails with a config error.
 */
#include "motionhost/internal/kinematics/kinematics.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::kinematics {

namespace {

double* Member(OptCoord& c, int axis) {
  switch (axis) {
    case 0: return &c.X;
    case 1: return &c.Y;
    case 2: return &c.Z;
    case 3: return &c.E;
  }
  common::PanicWith(common::Sprintf("axis index %d out of range", axis));
}

std::shared_mutex registry_mu;
// A function-local static is built on first use, so loaders registered during static
// initialization of other source files find a constructed map. Callers hold registry_mu.
std::map<std::string, Loader>& Registry() {
  static std::map<std::string, Loader> registry;
  return registry;
}

}  // namespace

bool OptCoord::Has(int axis) const {
  const double v = Get(axis);
  // NaN is the one value that differs from itself, so this is false exactly for an unset member.
  return v == v;
}

void OptCoord::Set(int axis, double v) { *Member(*this, axis) = v; }

// Casting const away is sound here because the member is only read.
double OptCoord::Get(int axis) const { return *Member(const_cast<OptCoord&>(*this), axis); }

Coord OptCoord::FillFrom(const Coord& c) const {
  Coord out = c;
  if (Has(0)) out.x = X;
  if (Has(1)) out.y = Y;
  if (Has(2)) out.z = Z;
  if (Has(3)) out.e = E;
  return out;
}

Coord OptCoord::ToCoord() const { return FillFrom(Coord{}); }

double CoordAxis(const Coord& c, int axis) {
  switch (axis) {
    case 0: return c.x;
    case 1: return c.y;
    case 2: return c.z;
    case 3: return c.e;
  }
  common::PanicWith(common::Sprintf("axis index %d out of range", axis));
}

namespace {
value::Value CoordPlain(const void* obj) {
  const auto& c = *static_cast<const Coord*>(obj);
  return value::Value(value::List{c.x, c.y, c.z, c.e});
}
}  // namespace

value::Value CoordValue(const Coord& c) {
  return value::Value::Object(std::make_shared<const Coord>(c), &CoordPlain);
}

void Register(const std::string& name, Loader loader) {
  std::unique_lock lock(registry_mu);
  Registry()[name] = std::move(loader);
}

std::optional<Loader> LookupLoader(const std::string& name) {
  std::shared_lock lock(registry_mu);
  auto it = Registry().find(name);
  if (it == Registry().end()) return std::nullopt;
  // Returns a copy, so the loader runs after the lock is released and may itself register or look
  // up models.
  return it->second;
}

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  const configfile::ConfigWrapper printer_config(config.GetPrinter(), config.SharedFileConfig(), config.Tracking(),
                                                 "printer");
  auto name = printer_config.Get("kinematics");
  if (!name) return std::unexpected(name.error());
  auto loader = LookupLoader(*name);
  if (!loader) return common::Fail(errors::NewConfigError("Error loading kinematics '%s'", *name));
  // The loader receives the caller's view, not the `[printer]` view that was used to read the
  // name.
  auto kin = (*loader)(config, toolhead);
  if (kin) return kin;
  const common::Error& err = kin.error();
  // Config and pin errors pass through with their own text; any other kind is logged and replaced
  // by a config error that names the model.
  if (err.Is(errors::kConfigError) || err.Is(pins::kPinError)) return kin;
  logging::Exceptionf("Error loading kinematics '%s'", *name);
  return common::Fail(errors::NewConfigError("Error loading kinematics '%s'", *name));
}

common::Result<ToolHeadPtr> AsToolHead(const configfile::ConfigWrapper&, const configfile::ObjectPtr& toolhead) {
  // The cast yields null for a null object as well as for a wrong type, so both end in the same
  // error.
  auto view = std::dynamic_pointer_cast<ToolHead>(toolhead);
  if (!view) return common::Fail(errors::NewConfigError("Error loading kinematics: toolhead object has wrong type"));
  return view;
}

common::Result<std::optional<std::string>> OptionalString(const configfile::ConfigWrapper& config,
                                                          std::string_view option) {
  // Asking first keeps a missing option from becoming the error that Get reports for it.
  if (!config.GetFileConfig().HasOption(config.GetName(), option)) return std::optional<std::string>{};
  auto v = config.Get(option);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(*v);
}

}  // namespace zelto::kinematics
