// The catalogue of input shaper kinds and the formulas that turn a kind, a shaper
// frequency and a damping ratio (optionally with parameters after the name, as in
// "mzv(n=4, t=0.8)") into a pulse sequence: amplitudes (not normalised) and times in
// seconds from 0. Pure functions over one constant table.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace zelto::extras::shaper_defs {

struct Pulses {
  std::vector<double> A;
  std::vector<double> T;
};

using InitFunc = std::function<common::Result<Pulses>(double freq, double damping_ratio,
                                                      const std::vector<double>& positional,
                                                      const std::map<std::string, double>& named)>;

struct InputShaperCfg {
  std::string Name;
  InitFunc Init;
  double MinFreq;
  double MaxDampingRatio;
};

const std::vector<InputShaperCfg>& InputShapers();
// The kind of a specification (parameters ignored), or null.
const InputShaperCfg* GetShaperCfg(const std::string& shaper_name);

// Makes an error of the caller's kind from a format and its text argument.
using ErrorFn = std::function<common::Error(const std::string& format, const std::string& arg)>;
// The pulses of a specification; nothing (and no error) for an unknown kind. Refusals
// are "Failed to initialize shaper: " + the reason through `error_fn` when given.
common::Result<std::optional<Pulses>> InitShaper(const std::string& shaper_name, double freq, double damping_ratio,
                                                 const ErrorFn& error_fn = nullptr);

Pulses GetZvShaper(double freq, double damping_ratio);
Pulses GetZvdShaper(double freq, double damping_ratio);
common::Result<Pulses> GetMzvShaper(double freq, double damping_ratio, int n, double t, double tau);
Pulses GetEiShaper(double freq, double damping_ratio, std::optional<double> v_tol = std::nullopt);
Pulses Get2HumpEiShaper(double freq, double damping_ratio);
Pulses Get3HumpEiShaper(double freq, double damping_ratio);

}  // namespace zelto::extras::shaper_defs
