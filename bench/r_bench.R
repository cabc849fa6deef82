# The R package against the program on the same model, and against igraph's
# sir() on the same SIR.
#
# usage: R_LIBS=build/r/library Rscript bench/r_bench.R [--build DIR] [--repeats N] [--quick]
#
# 1. Events per second of SIS on an Erdos-Renyi graph of 10^5 nodes (mean
#    degree 10) on one thread: several rounds (the interval table) and one
#    round (the event log: the program writes its text file, the package
#    returns a data frame). The program's figure is its own "simulation time
#    cost" over the events of its stop lines; the package's is the engine's
#    time (run_seconds) over its events, and, beside it, the whole call's wall
#    time. Program and package alternate; the ratio is taken within each pair.
# 2. SIR (beta = 0.3 per infected neighbour, gamma = 1) on the same graph:
#    dazov_simulate with one thread and with all, against igraph::sir(), both
#    by the wall time of the whole call over the events it simulated.
args <- commandArgs(TRUE)
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1]
}
build <- normalizePath(option("--build", "build"))
repeats <- as.integer(option("--repeats", "3"))
quick <- "--quick" %in% args
suppressPackageStartupMessages({
  library(dazov)
  library(igraph)
})
program <- file.path(build, "dazov_nrm")
nodes <- if (quick) 1e4 else 1e5
budget <- if (quick) 2e5 else 4e6
work <- tempfile("rbench")
dir.create(work)
set.seed(3)
g <- sample_gnm(nodes, 5 * nodes)
edges <- as_edgelist(g, names = FALSE) - 1
edge_file <- file.path(work, "er.txt")
writeLines(sprintf("%d %d", edges[, 1], edges[, 2]), edge_file)

seconds <- function(text) {
  m <- regmatches(text, regexec("(?:([0-9]+) d:)?(?:([0-9]+) h:)?(?:([0-9]+) m:)?([0-9]+)\\.([0-9][0-9]) s", text))[[1]]
  parts <- suppressWarnings(as.numeric(m[-1]))
  parts[is.na(parts)] <- 0
  sum(parts * c(86400, 3600, 60, 1, 0.01))
}

write_config <- function(name, rounds, max_events) {
  status <- file.path(work, paste0(name, ".status"))
  writeLines("-1 100", status)
  lines <- c("[DATA_FILE]", edge_file, "[NETWORK_INFO]", "0", sprintf("0 %d", nodes - 1), nrow(edges),
             "[NODAL_TRAN_MATRIX]", "0 0", "1 0", "[EDGED_TRAN_MATRIX]", "0 0.2", "0 0", "[INDUCER_LIST]", "1",
             "[STATUS_BEGIN]", "0", "[DIRECTED]", "0", "[STATUS_FILE]", status,
             "[OUT_FILE]", file.path(work, paste0(name, ".out")), "[MAX_TIME]", "1000000",
             "[MAX_EVENTS]", format(max_events, scientific = FALSE), "[SIM_ROUNDS]", rounds,
             "[INTERVAL_NUM]", "100", "[RANDOM_SEED]", "20261221")
  config <- file.path(work, paste0(name, ".para"))
  writeLines(lines, config)
  config
}

run_program <- function(config) {
  text <- system2(program, c("-j", "1", config), stdout = TRUE)
  text <- paste(text, collapse = "\n")
  stops <- c(regmatches(text, gregexpr("stop at \\[[0-9]+\\] events", text))[[1]],
             regmatches(text, gregexpr("N \\[[0-9]+\\] \treach limit", text))[[1]])
  events <- sum(as.numeric(gsub("[^0-9]", "", stops)))
  cost <- regmatches(text, regexec("simulation time cost\\[ ([^]]*)\\]", text))[[1]][2]
  c(events = events, seconds = seconds(cost))
}

cat(sprintf("SIS on ER %d nodes, %d edges, mean degree 10, one thread; %d repeats\n", nodes, nrow(edges), repeats))
cat("| run | program ev/s | package ev/s (engine) | package / program | package ev/s (wall) |\n|---|---|---|---|---|\n")
for (rounds in c(8, 1)) {
  config <- write_config(paste0("sis", rounds), rounds, budget / rounds)
  loaded <- dazov_load_config(config)
  settings <- loaded$settings
  if (rounds > 1) settings$threads <- 1
  ratios <- numeric()
  for (r in seq_len(repeats)) {
    p <- run_program(config)
    wall <- system.time(res <- do.call(dazov_simulate, c(list(loaded$model, loaded$initial), settings)))[["elapsed"]]
    n <- sum(attr(res, "round_events"))
    engine <- n / attr(res, "run_seconds")
    ratios <- c(ratios, engine / (p[["events"]] / p[["seconds"]]))
    stopifnot(n == p[["events"]])
    cat(sprintf("| %s | %.3g | %.3g | %.3f | %.3g |\n", if (r > 1) "" else if (rounds > 1)
                  sprintf("%d rounds (interval table)", rounds) else "1 round (event log)",
                p[["events"]] / p[["seconds"]], engine, tail(ratios, 1), n / wall))
  }
  cat(sprintf("| median | | | **%.3f** | |\n", median(ratios)))
}

cat(sprintf("\nSIR (beta = 0.3, gamma = 1, one infected node) on the same graph, wall time of the whole call\n"))
sims <- if (quick) 5 else 40
sir_model <- dazov_model(c("S", "I", "R"), c("I->R" = 1), list(dazov_layer(g, "I", c("S->I" = 0.3))))
# igraph's sir() runs in a child process of its own: the build of igraph at
# hand may crash in it, which must not end the benchmark.
graph_file <- file.path(work, "er.graphml")
write_graph(g, graph_file, format = "graphml")
igraph_sir <- function(seed) {
  code <- sprintf(paste("suppressMessages(library(igraph)); g <- read_graph('%s', format = 'graphml'); set.seed(%d);",
                        "t <- system.time(x <- sir(g, beta = 0.3, gamma = 1, no.sim = %d))[['elapsed']];",
                        "cat('result', sum(vapply(x, function(s) length(s$times) - 1, 0)), t, '\\n')"),
                  graph_file, seed, sims)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                                  stderr = TRUE))
  line <- grep("^result ", out, value = TRUE)
  if (!length(line)) return(list(failed = paste(trimws(tail(out[nzchar(out)], 2)), collapse = " / ")))
  fields <- as.numeric(strsplit(line, " ")[[1]][-1])
  list(events = fields[1], seconds = fields[2])
}
cat("| run | events | seconds | ev/s |\n|---|---|---|---|\n")
for (r in seq_len(repeats)) {
  i <- igraph_sir(r)
  if (!is.null(i$failed)) {
    cat(sprintf("| igraph::sir, %d runs | crashed: %s | | |\n", sims, i$failed))
  } else {
    cat(sprintf("| igraph::sir, %d runs | %.0f | %.2f | %.3g |\n", sims, i$events, i$seconds, i$events / i$seconds))
  }
  one <- system.time(res1 <- dazov_simulate(sir_model, dazov_counts(c(I = 1, S = -1)), max_time = 1000,
                                            rounds = sims, intervals = 100, seed = r, threads = 1))[["elapsed"]]
  all <- system.time(resn <- dazov_simulate(sir_model, dazov_counts(c(I = 1, S = -1)), max_time = 1000,
                                            rounds = sims, intervals = 100, seed = r))[["elapsed"]]
  n1 <- sum(attr(res1, "round_events"))
  nn <- sum(attr(resn, "round_events"))
  cat(sprintf("| dazov_simulate, %d rounds, 1 thread | %.0f | %.2f | %.3g |\n", sims, n1, one, n1 / one))
  cat(sprintf("| dazov_simulate, %d rounds, %d threads | %.0f | %.2f | %.3g |\n", sims, attr(resn, "threads"), nn, all,
              nn / all))
}
unlink(work, recursive = TRUE)
