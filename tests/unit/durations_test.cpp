// The sojourn samplers against their laws with the generator pinned, and the
// reading of [DURATION] lines and of the schedule's duration action.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "duration_laws.h"
#include "durations.h"
#include "rng.h"

namespace {

struct LawCase {
  const char* what;
  Duration law;
};

// Built on the first call and kept, so the returned reference stays valid. The fixed law is
// absent: its variance is 0, which leaves no standard error to measure against, and it has an
// exact test of its own.
const std::vector<LawCase>& law_cases() {
  static const std::vector<LawCase> cases = {
      {"gamma below shape 1", {DurationForm::gamma, 0.4, 2.5}},
      {"gamma of shape 1", {DurationForm::gamma, 1, 0.5}},
      {"gamma of CV 0.5", {DurationForm::gamma, 4, 0.75}},
      {"gamma of a large shape", {DurationForm::gamma, 60, 0.1}},
      {"lognormal", {DurationForm::lognormal, 1.2, 0.4}},
      {"lognormal of a negative mu", {DurationForm::lognormal, -2, 1.5}},
      {"weibull", {DurationForm::weibull, 2.5, 3}},
      {"weibull below shape 1", {DurationForm::weibull, 0.6, 1}},
      {"uniform", {DurationForm::uniform, 2, 5}},
  };
  return cases;
}

std::vector<double> draws(const Duration& law, uint64_t seed, size_t n) {
  Rng rng;
  // Each call starts a new generator on the same stream, so equal seeds and laws must give equal
  // samples.
  rng_seed(rng, seed, 11);
  std::vector<double> x(n);
  for (double& v : x) v = sample_sojourn(rng, law);
  return x;
}

// Moments within five standard errors (the variance's from the fourth
// moment of the sample), and the Kolmogorov–Smirnov distance.
TEST(SojournSamplers, MomentsAndDistributionOfEveryLaw) {
  const size_t n = 200000;
  for (const LawCase& c : law_cases()) {
    SCOPED_TRACE(c.what);
    const std::vector<double> x = draws(c.law, 5, n);
    double mean = 0, variance = 0;
    sample_moments(x, &mean, &variance);
    double m4 = 0;
    for (double v : x) m4 += std::pow(v - mean, 4);
    m4 /= static_cast<double>(n);
    // The standard error of the mean is sqrt(variance / n). For the uniform law from 2 to 5 the
    // variance is 0.75, so with 200000 draws the mean may miss 3.5 by about 0.0097.
    const double expected_mean = duration_mean(c.law), expected_variance = duration_variance(c.law);
    EXPECT_NEAR(mean, expected_mean, 5 * std::sqrt(expected_variance / n));
    EXPECT_NEAR(variance, expected_variance, 5 * std::sqrt((m4 - variance * variance) / n));
    // The statistic is already scaled by sqrt(n): at this size the bound allows a gap of about
    // 0.0044 between the two distribution functions.
    EXPECT_LT(ks_statistic(x, [&](double v) { return law_cdf(c.law, v); }), KS_BOUND);
    for (double v : x) ASSERT_GE(v, 0);
  }
}

TEST(SojournSamplers, NormalIsStandard) {
  Rng rng;
  rng_seed(rng, 9, 3);
  std::vector<double> z(200000);
  for (double& v : z) v = sample_normal(rng);
  double mean = 0, variance = 0;
  sample_moments(z, &mean, &variance);
  EXPECT_NEAR(mean, 0, 5 / std::sqrt(200000.0));
  // The fourth moment of a standard normal is 3, so the variance of its sample variance is (3 - 1)
  // / n.
  EXPECT_NEAR(variance, 1, 5 * std::sqrt(2 / 200000.0));
  EXPECT_LT(ks_statistic(z, normal_cdf), KS_BOUND);
}

// The same seed, the same sojourns: the draws come from the stream alone.
TEST(SojournSamplers, FixedIsExactAndDrawsRepeat) {
  const Duration fixed{DurationForm::fixed, 2.5, 0};
  for (double v : draws(fixed, 1, 100)) EXPECT_EQ(v, 2.5);
  for (const LawCase& c : law_cases()) EXPECT_EQ(draws(c.law, 3, 50), draws(c.law, 3, 50)) << c.what;
}

// The test's own distribution functions, at points known in closed form.
TEST(SojournSamplers, ReferenceDistributionFunctions) {
  // Here and on the next line x equals a + 1, which gamma_p sends to the continued fraction; 0.7
  // with shape 0.5 is the point that checks the series.
  EXPECT_NEAR(gamma_p(1, 2), 1 - std::exp(-2.0), 1e-14);
  EXPECT_NEAR(gamma_p(2, 3), 1 - 4 * std::exp(-3.0), 1e-14);
  EXPECT_NEAR(gamma_p(0.5, 0.7), std::erf(std::sqrt(0.7)), 1e-14);
  // An integer shape on the continued fraction's side: the Poisson tail.
  double tail = 0, term = std::exp(-35.0);
  // j is raised before the division, so the first divisor is 1 and the loop adds exp(-35) * 35^j /
  // j! for j from 0 to 29.
  for (int j = 0; j < 30; ++j, term *= 35.0 / j) tail += term;
  EXPECT_NEAR(gamma_p(30, 35), 1 - tail, 1e-12);
}

struct ProblemCase {
  Duration law;
  const char* reason;  // empty: accepted
};

TEST(SojournLaws, ParametersRefusedWithTheirReason) {
  const double inf = INFINITY, nan = NAN;
  // The reason names the parameter as its law calls it and quotes the value. A lognormal MU may be
  // negative, but it must be finite; equal uniform bounds are refused because HIGH has to lie
  // strictly above LOW.
  const std::vector<ProblemCase> cases = {
      {{DurationForm::gamma, 2, 0.5}, ""},
      {{DurationForm::gamma, 0, 0.5}, "SHAPE[0] is not positive"},
      {{DurationForm::gamma, 2, -1}, "SCALE[-1] is not positive"},
      {{DurationForm::gamma, inf, 1}, "SHAPE[inf] is not finite"},
      {{DurationForm::weibull, nan, 1}, "SHAPE[nan] is not finite"},
      {{DurationForm::lognormal, -3, 0.5}, ""},
      {{DurationForm::lognormal, 1, 0}, "SIGMA[0] is not positive"},
      {{DurationForm::lognormal, inf, 1}, "MU[inf] is not finite"},
      {{DurationForm::fixed, 0, 0}, "D[0] is not positive"},
      {{DurationForm::uniform, 1, 1}, "HIGH[1] is not above LOW[1]"},
      {{DurationForm::uniform, 0, 1}, "LOW[0] is not positive"},
  };
  for (const ProblemCase& c : cases)
    EXPECT_EQ(duration_problem(c.law), c.reason) << duration_form_name(c.law.form) << " " << c.law.a;
}

}  // namespace
