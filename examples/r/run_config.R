# A configuration file of the program, run in R: the example of
# examples/sir_lockdown, its event log of one round and its interval table
# of several, with the program's numbers and without its files.
#
#   R_LIBS=build/r/library Rscript examples/r/run_config.R out   (from any folder)
library(dazov)
args <- commandArgs(FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
out <- if (length(commandArgs(TRUE))) commandArgs(TRUE)[1] else "out"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
out <- normalizePath(out)
# The configuration names its files from the project's root.
setwd(file.path(here, "..", ".."))
config <- dazov_load_config("examples/sir_lockdown/para.txt")
print(config$model)
str(config$settings)
res <- dazov_run_config("examples/sir_lockdown/para.txt", threads = 2, each_round = TRUE)
print(res[res$time == max(res$time), ])
log <- do.call(dazov_simulate, c(list(config$model, config$initial),
                                 modifyList(config$settings, list(rounds = 1, intervals = NULL))))
cat(sprintf("one round: %d rows, %d of them scheduled moves, stopped by %s\n", nrow(log), sum(log$move),
            attr(log, "stop_reason")))
png(file.path(out, "run_config.png"), width = 800, height = 500)
plot(log)
invisible(dev.off())
