# The means of many rounds against the exact solution of the master
# equation, on models small enough to enumerate every state: the rounds
# follow the chain the model defines, with both layers, weights, direction
# and nodal rates taking part.

# The generator over all M^n states, written from the model's definition:
# a node moves from a to b at nodal[a, b] plus, per layer, rates[a, b] times
# the summed weight of its edges from nodes in the layer's inducer
# compartment (an undirected edge acting both ways). State index: the
# compartments of nodes 1 .. n as base-M digits.
generator <- function(n, M, nodal, layers) {
  states <- as.matrix(expand.grid(rep(list(seq_len(M)), n)))
  S <- nrow(states)
  index <- function(s) sum((s - 1) * M^(seq_len(n) - 1)) + 1
  Q <- matrix(0, S, S)
  for (i in seq_len(S)) {
    s <- states[i, ]
    weight <- sapply(layers, function(l) {
      w <- numeric(n)
      pairs <- cbind(l$from, l$to, l$weight)
      if (!l$directed) pairs <- rbind(pairs, cbind(l$to, l$from, l$weight))
      for (p in seq_len(nrow(pairs))) if (s[pairs[p, 1]] == l$inducer) w[pairs[p, 2]] <- w[pairs[p, 2]] + pairs[p, 3]
      w
    })
    weight <- matrix(weight, nrow = n)
    for (v in seq_len(n)) for (c in seq_len(M)) {
      if (c == s[v]) next
      rate <- nodal[s[v], c] + sum(vapply(seq_along(layers), function(k) layers[[k]]$rates[s[v], c] * weight[v, k], 0))
      if (rate > 0) {
        t <- s
        t[v] <- c
        j <- index(t)
        Q[i, j] <- Q[i, j] + rate
        Q[i, i] <- Q[i, i] - rate
      }
    }
  }
  list(states = states, Q = Q, index = index)
}

# p exp(Q t) by uniformisation: a Poisson mixture of the powers of the
# stochastic matrix I + Q / q.
propagate <- function(p, Q, t) {
  q <- max(-diag(Q))
  if (q == 0) return(p)
  P <- diag(nrow(Q)) + Q / q
  term <- p
  out <- stats::dpois(0, q * t) * p
  k <- 0
  while (stats::ppois(k, q * t) < 1 - 1e-13) {
    k <- k + 1
    term <- term %*% P
    out <- out + stats::dpois(k, q * t) * term
  }
  out
}

models <- list(
  sis_on_two_layers = list(
    # Five nodes: an undirected ring on layer 1, a directed weighted star from
    # node 1 on layer 2.
    names = c("S", "I"), nodal = c("I->S" = 1), initial = c("I", "S", "S", "I", "S"),
    layers = list(
      list(from = 1:5, to = c(2:5, 1), weight = rep(1, 5), directed = FALSE, inducer = 2, rates = c("S->I" = 0.8)),
      list(from = c(1, 1, 1, 4), to = c(2, 3, 5, 3), weight = c(0.5, 1.5, 2, 0.7), directed = TRUE, inducer = 2,
           rates = c("S->I" = 0.6)))),
  sirs_with_second_inducer = list(
    # Four nodes; R protects S on a second, directed layer.
    names = c("S", "I", "R"), nodal = c("I->R" = 0.5, "R->S" = 0.2), initial = c("I", "S", "S", "R"),
    layers = list(
      list(from = c(1, 2, 3, 1), to = c(2, 3, 4, 4), weight = c(1, 0.5, 2, 1), directed = FALSE, inducer = 2,
           rates = c("S->I" = 0.9)),
      list(from = c(4, 3), to = c(1, 2), weight = c(1, 1), directed = TRUE, inducer = 3,
           rates = c("S->R" = 0.4, "I->R" = 0.2)))))

test_that("the means of many rounds agree with the master equation", {
  for (name in names(models)) {
    m <- models[[name]]
    layers <- lapply(m$layers, function(l) {
      edges <- data.frame(from = l$from, to = l$to, weight = l$weight)
      dazov_layer(edges, m$names[l$inducer], l$rates, directed = l$directed)
    })
    model <- dazov_model(m$names, m$nodal, layers)
    n <- length(m$initial)
    M <- length(m$names)
    exact_layers <- lapply(m$layers, function(l) modifyList(l, list(rates = dazov:::.rates(m$names, l$rates, "rates"))))
    chain <- generator(n, M, dazov:::.rates(m$names, m$nodal, "nodal"), exact_layers)
    p <- matrix(0, 1, nrow(chain$states))
    p[chain$index(match(m$initial, m$names))] <- 1
    counts <- sapply(seq_len(M), function(c) rowSums(chain$states == c))

    rounds <- 4000
    intervals <- 8
    max_time <- 4
    res <- dazov_simulate(model, m$initial, max_time = max_time, rounds = rounds, intervals = intervals,
                          seed = 77, threads = 2)
    simulated <- mean_matrix(res)
    for (j in seq_len(intervals + 1)) {
      mean <- as.numeric(p %*% counts)
      var <- as.numeric(p %*% counts^2) - mean^2
      bound <- 5 * sqrt(pmax(var, 0) / rounds) + 1e-9
      expect_true(all(abs(simulated[j, ] - mean) <= bound),
                  label = sprintf("%s at time %g: %s against %s", name, (j - 1) * max_time / intervals,
                                  paste(format(simulated[j, ]), collapse = " "), paste(format(mean), collapse = " ")))
      p <- propagate(p, chain$Q, max_time / intervals)
    }
    # The chain moves away from its start: the comparison is not of constants.
    expect_gt(max(abs(simulated[intervals + 1, ] - simulated[1, ])), 0.2)
  }
})
