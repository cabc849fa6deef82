# Every refused input raises an R error of class dazov_error with the
# program's message (or the package's own, naming the item), prints
# nothing, and leaves the package usable: the next call runs.

sir_model <- function() {
  ring <- data.frame(from = 1:12, to = c(2:12, 1))
  dazov_model(c("S", "I", "R"), c("I->R" = 0.5), list(dazov_layer(ring, "I", c("S->I" = 1.5)),
                                                       dazov_layer(ring[1:6, ], "I", c("S->I" = 0.5))))
}
sir_initial <- c("I", rep("S", 11))

# The call that must work after every refusal, and its events.
works <- function(model, expected) {
  log <- dazov_simulate(model, sir_initial, max_time = 50, seed = 3)
  expect_identical(log$time, expected$time)
}

expect_refused <- function(call, message, class = "dazov_error") {
  printed <- utils::capture.output(
    err <- tryCatch(call, error = identity), type = "output")
  expect_s3_class(err, class)
  expect_true(grepl(message, conditionMessage(err), fixed = TRUE),
              label = sprintf("[%s] holds [%s]", conditionMessage(err), message))
  expect_identical(printed, character())
}

test_that("refused models and settings raise the package's errors, and the next call works", {
  model <- sir_model()
  expected <- dazov_simulate(model, sir_initial, max_time = 50, seed = 3)
  edges <- data.frame(from = 1:3, to = 2:4)
  refusals <- list(
    list(quote(dazov_simulate(model, sir_initial, max_time = -1)), "max_time must be a number, not negative"),
    list(quote(dazov_simulate(model, sir_initial[-1], max_time = 1)), "initial state: 11 values for 12 nodes"),
    list(quote(dazov_simulate(model, replace(sir_initial, 4, "X"), max_time = 1)),
         "initial state of node 4: unknown compartment \"X\""),
    list(quote(dazov_simulate(model, list(I = 13), max_time = 1)), "initial state: unknown node 13 (the ids are 1 .. 12)"),
    list(quote(dazov_simulate(model, dazov_counts(c(I = 2, S = 3)), max_time = 1)),
         "dazov_counts: 5 nodes counted, the network has 12; give one compartment -1 for the rest"),
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, intervals = 5)), "intervals needs several rounds"),
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, rounds = 2.5)), "rounds must be a whole number"),
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, seed = "12x")), "seed must be a whole number"),
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, seed = "18446744073709551616")), "seed must be"),
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, each_round = TRUE)), "each_round = TRUE needs several rounds"),
    list(quote(dazov_simulate(model, sir_initial, max_time = Inf, rounds = 3)), "max_time must be finite for several rounds"),
    list(quote(dazov_model(c("S", "I"), c("S->X" = 1))), "nodal rates: unknown compartment \"X\" (the compartments are S, I)"),
    list(quote(dazov_model(c("S", "I"), c("S->I" = -1))), "nodal rates: the rate S -> I is -1; rates must be finite"),
    list(quote(dazov_model(c("S", "S"))), "compartments: names must be distinct"),
    list(quote(dazov_model(c("S", "time"))), "compartments: \"time\" is a column of the event log"),
    list(quote(dazov_model(c("S", "I"), NULL, list(dazov_layer(edges, "I", matrix(1, 3, 3))))),
         "layers[[1]] edge-based rates: expected a 2 x 2 matrix, got 3 x 3"),
    list(quote(dazov_model(c("S", "I"), NULL, list(dazov_layer(edges, "I")), first_node = 2)),
         "layers[[1]]: edge 1 has source id 1 outside the node ids 2 .. 4"),
    list(quote(dazov_model(c("S", "I"), NULL, list(dazov_layer(cbind(edges, w = c(1, NaN, 1)), "I")))),
         "layers[[1]]: edge 2 has weight NaN; weights must be finite and not negative"),
    list(quote(dazov_layer(list(1, 2), "I")), "dazov_layer edges: expected an igraph graph, a data frame or a matrix"),
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, schedule = list(list("scale", 1, 3, 0.5)))),
         "schedule[[1]]: layer 3 is not a layer of the model (1 .. 2)"),
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, schedule = list(list("vaccinate", 1, 3, "S", "R")))),
         "schedule[[1]]: expected an action list(kind, time, ...)"),
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, schedule = list(list("move", 1, 3, "S", "X")))),
         "schedule[[1]] to: unknown compartment \"X\""),
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, schedule = list(list("scale", 1, 1)))),
         "schedule[[1]]: 3 fields, expected 4"),
    # The engine's own reasons for an action.
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, schedule = list(list("nodal", 2, "I", "R", 1),
                                                                              list("scale", 1, 1, 0)))),
         "schedule[[2]]: time[1] is earlier than the time of the line before[2]"),
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, schedule = list(list("edged", 1, 1, "S", "I", -0.5)))),
         "schedule[[1]]: rate[-0.5] is negative"),
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, schedule = list(list("move", 1, 3, "S", "S")))),
         "schedule[[1]]: a move needs two different compartments"),
    list(quote(dazov_simulate(model, sir_initial, max_time = 1, schedule = list(list("nodal", Inf, "I", "R", 1)))),
         "schedule[[1]]: time[inf] is not finite"),
    # The engine's refusal of a rate that the inducer weight carries beyond the doubles.
    list(quote(dazov_simulate(dazov_model(c("S", "I"), NULL, list(dazov_layer(cbind(edges, w = 1e300), "I", c("S->I" = 1e10)))),
                              c("I", "S", "S", "S"), max_time = 1)),
         "rate[0 -> 1] of layer[0] [1e+10] times the inducer weight [2e+300] of node[2] (its edges in), summed over its row and the layers, is not finite"))
  for (case in refusals) {
    expect_refused(eval(case[[1]]), case[[2]])
    works(model, expected)
  }
})

test_that("arrays that do not fit in memory are refused before the run, as memory errors", {
  model <- sir_model()
  expected <- dazov_simulate(model, sir_initial, max_time = 50, seed = 3)
  expect_refused(dazov_simulate(model, sir_initial, max_time = 1, max_events = 1e15),
                 "(max_events) need [ ", class = "dazov_memory_error")
  expect_refused(dazov_simulate(model, sir_initial, max_time = 1, rounds = 1e15, intervals = 1e6, each_round = TRUE),
                 "with each_round need [ ", class = "dazov_memory_error")
  works(model, expected)
})

# Configurations the program refuses: the package's error carries the last
# line the program printed.
test_that("refused configurations raise the program's own message", {
  folder <- tempfile("refused")
  dir.create(folder)
  good <- function(...) {
    write_config(folder, layers = list(list(edges = cbind(0:4, 1:5), rates = rbind(c(0, 1), 0))),
                 nodal = rbind(0, c(1, 0)), inducers = 1, directed = FALSE, status = c("1", rep("0", 5)),
                 node_range = c(0, 5), ...)
  }
  edit <- function(path, from, to) writeLines(sub(from, to, readLines(path)), path)
  configs <- list(
    missing_file = function() file.path(folder, "absent.txt"),
    missing_edges = function() { p <- good(); edit(p, "layer0.txt", "nowhere.txt"); p },
    max_time_word = function() { p <- good(max_time = 7); edit(p, "^7$", "soon"); p },
    status_out_of_range = function() { p <- good(); writeLines(c("1", "5", rep("0", 4)), file.path(folder, "status.txt")); p },
    rate_overflow = function() {
      write_config(folder, layers = list(list(edges = cbind(0:4, 1:5, 1e300), rates = rbind(c(0, 1e10), 0))),
                   nodal = rbind(0, c(1, 0)), inducers = 1, directed = FALSE, status = c("1", rep("0", 5)),
                   node_range = c(0, 5))
    })
  model <- sir_model()
  expected <- dazov_simulate(model, sir_initial, max_time = 50, seed = 3)
  for (name in names(configs)) {
    config <- configs[[name]]()
    run <- run_program_raw(config)
    expect_false(run$status == 0, label = name)
    lines <- trimws(run$output[nzchar(trimws(run$output))])
    message <- utils::tail(lines, 1)
    if (startsWith(message, "reason: ")) message <- paste(utils::tail(lines, 2), collapse = "; ")
    expect_refused(dazov_run_config(config), message)
    works(model, expected)
  }
  # The program's own refused case of the end-to-end tests, from its folder.
  case <- file.path(source_dir(), "tests", "e2e", "params_schedule_refused")
  old <- setwd(case)
  on.exit(setwd(old))
  lines <- trimws(readLines("stdout"))
  expect_refused(dazov_run_config("para.txt"), utils::tail(lines[nzchar(lines)], 1))
})
