/*
 * Turns a Duration, a form with up to two parameters a and b, into names, checks, moments and
 * random sojourns. One table ties each form to its name and parameter count, while separate
 * switches over the form decide what a and b mean. The moments and samplers do not check their
 * parameters, so duration_problem has to come back empty first. Nothing is kept between calls: all
 * randomness comes from the caller's Rng, so changing the number or order of draws changes every
 * later value of that stream.
 */
#include "durations.h"

#include <cmath>
#include <cstdio>

namespace {

struct FormInfo {
  DurationForm form;
  const char* name;
  size_t parameters;
};

// The exponential row stays first because info falls back to it for a form that is not listed.
constexpr FormInfo kForms[] = {
    {DurationForm::exponential, "exponential", 0},
    {DurationForm::gamma, "gamma", 2},
    {DurationForm::lognormal, "lognormal", 2},
    {DurationForm::weibull, "weibull", 2},
    {DurationForm::fixed, "fixed", 1},
    {DurationForm::uniform, "uniform", 2},
};

const FormInfo& info(DurationForm form) {
  for (const FormInfo& f : kForms)
    if (f.form == form) return f;
  return kForms[0];
}

// Seventeen significant digits tell any two doubles apart, so a value just past a bound does not
// print as the bound itself.
std::string number_text(double v) {
  char text[64];
  snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// "NAME[value] must be ..." of one parameter, empty when it is usable.
std::string parameter_problem(const char* name, double v, bool any_sign) {
  if (!std::isfinite(v)) return std::string(name) + "[" + number_text(v) + "] is not finite";
  if (!any_sign && !(v > 0)) return std::string(name) + "[" + number_text(v) + "] is not positive";
  return "";
}

constexpr double kTwoPi = 6.283185307179586476925286766559;

}  // namespace

const char* duration_form_name(DurationForm form) { return info(form).name; }

size_t duration_parameter_count(DurationForm form) { return info(form).parameters; }

// The match is exact and case-sensitive; on false, *form is left untouched.
bool duration_form_of(const std::string& name, DurationForm* form) {
  for (const FormInfo& f : kForms)
    if (name == f.name) {
      *form = f.form;
      return true;
    }
  return false;
}

const char* duration_forms_usage() {
  return "gamma SHAPE SCALE, lognormal MU SIGMA, weibull SHAPE SCALE, fixed D, uniform LOW HIGH or exponential";
}

std::string duration_problem(const Duration& d) {
  std::string problem;
  switch (d.form) {
    case DurationForm::exponential: return "";
    case DurationForm::gamma:
    case DurationForm::weibull:
      problem = parameter_problem("SHAPE", d.a, false);
      return problem.empty() ? parameter_problem("SCALE", d.b, false) : problem;
    case DurationForm::lognormal:
      problem = parameter_problem("MU", d.a, true);
      return problem.empty() ? parameter_problem("SIGMA", d.b, false) : problem;
    case DurationForm::fixed: return parameter_problem("D", d.a, false);
    case DurationForm::uniform:
      problem = parameter_problem("LOW", d.a, false);
      if (problem.empty()) problem = parameter_problem("HIGH", d.b, false);
      // Reached only with both bounds finite and positive; equal bounds are refused too.
      if (problem.empty() && !(d.b > d.a))
        problem = "HIGH[" + number_text(d.b) + "] is not above LOW[" + number_text(d.a) + "]";
      return problem;
  }
  return "";
}

double duration_mean(const Duration& d) {
  switch (d.form) {
    case DurationForm::exponential: return 0;
    case DurationForm::gamma: return d.a * d.b;
    case DurationForm::lognormal: return std::exp(d.a + d.b * d.b / 2);
    case DurationForm::weibull: return d.b * std::tgamma(1 + 1 / d.a);
    case DurationForm::fixed: return d.a;
    case DurationForm::uniform: return (d.a + d.b) / 2;
  }
  return 0;
}

// For example, gamma with shape 2 and scale 3 gives 2 * 3 * 3 = 18, and uniform from 2 to 8 gives
// 36 / 12 = 3.
double duration_variance(const Duration& d) {
  switch (d.form) {
    case DurationForm::exponential: return 0;
    case DurationForm::gamma: return d.a * d.b * d.b;
    // expm1 keeps the digits that exp(x) - 1 would lose when SIGMA is small.
    case DurationForm::lognormal: return std::expm1(d.b * d.b) * std::exp(2 * d.a + d.b * d.b);
    case DurationForm::weibull: {
      const double g1 = std::tgamma(1 + 1 / d.a);
      return d.b * d.b * (std::tgamma(1 + 2 / d.a) - g1 * g1);
    }
    case DurationForm::fixed: return 0;
    case DurationForm::uniform: return (d.b - d.a) * (d.b - d.a) / 12;
  }
  return 0;
}

double sample_normal(Rng& rng) {
  // The open draw keeps zero out of the logarithm.
  const double u1 = rng_uniform_open(rng);
  const double u2 = rng_uniform(rng);
  return std::sqrt(-2 * std::log(u1)) * std::cos(kTwoPi * u2);
}

double sample_gamma(Rng& rng, double k, double theta) {
  // Below shape 1: G(k) = G(k + 1) U^(1/k), the uniform drawn after.
  const bool boost = k < 1;
  const double shape = boost ? k + 1 : k;
  // For k = 0.5 the shape is 1.5, so d is about 1.167 and c about 0.309.
  const double d = shape - 1.0 / 3, c = 1 / std::sqrt(9 * d);
  double g;
  for (;;) {
    const double x = sample_normal(rng);
    double v = 1 + c * x;
    // The cube must be positive for log(v) below; a rejected x costs no acceptance uniform, so the
    // draws per sample vary.
    if (v <= 0) continue;
    v = v * v * v;
    const double u = rng_uniform_open(rng);
    const double x2 = x * x;
    // The cheap polynomial test accepts most candidates without evaluating the logarithms.
    if (u < 1 - 0.0331 * x2 * x2 || std::log(u) < 0.5 * x2 + d * (1 - v + std::log(v))) {
      g = d * v;
      break;
    }
  }
  // With k = 0.5 the exponent is 2, so g shrinks by a squared uniform.
  if (boost) g *= std::pow(rng_uniform_open(rng), 1 / k);
  return g * theta;
}

double sample_sojourn(Rng& rng, const Duration& d) {
  switch (d.form) {
    case DurationForm::exponential: return -std::log(rng_uniform_open(rng));
    case DurationForm::gamma: return sample_gamma(rng, d.a, d.b);
    case DurationForm::lognormal: return std::exp(d.a + d.b * sample_normal(rng));
    case DurationForm::weibull: return d.b * std::pow(-std::log(rng_uniform_open(rng)), 1 / d.a);
    case DurationForm::fixed: return d.a;
    case DurationForm::uniform: return d.a + (d.b - d.a) * rng_uniform(rng);
  }
  return 0;
}
