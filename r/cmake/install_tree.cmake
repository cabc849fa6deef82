# The package's source tree as the tarball holds it: this folder's files,
# with the engine's sources in src/engine/. Files keep their times, so that
# an install in the tree compiles again only what changed; files gone from
# the engine are removed from the tree.
# cmake -DPACKAGE=r -DENGINE=src -DTREE=<build>/r/dazov [-DR=R -DLIBRARY=lib -DLOG=log] -P install_tree.cmake
foreach(var PACKAGE ENGINE TREE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_tree.cmake needs -D${var}=...")
  endif()
endforeach()
file(GLOB_RECURSE wanted RELATIVE ${PACKAGE} ${PACKAGE}/*)
list(FILTER wanted EXCLUDE REGEX "^(CMakeLists.txt|cmake/|src/.*\\.(o|so|dll)$|src/Makevars$|.*\\.Rcheck/)")
file(GLOB engine_files RELATIVE ${ENGINE} ${ENGINE}/*.cpp ${ENGINE}/*.h)
foreach(file ${engine_files})
  list(APPEND wanted src/engine/${file})
endforeach()
file(GLOB_RECURSE present RELATIVE ${TREE} ${TREE}/*)
list(FILTER present EXCLUDE REGEX "^src/.*\\.(o|so|dll)$|^src/Makevars$")
foreach(file ${present})
  if(NOT file IN_LIST wanted)
    file(REMOVE ${TREE}/${file})
  endif()
endforeach()
foreach(file ${wanted})
  if(file MATCHES "^src/engine/(.*)$")
    set(from ${ENGINE}/${CMAKE_MATCH_1})
  else()
    set(from ${PACKAGE}/${file})
  endif()
  get_filename_component(dir ${TREE}/${file} DIRECTORY)
  file(COPY ${from} DESTINATION ${dir})
endforeach()

# Then the install from the tree into LIBRARY, two compiles at a time.
if(DEFINED LIBRARY)
  file(MAKE_DIRECTORY ${LIBRARY})
  set(ENV{MAKEFLAGS} -j2)
  execute_process(COMMAND ${R} CMD INSTALL --no-test-load --library=${LIBRARY} ${TREE} OUTPUT_FILE ${LOG}
                  ERROR_FILE ${LOG} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(READ ${LOG} text)
    message(FATAL_ERROR "R CMD INSTALL of ${TREE} failed (${LOG}):\n${text}")
  endif()
endif()
