// The distribution functions of the sojourn laws and the Kolmogorov–Smirnov
// distance, for the tests of the samplers and of the engine's sojourns.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "model.h"

// The regularized lower incomplete gamma P(a, x): its series below a + 1,
// the continued fraction of Q = 1 - P above.
inline double gamma_p(double a, double x) {
  if (x <= 0) return 0;
  const double log_front = a * std::log(x) - x - std::lgamma(a);
  if (x < a + 1) {
    double term = 1 / a, sum = term;
    for (int n = 1; n < 10000 && std::fabs(term) > 1e-17 * std::fabs(sum); ++n) {
      term *= x / (a + n);
      sum += term;
    }
    return sum * std::exp(log_front);
  }
  // Lentz's method for the fraction of Q.
  const double tiny = 1e-300;
  double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
  for (int i = 1; i < 10000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1) < 1e-16) break;
  }
  return 1 - std::exp(log_front) * h;
}

inline double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// The distribution function of a law at x.
inline double law_cdf(const Duration& d, double x) {
  switch (d.form) {
    case DurationForm::exponential: return x <= 0 ? 0 : -std::expm1(-x);
    case DurationForm::gamma: return gamma_p(d.a, x / d.b);
    case DurationForm::lognormal: return x <= 0 ? 0 : normal_cdf((std::log(x) - d.a) / d.b);
    case DurationForm::weibull: return x <= 0 ? 0 : -std::expm1(-std::pow(x / d.b, d.a));
    case DurationForm::fixed: return x < d.a ? 0 : 1;
    case DurationForm::uniform: return std::clamp((x - d.a) / (d.b - d.a), 0.0, 1.0);
  }
  return 0;
}

// sqrt(n) times the largest distance between the empirical distribution of
// `x` and `cdf`: below 1.95 with probability 0.999 for a sample of the law.
template <class Cdf>
double ks_statistic(std::vector<double> x, Cdf cdf) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double d = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double f = cdf(x[i]);
    d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
  }
  return d * std::sqrt(n);
}
constexpr double KS_BOUND = 1.95;

// The mean and the variance of a sample.
inline void sample_moments(const std::vector<double>& x, double* mean, double* variance) {
  double m = 0;
  for (double v : x) m += v;
  m /= static_cast<double>(x.size());
  double s = 0;
  for (double v : x) s += (v - m) * (v - m);
  *mean = m;
  *variance = s / static_cast<double>(x.size() - 1);
}
