# SIR on two layers, households and work, with interventions: a lockdown
# scales the work layer down to a fifth of its rates from time 8 to 40,
# and 300 susceptible nodes are vaccinated (moved to R) at time 5. The same
# model without them, for the difference they make.
#
#   R_LIBS=build/r/library Rscript examples/r/lockdown.R out
library(dazov)
out <- if (length(commandArgs(TRUE))) commandArgs(TRUE)[1] else "out"
dir.create(out, showWarnings = FALSE, recursive = TRUE)

set.seed(2)
n <- 2000
# Households of four, every pair linked; work: random pairs, mean degree 8.
members <- matrix(seq_len(n), nrow = 4)
pairs <- combn(4, 2)
household <- data.frame(from = as.vector(members[pairs[1, ], ]), to = as.vector(members[pairs[2, ], ]))
work <- data.frame(from = sample.int(n, 4 * n, replace = TRUE), to = sample.int(n, 4 * n, replace = TRUE))
work <- work[work$from != work$to, ]
sir <- dazov_model(c("S", "I", "R"), c("I->R" = 0.2),
                   list(dazov_layer(household, "I", c("S->I" = 0.15)), dazov_layer(work, "I", c("S->I" = 0.06))),
                   nodes = n)
interventions <- list(list("move", 5, 300, "S", "R"), list("scale", 8, 2, 0.2), list("scale", 40, 2, 1))
runs <- list(none = NULL, lockdown = interventions)
for (name in names(runs)) {
  res <- dazov_simulate(sir, dazov_counts(c(I = 10, S = -1)), max_time = 80, rounds = 100, seed = 3,
                        schedule = runs[[name]], each_round = TRUE)
  infected <- res[res$compartment == "I", ]
  cat(sprintf("%-8s: peak of %.1f infected at time %.1f; %.1f never infected\n", name, max(infected$mean),
              infected$time[which.max(infected$mean)], res$mean[res$time == 80 & res$compartment == "S"]))
  png(file.path(out, sprintf("lockdown_%s.png", name)), width = 800, height = 500)
  plot(res, main = sprintf("SIR on households and work: %s", name))
  invisible(dev.off())
}
