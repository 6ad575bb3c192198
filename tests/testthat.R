library(testthat)
library(Orvanel)

test_check("Orvanel")
