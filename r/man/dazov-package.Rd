\name{dazov-package}
\alias{dazov-package}
\alias{dazov}
\docType{package}
\title{Exact Stochastic Compartment Models on Multi-Layer Networks}
\description{
Simulates continuous-time stochastic compartment models on multi-layer
networks by the next-reaction method of the \samp{dazov_nrm} program, whose
engine the package runs in the R process. A node moves from compartment
\eqn{a} to \eqn{b} at rate
\deqn{nodal[a, b] + \sum_k rates_k[a, b] \, w_k(node),}{nodal[a, b] + sum_k rates_k[a, b] * w_k(node),}
where \eqn{w_k(node)} is the summed weight of its edges on layer \eqn{k}
from nodes in that layer's inducer compartment.

Build the model with \code{\link{dazov_model}} and \code{\link{dazov_layer}},
run it with \code{\link{dazov_simulate}}, or run a configuration file of the
program with \code{\link{dazov_run_config}}. Results are data frames in long
form with \code{plot()} methods (\code{\link{plot.dazov_mean}}). For the
same seed the numbers are those of the program.

Refused inputs raise errors of class \code{dazov_error} (and
\code{dazov_memory_error} when the arrays of a call would not fit in
memory), with the program's message; Ctrl-C stops a run at its next event.
The engine prints nothing unless \code{verbose = TRUE}; its lines are kept
in the result's attribute \code{console}.

The guide is \file{docs/r.md} of the source tree.
}
\keyword{package}
