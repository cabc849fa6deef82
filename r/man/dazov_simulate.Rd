\name{dazov_simulate}
\alias{dazov_simulate}
\title{Simulate a Model by the Next-Reaction Method}
\description{
Runs one round (returning its event log) or several independent rounds
(returning the mean populations at evenly spaced times) of a model, in the
R process, with the engine of the \samp{dazov_nrm} program: the same seed
gives the program's numbers.
}
\usage{
dazov_simulate(model, initial, max_time, max_events = NULL, rounds = 1,
               intervals = NULL, seed = NULL, threads = NULL, schedule = NULL,
               each_round = FALSE, inducers = FALSE, verbose = FALSE)
}
\arguments{
  \item{model}{a \code{\link{dazov_model}}.}
  \item{initial}{the state at time 0: one compartment per node (names,
    factor or indices from 1, in the order of the model's nodes), a list of
    nodes by compartment such as \code{list(I = c(3, 17))} (the nodes not
    named start in the first compartment), or \code{\link{dazov_counts}}.
    Nodes are given by id, or by label when the model has labels.}
  \item{max_time}{a round stops at the first event whose time would pass
    it; a number, not negative (one round may run to \code{Inf}).}
  \item{max_events}{a round stops after this many events; \code{NULL} or
    \code{Inf}: no limit. With one round it also bounds the event log,
    whose memory is checked before the round starts.}
  \item{rounds}{the number of independent rounds.}
  \item{intervals}{for several rounds, the number of equal intervals of
    \code{[0, max_time]} (default 100).}
  \item{seed}{a whole number up to \eqn{2^{53}}, or a string of digits up
    to \eqn{2^{64} - 1}; \code{NULL} draws one, kept in the result's
    attribute \code{seed} (a string) for a replay.}
  \item{threads}{the threads the rounds run on (default: the hardware
    threads; never more than the rounds, nor than fit in memory). The
    numbers do not depend on it.}
  \item{schedule}{interventions: a list of actions, each a list
    \code{("nodal", time, from, to, rate)}, \code{("edged", time, layer,
    from, to, rate)}, \code{("scale", time, layer, factor)} or
    \code{("move", time, count, from, to)}, by position or by these names;
    layers from 1, compartments by name or index.}
  \item{each_round}{with several rounds, also keep every round's
    populations (attribute \code{rounds}).}
  \item{inducers}{with one round, also record the nodes that could have
    induced each event (column \code{inducers}).}
  \item{verbose}{pass the engine's console lines on to R's console as they
    come; they are in the attribute \code{console} either way.}
}
\value{
With one round, a data frame of class \code{dazov_events}, one row per
event in order: \code{time}, \code{total_rate} (the total rate just before
it), \code{node} (id or label), \code{from}, \code{to} (factors of the
compartments), \code{move} (\code{TRUE} for the rows of nodes moved by a
scheduled action, which are no events), then one column per compartment
with its population after the row; with \code{inducers = TRUE} a list
column \code{inducers}: per event the node's own group (present when a
nodal rate drives the transition) and one group per layer.

With several rounds, a data frame of class \code{dazov_mean} in long form:
\code{time}, \code{compartment}, \code{mean}, the numbers of the program's
result file; with \code{each_round = TRUE} its attribute \code{rounds} is a
data frame of class \code{dazov_rounds}: \code{round}, \code{time},
\code{compartment}, \code{count}.

Attributes of both: \code{compartments}, \code{seed}, \code{initial} (the
compartment of every node at time 0, named by label), \code{initial_population},
\code{stop_reason} (\code{"max_time"}, \code{"max_events"} or
\code{"died_out"}: no node could move any more), \code{stop_time},
\code{round_events}, \code{threads} (several rounds), \code{console},
\code{prep_seconds} and \code{run_seconds}.
}
\section{Errors}{
A refused input raises an error of class \code{dazov_error} naming the
item, with the program's message where the engine refuses it; arrays that
would not fit in memory raise \code{dazov_memory_error} before they are
allocated. Ctrl-C stops the run at its next event and signals the
interrupt. Nothing is printed.
}
\seealso{\code{\link{plot.dazov_mean}}, \code{\link{dazov_run_config}}}
\examples{
ring <- data.frame(from = 1:50, to = c(2:50, 1))
sir <- dazov_model(c("S", "I", "R"), c("I->R" = 1),
                   list(dazov_layer(ring, "I", c("S->I" = 2))))
log <- dazov_simulate(sir, list(I = 1), max_time = Inf, seed = 1)
head(log)
res <- dazov_simulate(sir, dazov_counts(c(I = 2, S = -1)), max_time = 10,
                      rounds = 20, intervals = 10, seed = 1, threads = 1)
head(res)
}
