\name{dazov_layer}
\alias{dazov_layer}
\alias{print.dazov_layer}
\title{A Layer of the Network}
\description{
One layer of a model: its edges, the compartment whose nodes induce
transitions along them, and its edge-based rates.
}
\usage{
dazov_layer(edges, inducer, rates = NULL, weight = "weight", directed = NULL)

\method{print}{dazov_layer}(x, \dots)
}
\arguments{
  \item{edges}{an \pkg{igraph} graph, a data frame of two or three columns
    (from, to and optionally the weight), or such a matrix. The endpoints
    are node ids (whole numbers) or node labels (strings or factors); an
    igraph graph with vertex names gives labels, one without gives the ids
    \code{1 .. vcount(g)}. Weights must be finite and not negative. Every
    edge counts: parallel edges add up, and a self loop of an undirected
    layer counts twice (it is stored both ways, as every undirected edge
    is).}
  \item{inducer}{the inducing compartment, by name or index (from 1).}
  \item{rates}{the edge-based rates: an \eqn{M \times M}{M x M} matrix
    \code{[from, to]} (by position, or by its dimnames when they name the
    compartments), or a named vector such as \code{c("S->I" = 0.3)}.
    \code{NULL}: none.}
  \item{weight}{the edge attribute of an igraph graph that holds the
    weights; edges without it weigh 1. \code{NULL} ignores attributes.}
  \item{directed}{whether an edge \code{u -> v} acts only from \code{u} on
    \code{v}. An igraph graph says it itself (a contradicting value is
    refused); for tables the default is \code{FALSE}: both ways.}
  \item{x}{a layer.}
  \item{\dots}{ignored.}
}
\value{An object of class \code{dazov_layer}, checked and resolved when it
goes into \code{\link{dazov_model}}.}
\seealso{\code{\link{dazov_model}}}
\examples{
edges <- data.frame(from = 1:4, to = 2:5)
dazov_layer(edges, "I", c("S->I" = 0.5))
}
