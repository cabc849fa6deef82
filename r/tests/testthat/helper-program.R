# What the tests share: the program to compare with (DAZOV_NRM, set by
# ctest), the configuration files of a model written the way the program
# reads them, and the program's text of the package's results.

program <- function() {
  path <- Sys.getenv("DAZOV_NRM")
  if (!nzchar(path) || !file.exists(path)) testthat::skip("DAZOV_NRM does not name the built program")
  path
}

source_dir <- function() {
  path <- Sys.getenv("DAZOV_SOURCE_DIR")
  if (!nzchar(path) || !dir.exists(path)) testthat::skip("DAZOV_SOURCE_DIR does not name the source tree")
  path
}

num <- function(x) sprintf("%.17g", x)

# Writes para.txt and its files into `folder`; returns the path of para.txt.
# layers: per layer list(edges = matrix of rows (src, dst[, weight]), rates);
# status: the lines of the status file; schedule: the data lines of [SCHEDULE].
write_config <- function(folder, layers, nodal, inducers, directed, status, node_range, status_begin = 0,
                         rounds = 1, intervals = 10, max_time = 10, max_events = 100000, seed = 1,
                         show_inducer = TRUE, rounds_file = FALSE, schedule = character()) {
  weighted <- ncol(layers[[1]]$edges) == 3
  files <- character()
  for (k in seq_along(layers)) {
    e <- layers[[k]]$edges
    name <- file.path(folder, sprintf("layer%d.txt", k - 1))
    lines <- if (weighted) sprintf("%d %d %s", e[, 1], e[, 2], num(e[, 3])) else sprintf("%d %d", e[, 1], e[, 2])
    writeLines(lines, name)
    files <- c(files, name)
  }
  writeLines(status, file.path(folder, "status.txt"))
  matrix_lines <- function(m) apply(m, 1, function(row) paste(num(row), collapse = " "))
  text <- c("[DATA_FILE]", files, "[NETWORK_INFO]", if (weighted) "1" else "0",
            sprintf("%d %d", node_range[1], node_range[2]),
            vapply(layers, function(l) as.character(nrow(l$edges)), ""),
            "[NODAL_TRAN_MATRIX]", matrix_lines(nodal),
            "[EDGED_TRAN_MATRIX]", unlist(lapply(layers, function(l) matrix_lines(l$rates))),
            "[INDUCER_LIST]", paste(status_begin + inducers, collapse = " "),
            "[STATUS_BEGIN]", status_begin, "[DIRECTED]", if (directed) "1" else "0",
            "[STATUS_FILE]", file.path(folder, "status.txt"), "[OUT_FILE]", file.path(folder, "out.txt"),
            "[MAX_TIME]", num(max_time), "[MAX_EVENTS]", format(max_events, scientific = FALSE),
            "[SIM_ROUNDS]", rounds, "[INTERVAL_NUM]", intervals, "[SHOW_INDUCER]", if (show_inducer) "1" else "0",
            "[RANDOM_SEED]", seed)
  if (rounds_file) text <- c(text, "[ROUNDS_FILE]", file.path(folder, "rounds.txt"))
  if (length(schedule)) text <- c(text, "[SCHEDULE]", schedule)
  path <- file.path(folder, "para.txt")
  writeLines(text, path)
  path
}

# Runs the program on `config`: list(status, output).
run_program_raw <- function(config, ...) {
  output <- suppressWarnings(system2(program(), c(..., shQuote(config)), stdout = TRUE, stderr = TRUE))
  list(status = if (is.null(attr(output, "status"))) 0 else attr(output, "status"), output = output)
}

# Runs the program on `config`; returns the text of its result file.
run_program <- function(config, ...) {
  run <- run_program_raw(config, ...)
  if (run$status != 0 || !any(grepl("simulation success!", run$output, fixed = TRUE)))
    stop(paste(c("the program failed:", utils::tail(run$output, 20)), collapse = "\n"))
  path <- file.path(dirname(config), "out.txt")
  readChar(path, file.size(path), useBytes = TRUE)
}

read_text <- function(path) readChar(path, file.size(path), useBytes = TRUE)

# The event log as the program writes it.
event_log_text <- function(log, status_begin = 0) {
  B <- status_begin
  names <- attr(log, "compartments")
  if (nrow(log) == 0) return("")
  line <- sprintf("%.6f %.6f %.0f %d %d", log$time, log$total_rate, log$node, as.integer(log$from) - 1 + B,
                  as.integer(log$to) - 1 + B)
  for (c in names) line <- paste0(line, sprintf(" %.0f", log[[c]]))
  if (!is.null(log$inducers)) {
    groups <- vapply(log$inducers, function(g) {
      paste0(" [", paste(vapply(g, function(ids) paste(sprintf("%.0f", ids), collapse = ","), ""),
                         collapse = "],["), "]")
    }, "")
    line <- paste0(line, ifelse(log$move, "", groups))
  }
  line <- paste0(line, ifelse(log$move, " move", ""))
  paste0(paste0(line, "\n"), collapse = "")
}

# The mean populations as a matrix: a row per time, a column per compartment.
mean_matrix <- function(res) {
  names <- attr(res, "compartments")
  matrix(res$mean, ncol = length(names), byrow = TRUE, dimnames = list(NULL, names))
}

# The interval table as the program writes it.
table_text <- function(res) {
  m <- mean_matrix(res)
  times <- unique(res$time)
  first <- paste0("0.0", paste0(sprintf(" %.6f", m[1, ]), collapse = ""))
  rest <- vapply(seq_along(times)[-1], function(j) {
    paste0(sprintf("%.6f ", times[j]), paste0(sprintf("%.6f ", m[j, ]), collapse = ""))
  }, "")
  paste(c(first, rest), collapse = "\n")
}

# Every round's populations as the program's rounds file has them.
rounds_text <- function(res) {
  r <- attr(res, "rounds")
  M <- length(attr(res, "compartments"))
  keys <- r[seq(1, nrow(r), by = M), c("round", "time")]
  counts <- matrix(r$count, ncol = M, byrow = TRUE)
  line <- sprintf("%d %.6f", keys$round, keys$time)
  for (c in seq_len(M)) line <- paste0(line, sprintf(" %.0f", counts[, c]))
  paste0(paste0(line, "\n"), collapse = "")
}

# `count` random edges among `nodes` ids from `first`, no self loops.
random_edges <- function(nodes, count, first = 0, weighted = FALSE) {
  src <- sample.int(nodes, count, replace = TRUE) - 1 + first
  dst <- sample.int(nodes, count, replace = TRUE) - 1 + first
  keep <- src != dst
  e <- cbind(src[keep], dst[keep])
  if (weighted) e <- cbind(e, round(stats::runif(nrow(e), 0.2, 2), 3))
  e
}
