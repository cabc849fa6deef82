# docs/r.md runs: its R code blocks, in order, in a fresh folder; an output
# shown after a block ("    ## " lines) is what the block's last value
# prints; and its picture is the PNG that the first example draws.

doc_blocks <- function(lines) {
  blocks <- list()
  i <- 1
  while (i <= length(lines)) {
    if (lines[i] == "```r") {
      end <- i + match("```", lines[(i + 1):length(lines)])
      code <- lines[(i + 1):(end - 1)]
      rest <- lines[-(1:end)]
      rest <- rest[cumsum(nzchar(rest)) > 0]
      shown <- if (length(rest) && startsWith(rest[1], "    ## ")) {
        sub("^    ## ", "", rest[seq_len(match(FALSE, startsWith(rest, "    ## "), nomatch = length(rest) + 1) - 1)])
      }
      blocks[[length(blocks) + 1]] <- list(code = code, shown = shown)
      i <- end + 1
    } else {
      i <- i + 1
    }
  }
  blocks
}

png_size <- function(path) {
  bytes <- readBin(path, "raw", 24)
  expect_identical(bytes[2:4], charToRaw("PNG"))
  c(readBin(bytes[17:20], "integer", endian = "big"), readBin(bytes[21:24], "integer", endian = "big"))
}

test_that("every code block of docs/r.md runs and shows what it prints", {
  skip_if_not_installed("igraph")
  doc <- file.path(source_dir(), "docs", "r.md")
  blocks <- doc_blocks(readLines(doc))
  expect_gte(length(blocks), 5)
  folder <- tempfile("docs")
  dir.create(folder)
  old <- setwd(folder)
  on.exit(setwd(old))
  env <- new.env(parent = globalenv())
  for (block in blocks) {
    value <- withVisible(eval(parse(text = block$code), envir = env))
    if (!is.null(block$shown)) {
      printed <- utils::capture.output(print(value$value))
      expect_identical(printed, block$shown)
    }
  }
  expect_identical(png_size("r_sir_band.png"), png_size(file.path(source_dir(), "docs", "r_sir_band.png")))
  # The first example's model is the ten lines' SIR.
  expect_lte(length(blocks[[1]]$code), 10)
})
