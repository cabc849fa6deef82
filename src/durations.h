// The sojourn laws of [DURATION]: their names and parameters, the check of a
// law's parameters, its moments, and the samplers that draw a sojourn from a
// round's own stream.
//
// The samplers are written here, as the generator's transforms are
// (rng.h), so that a seed gives the same sojourns with any compiler and
// standard library: Marsaglia and Tsang's squeeze for the gamma (with the
// boost U^(1/k) below shape 1), Box and Muller's transform for the normal
// behind the lognormal, and inversion for the Weibull and the uniform.
#pragma once

#include <cstddef>
#include <string>

#include "model.h"
#include "rng.h"

// The name of the law in the configuration, and its parameter count.
const char* duration_form_name(DurationForm form);
size_t duration_parameter_count(DurationForm form);
// The form of `name`; false for an unknown name.
bool duration_form_of(const std::string& name, DurationForm* form);
// The forms and their parameters, for a message: "gamma SHAPE SCALE, ...".
const char* duration_forms_usage();

// What is wrong with the parameters of `d`, empty when nothing is: every one
// finite, and positive but for the lognormal's MU; a uniform's HIGH above
// its LOW.
std::string duration_problem(const Duration& d);

// The mean and the variance of the law (exponential: not defined here, 0).
double duration_mean(const Duration& d);
double duration_variance(const Duration& d);

// A standard normal: one Box–Muller transform of two uniforms per value.
double sample_normal(Rng& rng);
// A gamma of shape k and scale theta, both positive.
double sample_gamma(Rng& rng, double k, double theta);
// A sojourn of the law of `d` (not exponential); never negative.
double sample_sojourn(Rng& rng, const Duration& d);
