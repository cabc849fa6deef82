# SIR on an igraph graph: the mean of 200 rounds with the band that holds
# the central 90 % of them, drawn by the package's plot method.
#
#   R_LIBS=build/r/library Rscript examples/r/sir_band.R out
library(dazov)
suppressPackageStartupMessages(library(igraph))
out <- if (length(commandArgs(TRUE))) commandArgs(TRUE)[1] else "out"
dir.create(out, showWarnings = FALSE, recursive = TRUE)

set.seed(1)
g <- sample_gnp(10000, 8 / 10000)
sir <- dazov_model(c("S", "I", "R"), c("I->R" = 1), list(dazov_layer(g, "I", c("S->I" = 0.25))))
res <- dazov_simulate(sir, dazov_counts(c(I = 20, S = -1)), max_time = 25, rounds = 200, seed = 7,
                      each_round = TRUE)
peak <- res[res$compartment == "I", ]
peak <- peak[which.max(peak$mean), ]
cat(sprintf("mean infected peaks at %.1f nodes at time %.2f; %.1f recovered at the end\n", peak$mean, peak$time,
            res$mean[res$time == 25 & res$compartment == "R"]))
png(file.path(out, "sir_band.png"), width = 800, height = 500)
plot(res)
invisible(dev.off())
cat("wrote", file.path(out, "sir_band.png"), "\n")
