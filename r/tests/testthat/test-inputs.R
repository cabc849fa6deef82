# The forms a model can come in give the same model: igraph graphs (their
# names kept as node labels, their weights), data frames of ids or labels,
# matrices; rates as matrices or as named vectors; initial states by node,
# by compartment or by counts.

ids_log <- function(model, initial, ...) dazov_simulate(model, initial, max_time = 30, seed = 11, inducers = TRUE, ...)

test_that("an igraph graph, a data frame and a matrix of the same edges give the same run", {
  skip_if_not_installed("igraph")
  edges <- data.frame(from = c(1, 2, 3, 4, 5, 1, 2), to = c(2, 3, 4, 5, 6, 6, 5), weight = c(1, 2, 0.5, 1, 3, 1, 2))
  g <- igraph::graph_from_data_frame(edges, directed = TRUE, vertices = data.frame(name = 1:6))
  nodal <- c("I->R" = 0.4)
  rates <- matrix(c(0, 0, 0, 0.7, 0, 0, 0, 0, 0), 3, 3)  # S -> I, by position
  named <- c("S->I" = 0.7)
  initial <- c("I", "S", "S", "S", "S", "S")
  forms <- list(
    frame = dazov_model(c("S", "I", "R"), nodal, list(dazov_layer(edges, "I", named, directed = TRUE))),
    matrix = dazov_model(c("S", "I", "R"), nodal, list(dazov_layer(as.matrix(edges), 2, rates, directed = TRUE))),
    unnamed_graph = dazov_model(c("S", "I", "R"), nodal,
                                list(dazov_layer(igraph::delete_vertex_attr(g, "name"), "I", named))))
  logs <- lapply(forms, ids_log, initial = initial)
  for (log in logs[-1]) {
    expect_identical(log[, c("time", "total_rate", "node", "from", "to")], logs$frame[, c("time", "total_rate", "node", "from", "to")])
    expect_identical(log$inducers, logs$frame$inducers)
  }
  expect_gt(nrow(logs$frame), 3)
  # A named graph keeps its names as the node labels, here in another order.
  renamed <- igraph::set_vertex_attr(g, "name", value = letters[6:1])
  labelled <- dazov_model(c("S", "I", "R"), nodal, list(dazov_layer(renamed, "I", named)))
  log <- ids_log(labelled, list(I = "f"))
  expect_identical(log$time, logs$frame$time)
  expect_identical(log$node, letters[7 - logs$frame$node])
  expect_identical(names(attr(log, "initial")), letters[6:1])
  expect_identical(log$inducers[[1]][[2]], letters[7 - logs$frame$inducers[[1]][[2]]])
  # Without the weights the run differs.
  unweighted <- dazov_model(c("S", "I", "R"), nodal, list(dazov_layer(renamed, "I", named, weight = NULL)))
  expect_false(identical(ids_log(unweighted, list(I = "f"))$time, log$time))
  expect_error(dazov_layer(g, "I", named, directed = FALSE), "contradicts the directed graph", class = "dazov_error")
})

test_that("the initial state by node, by compartment and by index agree, and counts are placed from the seed", {
  ring <- data.frame(from = c("a", "b", "c", "d"), to = c("b", "c", "d", "a"))
  model <- dazov_model(c("S", "I"), c("I->S" = 1), list(dazov_layer(ring, "I", c("S->I" = 2))))
  expect_identical(model$labels, c("a", "b", "c", "d"))
  by_node <- ids_log(model, c("S", "I", "S", "S"))
  expect_identical(ids_log(model, list(I = "b"))$time, by_node$time)
  expect_identical(ids_log(model, factor(c("S", "I", "S", "S")))$time, by_node$time)
  expect_identical(ids_log(model, c(1, 2, 1, 1))$time, by_node$time)
  expect_true(all(by_node$node %in% letters[1:4]))
  placed <- lapply(1:2, function(i) dazov_simulate(model, dazov_counts(c(I = 1, S = -1)), max_time = 1, seed = 5))
  expect_identical(attr(placed[[1]], "initial"), attr(placed[[2]], "initial"))
  expect_equal(sum(attr(placed[[1]], "initial") == "I"), 1)
  expect_equal(unname(attr(placed[[1]], "initial_population")), c(3, 1))
})

test_that("a configuration loads as the model it describes", {
  folder <- tempfile("load")
  dir.create(folder)
  config <- write_config(folder, layers = list(list(edges = cbind(1:5, c(2:5, 1), c(0.5, 1, 1.5, 2, 2.5)),
                                                    rates = rbind(c(0, 1, 0), 0, 0))),
                         nodal = rbind(0, c(0, 0, 0.5), 0), inducers = 1, directed = TRUE,
                         status = c("2", "1", "1", "1", "1"), node_range = c(1, 5), status_begin = 1,
                         rounds = 3, intervals = 4, max_time = 6, seed = 9, schedule = c("2 scale 0 0.5", "3 move 1 2 3"))
  loaded <- dazov_load_config(config)
  expect_identical(loaded$model$compartments, c("1", "2", "3"))
  expect_equal(loaded$model$first_node, 1)
  expect_identical(loaded$settings[c("max_time", "rounds", "intervals", "seed")],
                   list(max_time = 6, rounds = 3, intervals = 4, seed = "9"))
  expect_identical(loaded$settings$schedule, list(list("scale", 2, 1, 0.5), list("move", 3, 1, "2", "3")))
  res <- do.call(dazov_simulate, c(list(loaded$model, loaded$initial), loaded$settings))
  expect_identical(res$mean, dazov_run_config(config)$mean)
  expect_s3_class(res, "dazov_mean")
})

test_that("the plot methods draw the frames", {
  ring <- data.frame(from = 1:30, to = c(2:30, 1))
  model <- dazov_model(c("S", "I", "R"), c("I->R" = 0.3), list(dazov_layer(ring, "I", c("S->I" = 1))))
  res <- dazov_simulate(model, list(I = 1:3), max_time = 10, rounds = 20, intervals = 10, seed = 1, each_round = TRUE)
  log <- dazov_simulate(model, list(I = 1:3), max_time = 10, seed = 1)
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  plot(res)
  plot(attr(res, "rounds"), band = 50)
  plot(log)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  expect_error(plot(res, band = 100), "band must be a percentage", class = "dazov_error")
})
