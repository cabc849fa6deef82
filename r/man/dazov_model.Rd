\name{dazov_model}
\alias{dazov_model}
\alias{print.dazov_model}
\title{A Compartment Model on a Multi-Layer Network}
\description{
The compartments, the nodal (spontaneous) rates and the layers of a model,
checked and turned into the engine's terms once, so that the model serves
any number of \code{\link{dazov_simulate}} calls.
}
\usage{
dazov_model(compartments, nodal = NULL, layers = list(), nodes = NULL,
            first_node = NULL)

\method{print}{dazov_model}(x, \dots)
}
\arguments{
  \item{compartments}{the compartment names (distinct strings) or their
    number \eqn{M} (names \code{"1" .. "M"}). No compartment may take the
    name of a column of the event log: time, total_rate, node, from, to,
    move, inducers.}
  \item{nodal}{the nodal rates, an \eqn{M \times M}{M x M} matrix
    \code{[from, to]} or a named vector such as \code{c("I->R" = 1)};
    compartments by name or index (from 1). Rates are finite and not
    negative. \code{NULL}: none.}
  \item{layers}{a list of \code{\link{dazov_layer}} (or one layer).}
  \item{nodes}{the nodes, when the layers do not show them all: their
    number (ids \code{first_node ..}) or their labels. Without it: the
    labels of the layers in the order they first appear (for an igraph
    graph, its vertices), or the ids from \code{first_node} to the largest.}
  \item{first_node}{the smallest node id of a network of ids (default 1);
    a configuration's node range may start at 0.}
  \item{x}{a model.}
  \item{\dots}{ignored.}
}
\details{
A node moves from \eqn{a} to \eqn{b} at rate \code{nodal[a, b]} plus, for
every layer \eqn{k}, \code{rates_k[a, b]} times the summed weight of its
edges on layer \eqn{k} from nodes in that layer's inducer compartment.
Beside a directed layer an undirected one acts both ways.
}
\value{An object of class \code{dazov_model}: a list with the
\code{compartments}, the \code{nodal} matrix, the resolved \code{layers},
the node \code{labels} (or \code{NULL}), \code{first_node} and
\code{num_nodes}.}
\seealso{\code{\link{dazov_simulate}}}
\examples{
ring <- data.frame(from = 1:10, to = c(2:10, 1))
sir <- dazov_model(c("S", "I", "R"), c("I->R" = 1),
                   list(dazov_layer(ring, "I", c("S->I" = 2))))
sir
}
