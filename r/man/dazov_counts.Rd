\name{dazov_counts}
\alias{dazov_counts}
\alias{print.dazov_counts}
\title{An Initial State by Counts}
\description{
The number of nodes in each compartment at time 0, placed at random from
the run's seed, as the program places the counts of a one-line status file.
}
\usage{
dazov_counts(counts)

\method{print}{dazov_counts}(x, \dots)
}
\arguments{
  \item{counts}{a vector named by compartments (absent ones: 0), or one
    count per compartment. One count may be \code{-1}: that compartment
    takes the nodes the others leave over.}
  \item{x}{counts.}
  \item{\dots}{ignored.}
}
\value{An object of class \code{dazov_counts}, for the \code{initial}
argument of \code{\link{dazov_simulate}}.}
\examples{
dazov_counts(c(I = 10, S = -1))
}
