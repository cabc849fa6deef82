# The package and the program on the same seeded models of two layers: the
# event log, the interval table and every round's populations agree number
# for number with the program's files, whether the model is built in R or
# read from the configuration, for one thread and for three.

# A model written both as configuration files and as a dazov_model.
make_case <- function(kind) {
  folder <- tempfile("case")
  dir.create(folder)
  names <- c("S", "I", "R")
  nodes <- 40
  set.seed(nchar(kind))
  if (kind == "schedule") {
    # An SIR whose second layer infects only once the schedule opens it.
    nodal <- rbind(c(0, 0, 0), c(0, 0, 0.3), c(0, 0, 0))
    rates <- list(rbind(c(0, 0.5, 0), 0, 0), matrix(0, 3, 3))
    edges <- list(random_edges(nodes, 3 * nodes), random_edges(nodes, nodes))
    inducers <- c(1, 1)
    directed <- FALSE
    B <- 1
    first <- 0
    state <- sample(0:2, nodes, replace = TRUE, prob = c(0.9, 0.1, 0))
    status <- as.character(B + state)
    initial <- names[state + 1]
    schedule_lines <- c("1 move 5 1 3", "2 edged 1 1 2 0.8", "3 scale 0 0.25", "4 nodal 2 3 0.6",
                        "6 scale 0 1", "7 move 4 1 2", "50 move 10 1 3")
    schedule <- list(list("move", 1, 5, "S", "R"), list("edged", 2, 2, "S", "I", 0.8), list("scale", 3, 1, 0.25),
                     list(kind = "nodal", time = 4, from = "I", to = "R", rate = 0.6), list("scale", 6, 1, 1),
                     list("move", 7, 4, 1, 2), list("move", 50, 10, "S", "R"))
  } else {
    # An SIRS whose recovered nodes also protect their neighbours on a second
    # layer, so that both layers and both kinds of rate act.
    nodal <- rbind(c(0, 0, 0), c(0, 0, 0.4), c(0.05, 0, 0))
    rates <- list(rbind(c(0, 0.6, 0), 0, 0), rbind(c(0, 0, 0.15), c(0, 0, 0.1), 0))
    directed <- kind == "directed_weighted"
    first <- if (directed) 0 else 1
    B <- if (directed) 0 else 1
    edges <- list(random_edges(nodes, 4 * nodes, first, weighted = directed),
                  random_edges(nodes, 2 * nodes, first, weighted = directed))
    inducers <- c(1, 2)
    if (directed) {
      state <- sample(0:2, nodes, replace = TRUE, prob = c(0.8, 0.15, 0.05))
      status <- as.character(B + state)
      initial <- names[state + 1]
    } else {
      status <- sprintf("%d -1 3", nodes - 10)
      initial <- dazov_counts(c(S = nodes - 10, I = -1, R = 3))
    }
    schedule_lines <- character()
    schedule <- NULL
  }
  layers <- lapply(1:2, function(k) {
    e <- edges[[k]]
    frame <- data.frame(from = e[, 1], to = e[, 2])
    if (ncol(e) == 3) frame$weight <- e[, 3]
    dazov_layer(frame, names[inducers[k] + 1], rates[[k]], directed = directed)
  })
  model <- dazov_model(names, nodal, layers, nodes = nodes, first_node = first)
  config <- function(...) {
    write_config(folder, layers = lapply(1:2, function(k) list(edges = edges[[k]], rates = rates[[k]])),
                 nodal = nodal, inducers = inducers, directed = directed, status = status,
                 node_range = c(first, first + nodes - 1), status_begin = B, schedule = schedule_lines, ...)
  }
  list(kind = kind, folder = folder, model = model, initial = initial, B = B, config = config,
       schedule = schedule)
}

cases <- c("directed_weighted", "undirected_counts", "schedule")
settings <- list(max_time = 12, max_events = 100000, seed = 20261221)

simulate_case <- function(case, ...) {
  do.call(dazov_simulate, c(list(case$model, case$initial, schedule = case$schedule), settings, list(...)))
}

test_that("the event log equals the program's, built in R and read from the configuration", {
  for (kind in cases) {
    case <- make_case(kind)
    config <- do.call(case$config, c(list(rounds = 1), settings))
    expected <- run_program(config)
    expect_gt(lengths(regmatches(expected, gregexpr("\n", expected))), 50)
    if (kind == "schedule") expect_gte(lengths(regmatches(expected, gregexpr(" move\n", expected))), 5)
    direct <- simulate_case(case, inducers = TRUE)
    expect_identical(event_log_text(direct, case$B), expected, label = kind)
    expect_identical(event_log_text(dazov_run_config(config), case$B), expected, label = kind)
    # The event limit stops the round as it stops the program.
    limited <- modifyList(settings, list(max_events = 37))
    expected <- run_program(do.call(case$config, c(list(rounds = 1, show_inducer = FALSE), limited)))
    log <- do.call(dazov_simulate, c(list(case$model, case$initial, schedule = case$schedule), limited))
    expect_equal(sum(!log$move), 37)
    expect_identical(attr(log, "stop_reason"), "max_events")
    expect_identical(event_log_text(log, case$B), expected, label = kind)
  }
})

test_that("the interval table and every round's populations equal the program's for 1 and 3 threads", {
  for (kind in cases) {
    case <- make_case(kind)
    config <- do.call(case$config, c(list(rounds = 9, intervals = 12, rounds_file = TRUE), settings))
    expected <- run_program(config, "-j", "1")
    expected_rounds <- read_text(file.path(case$folder, "rounds.txt"))
    results <- lapply(c(1, 3), function(t) simulate_case(case, rounds = 9, intervals = 12, threads = t,
                                                        each_round = TRUE))
    for (res in results) {
      expect_identical(table_text(res), expected, label = kind)
      expect_identical(rounds_text(res), expected_rounds, label = kind)
      expect_identical(attr(res, "round_events"), attr(results[[1]], "round_events"))
    }
    expect_equal(attr(results[[2]], "threads"), 3)
    for (t in c(1, 3)) expect_identical(table_text(dazov_run_config(config, threads = t)), expected, label = kind)
  }
})

test_that("every round is a part of the mean, and a drawn seed replays", {
  case <- make_case("directed_weighted")
  res <- simulate_case(case, rounds = 6, intervals = 8, each_round = TRUE)
  rounds <- attr(res, "rounds")
  expect_identical(nrow(rounds), 6L * 9L * 3L)
  sums <- tapply(rounds$count, list(rounds$time, rounds$compartment), sum)
  expect_equal(as.numeric(t(sums[order(as.numeric(rownames(sums))), ])) / 6, res$mean)
  drawn <- modifyList(settings, list(seed = NULL))
  first <- do.call(dazov_simulate, c(list(case$model, case$initial), drawn))
  other <- do.call(dazov_simulate, c(list(case$model, case$initial), drawn))
  expect_false(identical(attr(first, "seed"), attr(other, "seed")))
  again <- do.call(dazov_simulate, c(list(case$model, case$initial), modifyList(drawn, list(seed = attr(first, "seed")))))
  expect_identical(again$time, first$time)
  expect_identical(attr(again, "initial"), attr(first, "initial"))
})
