# The bridge from the program's configuration files: the program's own
# readers and messages, the model and settings in R's terms.

dazov_load_config <- function(path, verbose = FALSE) {
  if (!is.character(path) || length(path) != 1 || is.na(path))
    .refuse(sprintf("path: expected a file name, got %s", .show(path)))
  c <- .engine_call(.engine_load_config(path.expand(path), .flag(verbose, "verbose")))
  B <- c$status_begin
  names <- as.character(B + seq_len(c$comp_num) - 1)
  layers <- lapply(c$layers, function(l) {
    edges <- data.frame(from = l$src, to = l$dst)
    if (!is.null(l$weight)) edges$weight <- l$weight
    dazov_layer(edges, l$inducer + 1, l$rates, directed = c$directed)
  })
  model <- dazov_model(names, c$nodal, layers, nodes = c$node_end - c$node_begin, first_node = c$node_begin)
  initial <- if (c$status_counts) dazov_counts(c$population) else c$status + 1
  rounds <- max(1, c$sim_rounds)
  settings <- list(max_time = c$max_time, max_events = if (c$unlimited_events) NULL else c$max_events,
                   rounds = rounds, seed = c$seed)
  if (length(c$schedule)) settings$schedule <- lapply(c$schedule, .named_action, names = names)
  if (rounds > 1) settings$intervals <- c$interval_num else settings$inducers <- c$show_inducer
  structure(list(model = model, initial = initial, settings = settings), class = "dazov_config")
}

# An action of the engine's reading in R's terms: compartments by name,
# layers from 1.
.named_action <- function(a, names) {
  switch(a$kind,
         nodal = list("nodal", a$time, names[a$from + 1], names[a$to + 1], a$value),
         edged = list("edged", a$time, a$layer + 1, names[a$from + 1], names[a$to + 1], a$value),
         scale = list("scale", a$time, a$layer + 1, a$value),
         move = list("move", a$time, a$count, names[a$from + 1], names[a$to + 1]))
}

dazov_run_config <- function(path, threads = NULL, each_round = FALSE, verbose = FALSE) {
  config <- dazov_load_config(path, verbose = verbose)
  settings <- config$settings
  if (.flag(each_round, "each_round")) settings$each_round <- TRUE
  do.call(dazov_simulate, c(list(config$model, config$initial), settings,
                            list(threads = threads, verbose = verbose)))
}
