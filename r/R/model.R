# The model in R's terms: compartment names, rates by name or as matrices,
# layers from igraph graphs, data frames or matrices, and the initial state.
# Everything is checked and turned into plain vectors here, once, so that a
# model serves any number of dazov_simulate() calls.

.max_nodes <- 4294967295  # node ids are 32-bit, and so is the end of their range

# Columns of the event log; no compartment may take their names.
.log_columns <- c("time", "total_rate", "node", "from", "to", "move", "inducers")

.type_name <- function(x) class(x)[1]

# Raises the package's error: a condition of class dazov_error (and
# dazov_memory_error for memory), without the call, so that the message is
# what the user sees.
.refuse <- function(message, memory = FALSE) {
  classes <- c(if (memory) "dazov_memory_error", "dazov_error", "error", "condition")
  stop(structure(class = classes, list(message = message, call = NULL)))
}

.is_whole <- function(x) is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) && x == floor(x)

.is_flag <- function(x) is.logical(x) && length(x) == 1 && !is.na(x)

.show <- function(x) paste(deparse(x, width.cutoff = 60)[1], collapse = "")

dazov_layer <- function(edges, inducer, rates = NULL, weight = "weight", directed = NULL) {
  if (!(inherits(edges, "igraph") || is.data.frame(edges) || is.matrix(edges)))
    .refuse(sprintf(paste("dazov_layer edges: expected an igraph graph, a data frame or a matrix of 2 or 3",
                          "columns, got %s"), .type_name(edges)))
  if (length(inducer) != 1 || !(is.character(inducer) || is.factor(inducer) || .is_whole(inducer)))
    .refuse(sprintf("dazov_layer inducer: expected a compartment name or index, got %s", .show(inducer)))
  if (!is.null(rates) && !(is.numeric(rates) || is.list(rates)))
    .refuse(sprintf(paste("dazov_layer rates: expected an M x M matrix or a named vector like",
                          "c(\"S->I\" = 0.3), got %s"), .type_name(rates)))
  if (!is.null(weight) && !(is.character(weight) && length(weight) == 1 && !is.na(weight)))
    .refuse(sprintf("dazov_layer weight: expected the name of an edge attribute or NULL, got %s", .show(weight)))
  if (!is.null(directed) && !.is_flag(directed))
    .refuse(sprintf("dazov_layer directed: expected TRUE, FALSE or NULL, got %s", .show(directed)))
  if (inherits(edges, "igraph")) {
    if (!requireNamespace("igraph", quietly = TRUE))
      .refuse("dazov_layer: an igraph graph needs the package igraph")
    graph_directed <- igraph::is_directed(edges)
    if (!is.null(directed) && directed != graph_directed)
      .refuse(sprintf("dazov_layer: directed = %s contradicts the %s graph", directed,
                      if (graph_directed) "directed" else "undirected"))
    directed <- graph_directed
  } else if (is.null(directed)) {
    directed <- FALSE
  }
  if (is.factor(inducer)) inducer <- as.character(inducer)
  structure(list(edges = edges, inducer = inducer, rates = rates, weight = weight, directed = directed),
            class = "dazov_layer")
}

print.dazov_layer <- function(x, ...) {
  cat(sprintf("<dazov_layer: %s, inducer %s>\n", if (x$directed) "directed" else "undirected",
              .show(x$inducer)))
  invisible(x)
}

# The edges of a layer as given: endpoints (numbers or labels), weights or
# NULL, and the vertices of an igraph graph (its names, or its count).
.layer_edges <- function(layer, what) {
  e <- layer$edges
  if (inherits(e, "igraph")) {
    ends <- igraph::as_edgelist(e, names = FALSE)
    names <- igraph::vertex_attr(e, "name")
    weights <- NULL
    if (!is.null(layer$weight) && layer$weight %in% igraph::edge_attr_names(e)) {
      weights <- igraph::edge_attr(e, layer$weight)
      if (!is.numeric(weights))
        .refuse(sprintf("%s: the edge attribute %s must be a number on every edge", what, layer$weight))
      # An edge without the attribute counts with weight 1.
      weights[is.na(weights)] <- 1
    }
    if (!is.null(names)) {
      return(list(from = names[ends[, 1]], to = names[ends[, 2]], weights = weights, labels = names))
    }
    return(list(from = as.numeric(ends[, 1]), to = as.numeric(ends[, 2]), weights = weights,
                vertices = igraph::vcount(e)))
  }
  if (!(ncol(e) %in% c(2, 3)))
    .refuse(sprintf("%s: an edge table has 2 or 3 columns (from, to[, weight]), got %d", what, ncol(e)))
  column <- function(j) {
    x <- if (is.data.frame(e)) e[[j]] else e[, j]
    if (is.factor(x)) as.character(x) else x
  }
  from <- column(1)
  to <- column(2)
  if (is.character(from) != is.character(to))
    .refuse(sprintf("%s: the two endpoint columns must both be node ids or both be node labels", what))
  if (!is.character(from) && !(is.numeric(from) && is.numeric(to)))
    .refuse(sprintf("%s: the endpoints must be node ids (numbers) or node labels (strings)", what))
  weights <- NULL
  if (ncol(e) == 3) {
    weights <- column(3)
    if (!is.numeric(weights)) .refuse(sprintf("%s: the weights (column 3) must be numbers", what))
    weights <- as.numeric(weights)
  }
  list(from = if (is.character(from)) from else as.numeric(from),
       to = if (is.character(to)) to else as.numeric(to), weights = weights)
}

.compartment_index <- function(model_names, c, what) {
  if (is.factor(c)) c <- as.character(c)
  if (length(c) == 1 && is.character(c) && !is.na(c)) {
    i <- match(c, model_names)
    if (!is.na(i)) return(i)
  } else if (.is_whole(c) && c >= 1 && c <= length(model_names)) {
    return(as.integer(c))
  }
  .refuse(sprintf("%s: unknown compartment %s (the compartments are %s)", what, .show(c),
                  paste(model_names, collapse = ", ")))
}

# An M x M matrix [from, to] of rates from a matrix (by position, or by its
# dimnames when they name the compartments) or a named vector c("S->I" = 0.3).
.rates <- function(names, rates, what) {
  M <- length(names)
  matrix <- matrix(0, M, M)
  if (is.null(rates)) return(matrix)
  if (is.matrix(rates)) {
    if (!is.numeric(rates)) .refuse(sprintf("%s: expected a numeric matrix, got %s", what, typeof(rates)))
    if (!identical(dim(rates), c(M, M)))
      .refuse(sprintf("%s: expected a %d x %d matrix, got %d x %d", what, M, M, nrow(rates), ncol(rates)))
    dn <- dimnames(rates)
    if (!is.null(dn[[1]]) && !is.null(dn[[2]]) && setequal(dn[[1]], names) && setequal(dn[[2]], names))
      rates <- rates[names, names, drop = FALSE]
    matrix[] <- as.numeric(rates)
  } else {
    keys <- names(rates)
    if (is.null(keys) || anyNA(keys) || any(keys == ""))
      .refuse(sprintf("%s: a vector of rates needs names like \"S->I\"", what))
    for (i in seq_along(rates)) {
      value <- rates[[i]]
      parts <- trimws(strsplit(keys[i], "->", fixed = TRUE)[[1]])
      if (length(parts) != 2 || any(parts == ""))
        .refuse(sprintf("%s: the name %s is not of the form \"from->to\"", what, .show(keys[i])))
      ends <- vapply(parts, function(p) {
        number <- suppressWarnings(as.numeric(p))
        ref <- if (p %in% names || is.na(number)) p else number
        .compartment_index(names, ref, what)
      }, integer(1))
      if (!is.numeric(value) || length(value) != 1)
        .refuse(sprintf("%s: the rate %s is not a number: %s", what, keys[i], .show(value)))
      matrix[ends[1], ends[2]] <- value
    }
  }
  bad <- which(!(is.finite(matrix) & matrix >= 0), arr.ind = TRUE)
  if (nrow(bad) > 0)
    .refuse(sprintf("%s: the rate %s -> %s is %s; rates must be finite and not negative", what,
                    names[bad[1, 1]], names[bad[1, 2]], format(matrix[bad[1, 1], bad[1, 2]])))
  matrix
}

dazov_model <- function(compartments, nodal = NULL, layers = list(), nodes = NULL, first_node = NULL) {
  if (is.numeric(compartments) && length(compartments) == 1) {
    if (!.is_whole(compartments) || compartments < 1)
      .refuse("compartments: the model needs at least one compartment")
    names <- as.character(seq_len(compartments))
  } else if (is.character(compartments) || is.factor(compartments)) {
    names <- as.character(compartments)
    if (length(names) == 0) .refuse("compartments: the model needs at least one compartment")
    if (anyNA(names) || any(names == "")) .refuse("compartments: names must not be empty")
    if (anyDuplicated(names)) .refuse(sprintf("compartments: names must be distinct, got %s", .show(names)))
  } else {
    .refuse(sprintf("compartments: expected the names or their number, got %s", .type_name(compartments)))
  }
  taken <- intersect(names, .log_columns)
  if (length(taken))
    .refuse(sprintf("compartments: %s is a column of the event log (%s); give the compartment another name",
                    .show(taken[1]), paste(.log_columns, collapse = ", ")))
  if (inherits(layers, "dazov_layer")) layers <- list(layers)
  if (!is.list(layers)) .refuse(sprintf("layers: expected a list of dazov_layer, got %s", .type_name(layers)))
  for (k in seq_along(layers))
    if (!inherits(layers[[k]], "dazov_layer"))
      .refuse(sprintf("layers[[%d]]: expected a dazov_layer, got %s", k, .type_name(layers[[k]])))
  if (!is.null(first_node) && !(.is_whole(first_node) && first_node >= 0))
    .refuse(sprintf("first_node: expected a whole number, not negative, got %s", .show(first_node)))
  if (!is.null(nodes) && !(is.atomic(nodes) && length(nodes) >= 1))
    .refuse(sprintf("nodes: expected a count or the node labels, got %s", .type_name(nodes)))
  nodal <- .rates(names, nodal, "nodal rates")
  edges <- lapply(seq_along(layers), function(k) .layer_edges(layers[[k]], sprintf("layers[[%d]]", k)))
  net <- .resolve_nodes(edges, nodes, first_node)
  resolved <- lapply(seq_along(layers), function(k) {
    what <- sprintf("layers[[%d]]", k)
    .resolve_layer(names, net, layers[[k]], edges[[k]], what)
  })
  structure(list(compartments = names, nodal = nodal, layers = resolved, labels = net$labels,
                 first_node = net$first, num_nodes = net$count),
            class = "dazov_model")
}

print.dazov_model <- function(x, ...) {
  cat(sprintf("<dazov_model: compartments %s; %d nodes; %d layer%s>\n", paste(x$compartments, collapse = ", "),
              x$num_nodes, length(x$layers), if (length(x$layers) == 1) "" else "s"))
  invisible(x)
}

# The nodes: labels (from igraph's names, string endpoints or `nodes`), or
# the ids first .. first + count - 1.
.resolve_nodes <- function(edges, nodes, first_node) {
  labelled <- vapply(edges, function(e) is.character(e$from) || !is.null(e$labels), logical(1))
  given_labels <- !is.null(nodes) && !(is.numeric(nodes) && length(nodes) == 1)
  if (given_labels || any(labelled)) {
    if (!is.null(first_node)) .refuse("first_node applies only to a network of node ids, not of labels")
    if (given_labels) {
      labels <- as.character(nodes)
      if (anyNA(labels) || anyDuplicated(labels)) .refuse("nodes: the labels must be distinct")
    } else {
      if (!is.null(nodes)) .refuse("nodes: a network of labelled nodes needs the node labels, not a count")
      seen <- unlist(lapply(edges[labelled], function(e) {
        if (!is.null(e$labels)) e$labels else as.vector(rbind(e$from, e$to))
      }))
      labels <- unique(seen)
    }
    return(list(labels = labels, first = 0, count = length(labels)))
  }
  first <- if (is.null(first_node)) 1 else first_node
  if (!is.null(nodes)) {
    if (!.is_whole(nodes) || nodes < 1) .refuse("nodes: the network needs at least one node")
    count <- nodes
  } else {
    largest <- max(-1, unlist(lapply(edges, function(e) c(e$from, e$to, e$vertices))), na.rm = TRUE)
    if (largest < first) .refuse("nodes: the layers hold no edge; give the number of nodes")
    count <- largest + 1 - first
  }
  if (first + count > .max_nodes)
    .refuse(sprintf("nodes: %.0f nodes from id %.0f exceed the largest id %.0f", count, first, .max_nodes - 1))
  list(labels = NULL, first = first, count = count)
}

# The engine's ids of the endpoints of one column, checked.
.engine_ids <- function(net, ends, what, name) {
  if (!is.null(net$labels)) {
    if (is.character(ends)) {
      ids <- match(ends, net$labels)
      bad <- which(is.na(ids))
      if (length(bad)) .refuse(sprintf("%s: edge %d has %s %s, which is not a node", what, bad[1], name,
                                       .show(ends[bad[1]])))
      return(ids - 1)
    }
    # Numbers beside labels are positions among them.
    ends <- ends - 1
  }
  lo <- net$first
  hi <- net$first + net$count - 1
  bad <- which(is.na(ends) | ends != floor(ends) | ends < lo | ends > hi)
  if (length(bad)) {
    j <- bad[1]
    if (is.null(net$labels)) {
      .refuse(sprintf("%s: edge %d has %s id %s outside the node ids %.0f .. %.0f", what, j, name,
                      format(ends[j]), lo, hi))
    }
    .refuse(sprintf("%s: edge %d has %s position %s outside the nodes 1 .. %.0f", what, j, name,
                    format(ends[j] + 1), net$count))
  }
  ends
}

.resolve_layer <- function(names, net, layer, e, what) {
  src <- .engine_ids(net, e$from, what, "source")
  dst <- .engine_ids(net, e$to, what, "destination")
  w <- e$weights
  if (!is.null(w)) {
    bad <- which(!(is.finite(w) & w >= 0))
    if (length(bad))
      .refuse(sprintf("%s: edge %d has weight %s; weights must be finite and not negative", what, bad[1],
                      format(w[bad[1]])))
  }
  list(src = src, dst = dst, weights = w,
       inducer = .compartment_index(names, layer$inducer, paste(what, "inducer")),
       rates = .rates(names, layer$rates, paste(what, "edge-based rates")), directed = layer$directed)
}

dazov_counts <- function(counts) {
  if (!is.numeric(counts) || length(counts) == 0)
    .refuse(sprintf("dazov_counts: expected a count per compartment, like c(S = -1, I = 10), got %s",
                    .type_name(counts)))
  structure(list(counts = counts), class = "dazov_counts")
}

print.dazov_counts <- function(x, ...) {
  shown <- if (is.null(names(x$counts))) format(x$counts) else paste(names(x$counts), x$counts, sep = " = ")
  cat(sprintf("<dazov_counts: %s>\n", paste(shown, collapse = ", ")))
  invisible(x)
}

.resolve_counts <- function(model, counts) {
  names <- model$compartments
  M <- length(names)
  n <- model$num_nodes
  given <- counts$counts
  values <- numeric(M)
  if (!is.null(names(given))) {
    for (i in seq_along(given)) values[.compartment_index(names, names(given)[i], "dazov_counts")] <- given[[i]]
  } else {
    if (length(given) != M) .refuse(sprintf("dazov_counts: %d counts given for %d compartments", length(given), M))
    values <- as.numeric(given)
  }
  for (c in seq_len(M))
    if (is.na(values[c]) || values[c] != floor(values[c]) || values[c] < -1)
      .refuse(sprintf("dazov_counts: the count %s of compartment %s is not a whole number of nodes (or -1 for the rest)",
                      format(values[c]), names[c]))
  rest <- which(values == -1)
  if (length(rest) > 1)
    .refuse(sprintf("dazov_counts: only one compartment may take the rest (-1), not %s",
                    paste(names[rest], collapse = ", ")))
  total <- sum(values[values >= 0])
  if (total > n) .refuse(sprintf("dazov_counts: %.0f nodes counted, the network has %.0f", total, n))
  if (length(rest)) {
    values[rest] <- n - total
  } else if (total < n) {
    .refuse(sprintf("dazov_counts: %.0f nodes counted, the network has %.0f; give one compartment -1 for the rest",
                    total, n))
  }
  values
}

# The position (from 0) of a node given by its id or label.
.node_positions <- function(model, nodes, what) {
  if (!is.null(model$labels)) {
    j <- match(as.character(nodes), model$labels)
    bad <- which(is.na(j))
    if (length(bad)) .refuse(sprintf("%s: unknown node %s", what, .show(nodes[bad[1]])))
    return(j - 1)
  }
  hi <- model$first_node + model$num_nodes - 1
  bad <- which(!is.numeric(nodes) | is.na(nodes) | nodes != floor(nodes) | nodes < model$first_node | nodes > hi)
  if (!is.numeric(nodes) || length(bad))
    .refuse(sprintf("%s: unknown node %s (the ids are %.0f .. %.0f)", what,
                    .show(if (length(bad)) nodes[bad[1]] else nodes[1]), model$first_node, hi))
  nodes - model$first_node
}

# list(status = compartment of every node from 0) or list(counts = ...).
.initial_state <- function(model, initial) {
  names <- model$compartments
  n <- model$num_nodes
  if (inherits(initial, "dazov_counts")) return(list(counts = .resolve_counts(model, initial)))
  if (is.list(initial) && !is.null(names(initial))) {
    # The compartments of the nodes named; the others start in the first.
    status <- integer(n)
    named <- logical(n)
    for (i in seq_along(initial)) {
      c <- .compartment_index(names, names(initial)[i], "initial state")
      at <- .node_positions(model, initial[[i]], "initial state") + 1
      clash <- which(named[at] & status[at] != c - 1)
      if (length(clash)) .refuse(sprintf("initial state: node %s is named in two compartments",
                                         .show(initial[[i]][clash[1]])))
      status[at] <- c - 1
      named[at] <- TRUE
    }
    return(list(status = status))
  }
  if (!is.atomic(initial) || is.null(initial))
    .refuse(sprintf(paste("initial state: expected one compartment per node, a list of nodes by compartment",
                          "like list(I = c(3, 17)), or dazov_counts(...), got %s"), .type_name(initial)))
  if (length(initial) != n) .refuse(sprintf("initial state: %d values for %.0f nodes", length(initial), n))
  if (is.factor(initial)) initial <- as.character(initial)
  status <- if (is.character(initial)) match(initial, names) else
    ifelse(!is.na(initial) & initial == floor(initial) & initial >= 1 & initial <= length(names), initial, NA)
  bad <- which(is.na(status))
  if (length(bad)) {
    node <- if (is.null(model$labels)) format(model$first_node + bad[1] - 1) else .show(model$labels[bad[1]])
    .refuse(sprintf("initial state of node %s: unknown compartment %s (the compartments are %s)", node,
                    .show(initial[bad[1]]), paste(names, collapse = ", ")))
  }
  list(status = as.integer(status - 1))
}

# The model as the engine takes it.
.engine_model <- function(model) {
  resolved <- model$layers
  weighted <- any(vapply(resolved, function(r) !is.null(r$weights), logical(1)))
  directed <- any(vapply(resolved, function(r) r$directed, logical(1)))
  layers <- lapply(resolved, function(r) {
    src <- r$src
    dst <- r$dst
    w <- r$weights
    if (weighted && is.null(w)) w <- rep(1, length(src))
    if (directed && !r$directed) {
      # Beside directed layers an undirected one is stored as its edges both
      # ways, in the layout of an undirected edge file.
      both <- c(src, dst)
      dst <- c(dst, src)
      src <- both
      if (!is.null(w)) w <- c(w, w)
    }
    list(src = as.numeric(src), dst = as.numeric(dst), weight = w, inducer = r$inducer - 1, rates = r$rates)
  })
  list(comp_num = length(model$compartments), node_begin = model$first_node,
       node_end = model$first_node + model$num_nodes, nodal = model$nodal, layers = layers,
       directed = directed, weighted = weighted)
}
