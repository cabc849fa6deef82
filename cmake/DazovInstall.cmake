# What `cmake --install` puts under the prefix, and the Debian package that
# cpack makes of the same files:
#   bin/dazov_nrm, bin/dazov-netgen (tools/netgen), bin/dazov-plot (tools/plot)
#   share/man/man1/dazov_nrm.1
#   share/doc/dazov/: the documents and the examples, laid out as in the
#   source tree so that their links hold, with the bundled para.txt; copied
#   to a folder of one's own, `dazov_nrm` runs the bundled example there.
# The Python module installs with pip instead (pyproject.toml).
include(GNUInstallDirs)
set(DAZOV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/dazov)

# The programs are linked with their installed run path: the folders of the
# libraries outside the system's own (Open MPI's, wherever it lives), so the
# build and the installed copy are the same file and nothing is rewritten.
set_target_properties(dazov_nrm netgen PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH_USE_LINK_PATH ON)
install(TARGETS dazov_nrm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The helpers get the project's prefix on the system's path, where "netgen"
# and "plot" would be anybody's.
install(PROGRAMS $<TARGET_FILE:netgen> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME dazov-netgen)
install(PROGRAMS tools/plot DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME dazov-plot)
install(FILES docs/dazov_nrm.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES README.md CHANGELOG.md CONTRIBUTING.md para.txt DESTINATION ${DAZOV_DOC_DIR})
install(DIRECTORY docs/ DESTINATION ${DAZOV_DOC_DIR}/docs FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(DIRECTORY examples DESTINATION ${DAZOV_DOC_DIR} PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
install(FILES tools/README.md DESTINATION ${DAZOV_DOC_DIR}/tools)
install(DIRECTORY bench/ DESTINATION ${DAZOV_DOC_DIR}/bench FILES_MATCHING PATTERN "*.md")

# cpack -G DEB: dpkg-shlibdeps (dpkg-dev) finds the libraries' packages of
# the installed programs (libc6, libstdc++6, libgcc-s1, and libopenmpi3 for
# the MPI build); dazov-plot adds its interpreter and libraries.
set(CPACK_PACKAGE_NAME dazov)
set(CPACK_PACKAGE_VENDOR "dazov_nrm maintainers")
set(CPACK_PACKAGE_CONTACT "dazov_nrm maintainers <maintainers@users.noreply.c-seed-8f19cd0d.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "exact stochastic compartment models on multi-layer networks (next-reaction method)")
set(CPACK_PACKAGE_DESCRIPTION
    "dazov_nrm simulates continuous-time stochastic compartment models (SIS, SIR, SEIR, competing\n\
contagions) on large networks with one or more layers of edges, event by event, by the\n\
next-reaction method. dazov-netgen writes random networks; dazov-plot draws the results.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-matplotlib, python3-numpy")
if(DAZOV_MPI)
  # mpirun, to start the ranks of a job; the program runs without it.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openmpi-bin")
endif()
include(CPack)
