# plot() of the frames in base graphics: the curves of every compartment
# against time, with the central band of the rounds where they are kept,
# as tools/plot draws them.

.band_check <- function(band) {
  if (!is.numeric(band) || length(band) != 1 || is.na(band) || band <= 0 || band >= 100)
    .refuse(sprintf("band must be a percentage above 0 and below 100 (90 draws the 5 %% to 95 %% band), got %s",
                    .show(band)))
  c((100 - band) / 200, 1 - (100 - band) / 200)
}

# A statistic of the rounds at every time (rows) and compartment (columns).
.by_time <- function(rounds, f) {
  times <- sort(unique(rounds$time))
  m <- tapply(rounds$count, list(factor(rounds$time, levels = times), rounds$compartment), f)
  list(times = times, values = matrix(as.numeric(m), nrow = nrow(m), dimnames = dimnames(m)))
}

.draw <- function(times, values, names, low = NULL, high = NULL, type = "l", xlab = "time",
                  ylab = "nodes", main = NULL, legend_at = "right", ...) {
  colours <- grDevices::hcl.colors(max(length(names), 2), "Dark 3")[seq_along(names)]
  range <- range(c(values, low, high), na.rm = TRUE)
  graphics::matplot(times, values, type = "n", xlab = xlab, ylab = ylab, main = main, ylim = range, ...)
  if (!is.null(low)) {
    for (c in seq_along(names))
      graphics::polygon(c(times, rev(times)), c(low[, c], rev(high[, c])), border = NA,
                        col = grDevices::adjustcolor(colours[c], alpha.f = 0.25))
  }
  for (c in seq_along(names)) graphics::lines(times, values[, c], type = type, col = colours[c], lwd = 2)
  graphics::legend(legend_at, legend = names, col = colours, lwd = 2, bty = "n")
  invisible(NULL)
}

plot.dazov_mean <- function(x, band = 90, main = "mean of the rounds", ...) {
  names <- levels(x$compartment)
  times <- sort(unique(x$time))
  values <- sapply(names, function(c) {
    part <- x[x$compartment == c, ]
    part$mean[match(times, part$time)]
  })
  values <- matrix(values, nrow = length(times))
  rounds <- attr(x, "rounds")
  low <- high <- NULL
  if (!is.null(rounds)) {
    probs <- .band_check(band)
    lows <- .by_time(rounds, function(v) stats::quantile(v, probs[1], names = FALSE))
    highs <- .by_time(rounds, function(v) stats::quantile(v, probs[2], names = FALSE))
    at <- match(times, lows$times)
    low <- lows$values[at, names, drop = FALSE]
    high <- highs$values[at, names, drop = FALSE]
    if (missing(main)) main <- sprintf("mean of %d rounds, %g %% of them in the band", max(rounds$round), band)
  }
  .draw(times, values, names, low, high, main = main, ...)
}

plot.dazov_rounds <- function(x, band = 90, main = NULL, ...) {
  probs <- .band_check(band)
  names <- levels(x$compartment)
  median <- .by_time(x, stats::median)
  low <- .by_time(x, function(v) stats::quantile(v, probs[1], names = FALSE))
  high <- .by_time(x, function(v) stats::quantile(v, probs[2], names = FALSE))
  if (is.null(main)) main <- sprintf("median of %d rounds, %g %% of them in the band", length(unique(x$round)), band)
  .draw(median$times, median$values[, names, drop = FALSE], names, low$values[, names, drop = FALSE],
        high$values[, names, drop = FALSE], main = main, ...)
}

plot.dazov_events <- function(x, main = "one round", ...) {
  names <- attr(x, "compartments")
  start <- attr(x, "initial_population")
  times <- c(0, x$time)
  values <- sapply(seq_along(names), function(c) c(start[[c]], x[[names[c]]]))
  values <- matrix(values, nrow = length(times))
  .draw(times, values, names, type = "s", main = main, ...)
}
