\name{dazov_load_config}
\alias{dazov_load_config}
\alias{dazov_run_config}
\title{Configuration Files of the Program}
\description{
\code{dazov_load_config} reads a configuration file of the \samp{dazov_nrm}
program and the files it names, with the program's readers and messages
(relative paths are taken from the working directory, as by the program),
and returns the model, the initial state and the settings in the package's
terms. \code{dazov_run_config} runs it, returning the frames of
\code{\link{dazov_simulate}} instead of writing the result file.
}
\usage{
dazov_load_config(path, verbose = FALSE)

dazov_run_config(path, threads = NULL, each_round = FALSE, verbose = FALSE)
}
\arguments{
  \item{path}{the configuration file.}
  \item{verbose}{pass the engine's console lines on to R's console.}
  \item{threads}{as for \code{\link{dazov_simulate}}.}
  \item{each_round}{with several rounds, also keep every round's
    populations; refused for a configuration of one round.}
}
\value{
\code{dazov_load_config}: a list of class \code{dazov_config} with the
\code{model} (compartments named by their ids in the configuration,
\code{"0"}, \code{"1"}, ...), the \code{initial} state (one compartment
index per node, or \code{\link{dazov_counts}} for a one-line status file)
and the \code{settings}, the arguments of \code{\link{dazov_simulate}}:
\code{do.call(dazov_simulate, c(list(x$model, x$initial), x$settings))}
runs it.

\code{dazov_run_config}: as \code{\link{dazov_simulate}}.
}
\section{Errors}{
A configuration the program refuses raises an error of class
\code{dazov_error} with the program's message.
}
\examples{
\dontrun{
res <- dazov_run_config("para.txt")
plot(res)
}
}
