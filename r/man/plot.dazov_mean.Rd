\name{plot.dazov_mean}
\alias{plot.dazov_mean}
\alias{plot.dazov_rounds}
\alias{plot.dazov_events}
\title{Plot the Results of a Simulation}
\description{
Base-graphics plots of the frames of \code{\link{dazov_simulate}}: every
compartment's curve against time. The mean of several rounds is drawn with
the central band of the rounds around it when they were kept
(\code{each_round = TRUE}); every round's populations as their median with
the band; the event log of one round as step curves.
}
\usage{
\method{plot}{dazov_mean}(x, band = 90, main = "mean of the rounds", \dots)

\method{plot}{dazov_rounds}(x, band = 90, main = NULL, \dots)

\method{plot}{dazov_events}(x, main = "one round", \dots)
}
\arguments{
  \item{x}{a frame of \code{\link{dazov_simulate}}: \code{dazov_mean},
    its attribute \code{rounds} (\code{dazov_rounds}), or \code{dazov_events}.}
  \item{band}{the percentage of the rounds that the shaded band holds at
    every time: 90 spans their 5 \% to 95 \% quantiles.}
  \item{main}{the title.}
  \item{\dots}{further arguments of \code{\link[graphics]{matplot}}, and
    \code{legend_at}, the place of the legend (default \code{"right"}).}
}
\value{\code{NULL}, invisibly.}
\examples{
ring <- data.frame(from = 1:50, to = c(2:50, 1))
sir <- dazov_model(c("S", "I", "R"), c("I->R" = 1),
                   list(dazov_layer(ring, "I", c("S->I" = 2))))
res <- dazov_simulate(sir, dazov_counts(c(I = 2, S = -1)), max_time = 10,
                      rounds = 20, intervals = 20, seed = 1, threads = 1,
                      each_round = TRUE)
plot(res)
}
