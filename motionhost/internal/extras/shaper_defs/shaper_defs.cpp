/*
 * Turns a shaper specification such as "zv" or "mzv(n=4)", with a frequency and a damping ratio,
 * into pulses: amplitudes A and, index for index, times T in seconds from a first pulse at 0.
 * InitShaper splits the kind from its arguments, parses these, finds the kind in the InputShapers
 * table and calls its Init, which checks the arguments and hands over to one of the Get...Shaper
 * functions. An unknown kind is an empty result, not an error, while bad arguments are errors.
 * Amplitudes are relative and need not add up to 1. The only lasting state is constant tables
 * built on first use.
 */
#include "motionhost/internal/extras/shaper_defs/shaper_defs.h"

#include <cmath>
#include <numbers>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/format.h"

namespace zelto::extras::shaper_defs {

namespace {

inline constexpr common::ErrorKind kShaperError{"ShaperError"};

common::Error ShaperError(const std::string& message) { return common::Error(kShaperError, message); }

// Needs a nonzero frequency and a damping ratio below 1, or the division breaks down. 50 Hz with a
// ratio of 0.1 gives 1 / (50 · 0.995), about 0.0201 s.
double DampedPeriod(double freq, double damping_ratio) {
  return 1. / (freq * std::sqrt(1. - damping_ratio * damping_ratio));
}

double K(double damping_ratio) {
  return std::exp(-damping_ratio * std::numbers::pi / std::sqrt(1. - damping_ratio * damping_ratio));
}

// Pulse times and amplitudes as cubic polynomials of the damping ratio; the times are
// in undamped periods.
struct Coeffs {
  // Index i holds the factor of the damping ratio to the power i, constant term first.
  double t[4];
  double a[4];
};

Pulses FromExpansionCoeffs(double freq, double damping_ratio, const std::vector<Coeffs>& rows) {
  // Horner's scheme from the cubic term down. The second time of the 2hump_ei table at a ratio of
  // 0.1 is 0.4989 + 0.01627 - 0.00543 + 0.00616, about 0.5159 periods, or 0.0103 s at 50 Hz.
  auto horner = [damping_ratio](const double c[4]) {
    double v = c[3];
    for (int i = 2; i >= 0; --i) v = v * damping_ratio + c[i];
    return v;
  };
  Pulses p;
  for (const auto& r : rows) {
    p.A.push_back(horner(r.a));
    p.T.push_back(horner(r.t) / freq);
  }
  return p;
}

// The least-squares solution of m · x = b through (MᵀM)⁻¹Mᵀ; nothing when MᵀM is
// singular (a pivot below 1e-10 in magnitude).
std::optional<std::vector<double>> LeastSquares(const std::vector<std::vector<double>>& m,
                                                const std::vector<double>& b) {
  const std::size_t rows = m.size(), n = rows ? m[0].size() : 0;
  if (n == 0) return std::nullopt;
  // Normal equations [MᵀM | Mᵀb], solved by Gaussian elimination with partial pivoting.
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < rows; ++k) a[i][j] += m[k][i] * m[k][j];
    }
    for (std::size_t k = 0; k < rows; ++k) a[i][n] += m[k][i] * b[k];
  }
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t piv = col;
    // The largest entry left in the column becomes the pivot, which limits rounding errors and
    // avoids dividing by a zero that another row could replace.
    for (std::size_t r = col + 1; r < n; ++r) {
      if (std::abs(a[r][col]) > std::abs(a[piv][col])) piv = r;
    }
    if (std::abs(a[piv][col]) < 1e-10) return std::nullopt;
    std::swap(a[piv], a[col]);
    // The column is cleared above the pivot as well as below, so the matrix ends up diagonal and
    // each unknown is one division, with no back substitution.
    for (std::size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      for (std::size_t c = col; c <= n; ++c) a[r][c] -= f * a[col][c];
    }
  }
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = a[i][n] / a[i][i];
  return x;
}

// Adapts the kinds that take no parameters to the common Init signature; "zv(1)" is therefore an
// error rather than silently a plain zv.
common::Result<Pulses> InitSimple(Pulses (*fn)(double, double), double freq, double damping_ratio,
                                  const std::vector<double>& positional, const std::map<std::string, double>& named) {
  if (!positional.empty() || !named.empty()) return common::Fail(ShaperError("unexpected shaper parameters"));
  return fn(freq, damping_ratio);
}

// Positional values are read in the order n, t, tau. A t or tau of 0 counts as not given, and n
// loses its fraction, so 3.9 becomes 3. Ranges are left to GetMzvShaper.
common::Result<Pulses> InitMzv(double freq, double damping_ratio, const std::vector<double>& positional,
                               const std::map<std::string, double>& named) {
  if (positional.size() > 3) return common::Fail(ShaperError("too many shaper parameters"));
  int n = 3;
  double t = 0., tau = 0.;
  if (positional.size() > 0) n = static_cast<int>(std::trunc(positional[0]));
  if (positional.size() > 1) t = positional[1];
  if (positional.size() > 2) tau = positional[2];
  for (const auto& [key, v] : named) {
    if (key == "n") {
      n = static_cast<int>(std::trunc(v));
    } else if (key == "t") {
      t = v;
    } else if (key == "tau") {
      tau = v;
    } else {
      return common::Fail(ShaperError(common::Sprintf("unexpected shaper parameter '%s'", key)));
    }
  }
  return GetMzvShaper(freq, damping_ratio, n, t, tau);
}

common::Result<Pulses> InitEi(double freq, double damping_ratio, const std::vector<double>& positional,
                              const std::map<std::string, double>& named) {
  if (positional.size() > 1) return common::Fail(ShaperError("too many shaper parameters"));
  // Stays unset when no tolerance is given, so that the default lives in GetEiShaper alone.
  std::optional<double> v_tol;
  if (!positional.empty()) v_tol = positional[0];
  for (const auto& [key, v] : named) {
    if (key != "v_tol") return common::Fail(ShaperError(common::Sprintf("unexpected shaper parameter '%s'", key)));
    v_tol = v;
  }
  return GetEiShaper(freq, damping_ratio, v_tol);
}

// isalnum needs a non-negative value, hence the cast.
bool IsWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsValueChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// A whole specification "name(args)": a word, optional blanks, and the arguments in
// parentheses (anything but a line feed, possibly empty).
bool MatchShaperCall(const std::string& s, std::string* name, std::string* args) {
  std::size_t i = 0;
  while (i < s.size() && IsWord(s[i])) ++i;
  if (i == 0) return false;
  std::size_t j = i;
  while (j < s.size() && IsSpace(s[j])) ++j;
  // The closing parenthesis must be the last character of the string, and the length check keeps
  // the subtraction in the next line from wrapping below zero.
  if (j >= s.size() || s[j] != '(' || s.back() != ')' || s.size() < j + 2) return false;
  // In "ei (0.05)" the parenthesis is at j = 3 and the size is 9, so 4 characters are taken from
  // index 4: "0.05".
  const std::string inner = s.substr(j + 1, s.size() - j - 2);
  if (inner.find('\n') != std::string::npos) return false;
  *name = s.substr(0, i);
  *args = inner;
  return true;
}

struct ShaperArg {
  std::optional<std::string> key;
  std::string value;
};

// Every non-overlapping argument, left to right: an optional key ("word =", blanks
// allowed around "="), then a value of digits and points. Text between is skipped.
std::vector<ShaperArg> MatchShaperArgs(const std::string& s) {
  std::vector<ShaperArg> out;
  std::size_t pos = 0;
  // Skips blanks, returns where the value starts and puts the position after it in `end`; nothing
  // is returned when no digit or point follows.
  auto value_at = [&](std::size_t i, std::size_t* end) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t k = i;
    while (k < s.size() && IsValueChar(s[k])) ++k;
    *end = k;
    return k > i ? std::optional<std::size_t>(i) : std::nullopt;
  };
  // Each match holds at least one value character, so pos moves forward on every round and the
  // loop ends. "n=4, t=0.8" gives n with "4", then t with "0.8".
  while (pos < s.size()) {
    bool found = false;
    for (std::size_t i = pos; i < s.size() && !found; ++i) {
      std::size_t end = 0;
      // With a key.
      std::size_t k = i;
      while (k < s.size() && IsWord(s[k])) ++k;
      // The key is tried before a bare value because digits are word characters too: "2x=3" must
      // be one argument with key "2x", not a bare 2 followed by x=3.
      if (k > i) {
        std::size_t e = k;
        while (e < s.size() && IsSpace(s[e])) ++e;
        if (e < s.size() && s[e] == '=') {
          ++e;
          while (e < s.size() && IsSpace(s[e])) ++e;
          if (auto v = value_at(e, &end)) {
            out.push_back({s.substr(i, k - i), s.substr(*v, end - *v)});
            pos = end;
            found = true;
            break;
          }
        }
      }
      if (auto v = value_at(i, &end)) {
        out.push_back({std::nullopt, s.substr(*v, end - *v)});
        pos = end;
        found = true;
      }
    }
    // No start position matched, so the rest of the text holds no further argument.
    if (!found) break;
  }
  return out;
}

common::Result<double> ParseShaperValue(const std::string& text) {
  if (text.find('.') != std::string::npos) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text has to be consumed: "1.2.3" stops at the second point and "." holds no
    // number, so both are errors.
    if (end == text.c_str() || *end != '\0') {
      return common::Fail(ShaperError(common::Sprintf("invalid shaper parameter '%s'", text)));
    }
    return v;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end == text.c_str() || *end != '\0') {
    return common::Fail(ShaperError(common::Sprintf("invalid shaper parameter '%s'", text)));
  }
  return static_cast<double>(v);
}

}  // namespace

Pulses GetZvShaper(double freq, double damping_ratio) {
  return {{1., K(damping_ratio)}, {0., 0.5 * DampedPeriod(freq, damping_ratio)}};
}

// The zv shaper applied twice: (1 + k)² gives the amplitudes 1, 2k and k², half a damped period
// apart.
Pulses GetZvdShaper(double freq, double damping_ratio) {
  const double k = K(damping_ratio), td = DampedPeriod(freq, damping_ratio);
  return {{1., 2. * k, k * k}, {0., 0.5 * td, td}};
}

common::Result<Pulses> GetMzvShaper(double freq, double damping_ratio, int n, double t, double tau) {
  if (tau != 0.) {
    // The inverse of the formula for s below, so a given tau comes back as s and overrides t. With
    // n = 3 and tau = 1, t is 2/3 and s is 1 again.
    t = tau * (n - 1) / (2. * tau + n - 2);
  } else if (t == 0.) {
    t = 0.75;
  }
  if (n < 3) return common::Fail(ShaperError(common::Sprintf("Too small n=%d, must be at least 3", n)));
  // Keeps n - 2t - 1, the divisor in s, above zero with a small margin. For n = 3, t must stay
  // below 1.
  if (2. * t + 1. + 1e-7 >= n) {
    return common::Fail(ShaperError(
        common::Sprintf("Too large t=%.6f for n=%d, must be less than %.6f", t, n, 0.5 * (n - 1))));
  }
  // Pulse times in damped periods, evenly spread from 0 to t: 0, 0.375 and 0.75 for the defaults n
  // = 3 and t = 0.75.
  std::vector<double> tau_j(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) tau_j[static_cast<std::size_t>(j)] = j * t / (n - 1);
  const double s = (n - 2) * t / (n - 2. * t - 1.);
  std::vector<std::vector<double>> m;
  std::vector<double> b;
  // The first equation makes the undamped amplitudes add up to 1; without it all zeros would solve
  // the system.
  m.emplace_back(static_cast<std::size_t>(n), 1.);
  b.push_back(1.);
  // Each round asks for no residual vibration at one frequency, by zero cosine and sine sums, from
  // the target itself up to 1 + (n - 2) / s times it. That makes 2n - 1 equations for n amplitudes
  // (5 for 3), which is why least squares is used.
  for (int i = 0; i <= n - 2; ++i) {
    const double w = 2. * std::numbers::pi * (1. + i / s);
    std::vector<double> c, sn;
    for (double tj : tau_j) {
      c.push_back(std::cos(w * tj));
      sn.push_back(std::sin(w * tj));
    }
    m.push_back(c);
    b.push_back(0.);
    m.push_back(sn);
    b.push_back(0.);
  }
  auto a = LeastSquares(m, b);
  if (!a || a->empty()) {
    return common::Fail(ShaperError(common::Sprintf("Ill-formed shaper with n=%d, t=%.6f", n, t)));
  }
  for (double v : *a) {
    // The small allowance lets through zeros that rounding has pushed slightly negative.
    if (v < -1e-5) {
      return common::Fail(ShaperError(common::Sprintf("Negative-valued shaper with n=%d, t=%.6f", n, t)));
    }
  }
  const double df = std::sqrt(1. - damping_ratio * damping_ratio);
  // The equations ignore damping, so pulse j is scaled by kp to the power j afterwards, kp being
  // the decay over the gap between two pulses. The defaults at a ratio of 0.1 give about 0.789.
  const double kp = std::exp(-2. * std::numbers::pi * damping_ratio * t / (df * (n - 1)));
  const double td = DampedPeriod(freq, damping_ratio);
  Pulses p;
  double scale = 1.;
  for (int j = 0; j < n; ++j) {
    p.A.push_back((*a)[static_cast<std::size_t>(j)] * scale);
    p.T.push_back(tau_j[static_cast<std::size_t>(j)] * td);
    scale *= kp;
  }
  return p;
}

Pulses GetEiShaper(double freq, double damping_ratio, std::optional<double> v_tol) {
  const double v = v_tol.value_or(0.05), z = damping_ratio;
  const double a1 = 0.24968 + 0.24961 * v + z * (0.80008 + 1.23328 * v) + z * z * (0.49599 + 3.17316 * v);
  const double a3 = 0.25149 + 0.21474 * v + z * (-0.83249 + 1.41498 * v) + z * z * (0.85181 - 4.90094 * v);
  // Taking the middle pulse as the remainder keeps the sum at 1. Without damping and with a
  // tolerance of 0.05 the amplitudes are about 0.262, 0.476 and 0.262.
  const double a2 = 1. - a1 - a3;
  const double td = DampedPeriod(freq, damping_ratio);
  const double t2 = td * (0.4999 + z * v * (0.46159 + 8.57843 * v) + z * z * v * (4.26169 - 108.644 * v) +
                          z * z * z * v * (1.75601 + 336.989 * v));
  return {{a1, a2, a3}, {0., t2, td}};
}

// Four pulses about half a period apart, the last near 1.5 periods. The amplitudes come from
// fitted polynomials, so they add up to 1 only approximately.
Pulses Get2HumpEiShaper(double freq, double damping_ratio) {
  static const std::vector<Coeffs> kRows = {
      {{0., 0., 0., 0.}, {0.16054, 0.76699, 2.2656, -1.2275}},
      {{0.4989, 0.1627, -0.54262, 6.1618}, {0.33911, 0.45081, -2.5808, 1.7365}},
      {{0.99748, 0.18382, -1.5827, 8.1712}, {0.34089, -0.61533, -0.68765, 0.42261}},
      {{1.4992, -0.09297, -0.28338, 1.8571}, {0.15997, -0.60246, 1.0028, -0.93145}},
  };
  return FromExpansionCoeffs(freq, damping_ratio, kRows);
}

// Five pulses here, reaching to about 2 periods, which makes this shaper longer than the 2hump_ei
// one.
Pulses Get3HumpEiShaper(double freq, double damping_ratio) {
  static const std::vector<Coeffs> kRows = {
      {{0., 0., 0., 0.}, {0.11275, 0.76632, 3.2916, -1.4438}},
      {{0.49974, 0.23834, 0.44559, 12.472}, {0.23698, 0.61164, -2.5785, 4.8522}},
      {{0.99849, 0.29808, -2.3646, 23.399}, {0.30008, -0.19062, -2.1456, 0.13744}},
      {{1.4987, 0.10306, -2.0139, 17.032}, {0.23775, -0.73297, 0.46885, -2.0865}},
      {{1.9996, -0.28231, 0.61536, 5.4045}, {0.11244, -0.45439, 0.96382, -1.46}},
  };
  return FromExpansionCoeffs(freq, damping_ratio, kRows);
}

const std::vector<InputShaperCfg>& InputShapers() {
  using namespace std::placeholders;
  // Built once and never changed afterwards, so the pointers GetShaperCfg returns into it stay
  // valid.
  static const std::vector<InputShaperCfg> kShapers = {
      {"zv", std::bind(InitSimple, GetZvShaper, _1, _2, _3, _4), 21., 0.99},
      {"mzv", InitMzv, 23., 0.99},
      {"zvd", std::bind(InitSimple, GetZvdShaper, _1, _2, _3, _4), 29., 0.99},
      {"ei", InitEi, 29., 0.4},
      {"2hump_ei", std::bind(InitSimple, Get2HumpEiShaper, _1, _2, _3, _4), 39., 0.3},
      {"3hump_ei", std::bind(InitSimple, Get3HumpEiShaper, _1, _2, _3, _4), 48., 0.2},
  };
  return kShapers;
}

namespace {
// A specification that is not a complete call comes back unchanged and leaves `args` alone.
// "ei(0.1" thus stays whole and matches no kind.
std::string KindName(const std::string& spec, std::string* args) {
  std::string name, inner;
  if (MatchShaperCall(spec, &name, &inner)) {
    if (args != nullptr) *args = inner;
    return name;
  }
  return spec;
}
}  // namespace

// Arguments are ignored, so "ei(0.05)" finds the entry for ei; names must match exactly, case
// included.
const InputShaperCfg* GetShaperCfg(const std::string& shaper_name) {
  const std::string name = KindName(shaper_name, nullptr);
  for (const auto& cfg : InputShapers()) {
    if (cfg.Name == name) return &cfg;
  }
  return nullptr;
}

common::Result<std::optional<Pulses>> InitShaper(const std::string& shaper_name, double freq, double damping_ratio,
                                                 const ErrorFn& error_fn) {
  // With an error_fn the message is wrapped and the caller decides the kind of error; without one
  // the ShaperError passes through as it is.
  auto fail = [&](const common::Error& err) -> common::Result<std::optional<Pulses>> {
    if (!error_fn) return common::Fail(err);
    return common::Fail(error_fn("Failed to initialize shaper: %s", err.Message()));
  };
  std::string args;
  const std::string name = KindName(shaper_name, &args);
  std::vector<double> positional;
  std::map<std::string, double> named;
  // Arguments are parsed before the kind is looked up, so a malformed number is an error even for
  // an unknown kind.
  for (const auto& arg : MatchShaperArgs(args)) {
    auto v = ParseShaperValue(arg.value);
    if (!v) return fail(v.error());
    if (arg.key) {
      // A key given twice keeps its last value.
      named[*arg.key] = *v;
    } else {
      positional.push_back(*v);
    }
  }
  // The Init functions let named values overwrite positional ones, so a mix has to be refused
  // here.
  if (!positional.empty() && !named.empty()) {
    return fail(ShaperError("Mixing named and non-named shaper parameters is not supported"));
  }
  const InputShaperCfg* cfg = GetShaperCfg(name);
  if (cfg == nullptr) return std::optional<Pulses>();
  auto p = cfg->Init(freq, damping_ratio, positional, named);
  if (!p) return fail(p.error());
  return std::optional<Pulses>(std::move(*p));
}

}  // namespace zelto::extras::shaper_defs
