library(testthat)
library(dazov)

test_check("dazov")
