# Ctrl-C in an R session: SIGINT sent to a child R process stops the run at
# its next event and returns control, and the next call works. The child's
# standard output shows only what the script itself prints: the engine's
# lines go to the call's sink (unless verbose = TRUE), refusals included.

child_script <- '
library(dazov)
n <- 20000
ring <- data.frame(from = seq_len(n), to = c(seq_len(n)[-1], 1))
sis <- dazov_model(c("S", "I"), c("I->S" = 1), list(dazov_layer(ring, "I", c("S->I" = 2))))
initial <- dazov_counts(c(I = 2000, S = -1))
# Quiet calls: a refusal and a run.
refused <- try(dazov_simulate(sis, initial, max_time = 1, schedule = list(list("nodal", 2, "I", "S", 1),
                                                                       list("nodal", 1, "I", "S", 1))), silent = TRUE)
quiet <- dazov_simulate(sis, initial, max_time = 0.5, rounds = 2, seed = 1)
writeLines(as.character(Sys.getpid()), commandArgs(TRUE)[1])
start <- Sys.time()
# Endemic for far longer than the test waits.
result <- tryCatch(dazov_simulate(sis, initial, max_time = 1e7, rounds = 4, threads = 2, seed = 1),
                   interrupt = function(e) "interrupted")
took <- as.numeric(difftime(Sys.time(), start, units = "secs"))
cat(sprintf("after the call: %s after %.1f s\\n", if (is.character(result)) result else "finished", took))
log <- dazov_simulate(sis, initial, max_time = 0.01, seed = 2)
cat(sprintf("next call: %d events\\n", nrow(log)))
invisible(dazov_simulate(sis, initial, max_time = 0.01, seed = 2, verbose = TRUE))
'

wait_for <- function(condition, seconds) {
  deadline <- Sys.time() + seconds
  while (!condition() && Sys.time() < deadline) Sys.sleep(0.1)
  condition()
}

test_that("SIGINT stops a run in a child R process, which goes on, its console clean", {
  skip_on_os("windows")
  folder <- tempfile("interrupt")
  dir.create(folder)
  script <- file.path(folder, "child.R")
  writeLines(child_script, script)
  pid_file <- file.path(folder, "pid")
  out <- file.path(folder, "stdout")
  err <- file.path(folder, "stderr")
  old <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit(Sys.setenv(R_LIBS = old))
  system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(pid_file)), stdout = out, stderr = err,
          wait = FALSE)
  expect_true(wait_for(function() file.exists(pid_file) && length(readLines(pid_file)) == 1, 120))
  pid <- as.integer(readLines(pid_file))
  # A child that did not stop is not left running.
  on.exit(if (tools::pskill(pid, 0L)) tools::pskill(pid, tools::SIGKILL), add = TRUE)
  # Well inside the long call.
  Sys.sleep(2)
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  done <- wait_for(function() file.exists(out) && any(grepl("stop simulation round", readLines(out))), 120)
  returned <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  lines <- readLines(out)
  expect_true(done, label = paste(c(lines, readLines(err)), collapse = "\n"))
  expect_match(lines[1], "^after the call: interrupted after [0-9.]+ s$")
  took <- as.numeric(sub(".* after ([0-9.]+) s$", "\\1", lines[1]))
  expect_gte(took, 1.5)
  expect_lt(returned, 30)
  expect_match(lines[2], "^next call: [0-9]+ events$")
  expect_gt(as.integer(sub("^next call: ([0-9]+) events$", "\\1", lines[2])), 10)
  # Then the verbose call's lines, and nothing before them but the script's own.
  expect_true(any(grepl("stop simulation round", lines[-(1:2)])))
})
