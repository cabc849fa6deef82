# R CMD INSTALL r from the repository's folder: the package's configure
# finds the engine's sources in ../src. Run on a copy of r/ beside a link to
# src/, so that the compile leaves nothing in the source tree; then the
# installed package runs a small model.
# cmake -DR=R -DRSCRIPT=Rscript -DPACKAGE=r -DENGINE=src -DWORK=<build>/r/from_repository -P install_from_repository.cmake
cmake_minimum_required(VERSION 3.20)
foreach(var R RSCRIPT PACKAGE ENGINE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_from_repository.cmake needs -D${var}=...")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/library)
file(COPY ${PACKAGE}/ DESTINATION ${WORK}/r PATTERN "*.o" EXCLUDE PATTERN "*.so" EXCLUDE PATTERN "Makevars" EXCLUDE)
file(CREATE_LINK ${ENGINE} ${WORK}/src SYMBOLIC)
set(ENV{MAKEFLAGS} -j2)
execute_process(COMMAND ${R} CMD INSTALL --library=library r WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT status EQUAL 0 OR NOT out MATCHES "engine's sources from \\[${WORK}/src\\]")
  message(FATAL_ERROR "R CMD INSTALL r beside the repository's src/ failed")
endif()
execute_process(COMMAND ${RSCRIPT} -e "library(dazov, lib.loc = 'library'); m <- dazov_model(2, c('1->2' = 1), nodes = 3); \
x <- dazov_simulate(m, c(1, 1, 2), max_time = Inf, seed = 1); stopifnot(nrow(x) == 2, x[[\"2\"]][2] == 3); cat('ran', nrow(x), 'events\\n')"
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the package installed from r/ does not run")
endif()
