# dazov_simulate() and the frames it returns.

.largest_seed <- "18446744073709551615"

# A whole number from low to high (high may be 2^64 - 1, beyond R's exact
# integers: the doubles up to it are whole numbers).
.count <- function(value, name, low, high = 2^64 - 1) {
  if (!.is_whole(value) || value < low || value > high)
    .refuse(sprintf("%s must be a whole number from %s to %s, got %s", name, format(low, scientific = FALSE),
                    format(high, scientific = FALSE, big.mark = ""), .show(value)))
  value
}

.flag <- function(value, name) {
  if (!.is_flag(value)) .refuse(sprintf("%s must be TRUE or FALSE, got %s", name, .show(value)))
  value
}

# The seed as the engine takes it: decimal digits of a number below 2^64.
.seed_text <- function(seed) {
  if (is.character(seed) && length(seed) == 1 && !is.na(seed) && grepl("^[0-9]+$", seed)) {
    digits <- sub("^0+(.)", "\\1", seed)
    if (nchar(digits) < 20 || (nchar(digits) == 20 && digits <= .largest_seed)) return(digits)
  } else if (.is_whole(seed) && seed >= 0 && seed <= 2^53) {
    return(sprintf("%.0f", seed))
  }
  .refuse(sprintf(paste("seed must be a whole number from 0 to 2^53, or a string of digits up to %s,",
                        "got %s"), .largest_seed, .show(seed)))
}

.action_forms <- list(nodal = c("time", "from", "to", "rate"), edged = c("time", "layer", "from", "to", "rate"),
                      scale = c("time", "layer", "factor"), move = c("time", "count", "from", "to"))

# The actions as the engine takes them, compartments and layers from 0; the
# engine checks the times, values and order.
.schedule_actions <- function(model, schedule) {
  if (is.null(schedule)) return(NULL)
  if (!is.list(schedule))
    .refuse(sprintf("schedule: expected a list of actions like list(\"scale\", 3, 1, 0.5), got %s",
                    .type_name(schedule)))
  names <- model$compartments
  L <- length(model$layers)
  lapply(seq_along(schedule), function(i) {
    what <- sprintf("schedule[[%d]]", i)
    action <- as.list(schedule[[i]])
    kind <- if (length(action)) action[[1]] else NULL
    if (!is.character(kind) || length(kind) != 1 || !(kind %in% names(.action_forms)))
      .refuse(sprintf("%s: expected an action list(kind, time, ...) with kind nodal, edged, scale or move, got %s",
                      what, .show(schedule[[i]])))
    form <- .action_forms[[kind]]
    fields <- action[-1]
    if (length(fields) != length(form))
      .refuse(sprintf("%s: %d fields, expected %d: (\"%s\", %s)", what, length(action), 1 + length(form), kind,
                      paste(form, collapse = ", ")))
    given <- names(fields)
    if (!is.null(given) && any(given != "")) {
      if (!setequal(given, form))
        .refuse(sprintf("%s: the fields of a %s action are %s, got %s", what, kind, paste(form, collapse = ", "),
                        paste(given, collapse = ", ")))
      fields <- fields[form]
    }
    names(fields) <- form
    for (f in intersect(c("time", "rate", "factor"), form))
      if (!is.numeric(fields[[f]]) || length(fields[[f]]) != 1 || is.na(fields[[f]]))
        .refuse(sprintf("%s: %s %s is not a number", what, f, .show(fields[[f]])))
    layer <- 0
    if ("layer" %in% form) {
      layer <- fields$layer
      if (!.is_whole(layer) || layer < 1 || layer > L)
        .refuse(sprintf("%s: layer %s is not a layer of the model (1 .. %d)", what, .show(layer), L))
      layer <- layer - 1
    }
    count <- if ("count" %in% form) .count(fields$count, paste0(what, ": count"), 0) else 0
    from <- if ("from" %in% form) .compartment_index(names, fields$from, paste(what, "from")) - 1 else 0
    to <- if ("to" %in% form) .compartment_index(names, fields$to, paste(what, "to")) - 1 else 0
    value <- if (kind == "scale") fields$factor else if ("rate" %in% form) fields$rate else 0
    list(kind = kind, time = as.numeric(fields$time), layer = layer, from = from, to = to,
         value = as.numeric(value), count = count)
  })
}

.engine_call <- function(out) {
  if (!is.null(out$error)) .refuse(out$error, isTRUE(out$memory))
  out
}

dazov_simulate <- function(model, initial, max_time, max_events = NULL, rounds = 1, intervals = NULL,
                           seed = NULL, threads = NULL, schedule = NULL, each_round = FALSE,
                           inducers = FALSE, verbose = FALSE) {
  if (!inherits(model, "dazov_model"))
    .refuse(sprintf("model: expected a dazov_model, got %s", .type_name(model)))
  if (missing(max_time)) .refuse("max_time is missing: a round stops at the first event past it")
  if (!is.numeric(max_time) || length(max_time) != 1 || is.na(max_time) || max_time < 0)
    .refuse(sprintf("max_time must be a number, not negative, got %s", .show(max_time)))
  max_events <- if (is.null(max_events) || identical(max_events, Inf)) 2^64 else .count(max_events, "max_events", 0)
  rounds <- .count(rounds, "rounds", 1)
  threads <- if (is.null(threads)) 0L else as.integer(.count(threads, "threads", 1, 4096))
  inducers <- .flag(inducers, "inducers")
  each_round <- .flag(each_round, "each_round")
  verbose <- .flag(verbose, "verbose")
  if (rounds > 1) {
    if (!is.finite(max_time)) .refuse("max_time must be finite for several rounds")
    intervals <- if (is.null(intervals)) 100 else .count(intervals, "intervals", 1, 2^32)
    if (inducers) .refuse("inducers = TRUE needs a single round (rounds = 1)")
  } else {
    if (!is.null(intervals))
      .refuse("intervals needs several rounds: one round returns its event log, not a table")
    if (each_round) .refuse("each_round = TRUE needs several rounds (rounds > 1)")
    intervals <- 0
  }
  if (!is.null(seed)) seed <- .seed_text(seed)
  state <- .initial_state(model, initial)
  request <- c(.engine_model(model), list(
    status = state$status, counts = state$counts, max_time = as.numeric(max_time), max_events = max_events,
    rounds = rounds, intervals = intervals, seed = seed, threads = threads, inducers = inducers,
    each_round = each_round, schedule = .schedule_actions(model, schedule), verbose = verbose))
  out <- .engine_call(.engine_simulate(request))
  if (rounds > 1) .mean_frame(out, model) else .event_frame(out, model)
}

.node_names <- function(model, ids) {
  if (is.null(model$labels)) ids else model$labels[ids - model$first_node + 1]
}

.common_attributes <- function(frame, out, model) {
  names <- model$compartments
  initial <- factor(names[out$initial_status + 1], levels = names)
  if (!is.null(model$labels)) names(initial) <- model$labels
  population <- stats::setNames(out$initial_population, names)
  attrs <- list(compartments = names, seed = out$seed, initial = initial, initial_population = population,
                stop_reason = out$stop_reason,
                stop_time = if (out$stop_reason == "died_out") Inf else out$stop_time,
                round_events = out$round_events, console = out$console, prep_seconds = out$prep_seconds,
                run_seconds = out$run_seconds)
  for (a in names(attrs)) attr(frame, a) <- attrs[[a]]
  frame
}

# The inducers of every event: per event a list of the node's own group and
# one group per layer, each a vector of nodes.
.inducer_groups <- function(out, model, events) {
  G <- 1 + length(model$layers)
  offsets <- out$inducer_offsets
  ids <- .node_names(model, out$inducer_ids)
  group <- rep.int(seq_len(events * G), diff(offsets))
  empty <- ids[0]
  by_group <- split(ids, factor(group, levels = seq_len(events * G)))
  by_group <- lapply(by_group, function(g) if (length(g)) g else empty)
  names(by_group) <- NULL
  lapply(seq_len(events), function(i) by_group[(i - 1) * G + seq_len(G)])
}

.event_frame <- function(out, model) {
  names <- model$compartments
  M <- length(names)
  n <- length(out$time)
  frame <- data.frame(time = out$time, total_rate = out$total_rate, node = .node_names(model, out$node),
                      from = factor(names[out$from + 1], levels = names),
                      to = factor(names[out$to + 1], levels = names), move = out$move, stringsAsFactors = FALSE)
  population <- matrix(out$population, nrow = n, ncol = M, byrow = TRUE)
  for (c in seq_len(M)) frame[[names[c]]] <- population[, c]
  if (!is.null(out$inducer_offsets)) frame$inducers <- .inducer_groups(out, model, n)
  frame <- .common_attributes(frame, out, model)
  class(frame) <- c("dazov_events", "data.frame")
  frame
}

.mean_frame <- function(out, model) {
  names <- model$compartments
  M <- length(names)
  times <- out$times
  P <- length(times)
  frame <- data.frame(time = rep(times, each = M), compartment = factor(rep(names, P), levels = names),
                      mean = out$mean)
  frame <- .common_attributes(frame, out, model)
  attr(frame, "threads") <- out$threads
  if (!is.null(out$rounds)) {
    R <- length(out$round_events)
    rounds <- data.frame(round = rep(seq_len(R), each = P * M), time = rep(rep(times, each = M), R),
                         compartment = factor(rep(names, P * R), levels = names), count = out$rounds)
    class(rounds) <- c("dazov_rounds", "data.frame")
    attr(frame, "rounds") <- rounds
  }
  class(frame) <- c("dazov_mean", "data.frame")
  frame
}
