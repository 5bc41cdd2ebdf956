# Installed like a Debian program: programs in bin/, the docs in
# share/doc/vantor/, a man page per program in share/man/man1/, and CPack's
# .deb packages: vantor, and vantor-mpi beside it where MPI was found.
include(GNUInstallDirs)

set(VANTOR_MAINTAINER "vantor maintainers <maintainers@users.noreply.c-seed-dfd7f5f8.example>"
    CACHE STRING "The packages' maintainer, \"Name <address>\"")
if(NOT VANTOR_MAINTAINER MATCHES "^[^<>]*[^ <>] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "VANTOR_MAINTAINER must read \"Name <user@host.domain>\", not \"${VANTOR_MAINTAINER}\"")
endif()

# The installed programs carry no RUNPATH: they name libomp by its soname,
# which the loader finds where Debian's libomp5 links it into the multiarch
# directory (/usr/lib/x86_64-linux-gnu/libomp.so.5).
get_property(installed GLOBAL PROPERTY VANTOR_PROGRAMS_vantor)
get_property(installed_mpi GLOBAL PROPERTY VANTOR_PROGRAMS_mpi)
install(TARGETS ${installed} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vantor)
if(installed_mpi)
  install(TARGETS ${installed_mpi} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT mpi)
endif()

# The docs keep the source tree's shape, so the README's links to docs/
# resolve where they are installed.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT vantor)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT vantor
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "man" EXCLUDE)
# The node sweep's batch script, for sbatch.
install(PROGRAMS tools/slurm/vantor-node-sweep.sbatch DESTINATION ${CMAKE_INSTALL_DATADIR}/vantor
        COMPONENT vantor)
# The reference results, for vantor-compare against one's own.
install(DIRECTORY results/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/results COMPONENT vantor)

# Each package's copyright and changelog, where Debian keeps them. The
# changelog is the project's own; its newest entry names the version.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^vantor \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the newest entry is not version ${PROJECT_VERSION}: "
                      "\"${changelog_head}\"")
endif()
set(debian_dir ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${debian_dir}/copyright @ONLY)
add_custom_command(OUTPUT ${debian_dir}/changelog.gz
                   COMMAND gzip -n -9 -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
                           > ${debian_dir}/changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog VERBATIM)
add_custom_target(vantor_changelog ALL DEPENDS ${debian_dir}/changelog.gz)
set(doc_components vantor)
if(installed_mpi)
  list(APPEND doc_components mpi)
endif()
foreach(component ${doc_components})
  set(package vantor)
  if(component STREQUAL "mpi")
    set(package vantor-mpi)
  endif()
  install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# Man pages: from each program's --help with help2man where it runs here,
# with the sections its help lacks from cmake/man/NAME.h2m (help2man takes
# only "Usage:" for a synopsis); vantor and vantor-mpi, which have no
# --help, by hand.
set(man_dir ${PROJECT_BINARY_DIR}/man)
set(man_pages "")
set(man_sources "")
macro(vantor_man_page name source)
  list(APPEND man_sources ${source})
  add_custom_command(OUTPUT ${man_dir}/${name}.1.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
                     COMMAND gzip -n -9 -c ${source} > ${man_dir}/${name}.1.gz
                     DEPENDS ${source} ${ARGN} VERBATIM)
  list(APPEND man_pages ${man_dir}/${name}.1.gz)
endmacro()
vantor_man_page(vantor ${PROJECT_SOURCE_DIR}/docs/man/vantor.1)
if(TARGET vantor-mpi)
  vantor_man_page(vantor-mpi ${PROJECT_SOURCE_DIR}/docs/man/vantor-mpi.1)
endif()
find_program(HELP2MAN help2man)
# Sanitized programs would report on the runtime, not print their help.
if(HELP2MAN AND NOT CMAKE_CROSSCOMPILING AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  set(summary_vantor-verify "run vantor and check its final wavefields")
  set(summary_vantor-bench "vantor against the memory roofline and a plain OpenMP loop")
  set(summary_vantor-tune "search threads, blocks and schedules for the fastest vantor run")
  set(summary_vantor-compare "compare result files of the vantor programs")
  set(summary_vantor-block-bench "micro-benchmarks of vantor's block update")
  foreach(program vantor-verify vantor-bench vantor-tune vantor-compare vantor-block-bench)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(name ${program})
    add_custom_command(OUTPUT ${man_dir}/${name}.1
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
                       COMMAND ${HELP2MAN} --no-info --version-string=${PROJECT_VERSION}
                               --name=${summary_${program}} --output=${man_dir}/${name}.1
                               --include=${PROJECT_SOURCE_DIR}/cmake/man/${name}.h2m
                               $<TARGET_FILE:${program}>
                       DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/man/${name}.h2m VERBATIM)
    vantor_man_page(${name} ${man_dir}/${name}.1)
  endforeach()
else()
  message(STATUS "vantor: man pages of vantor and vantor-mpi only: help2man not found, a cross or a sanitized build")
endif()
add_custom_target(vantor_man ALL DEPENDS ${man_pages})
# Installed from their sources at install time, when the prefix is known:
# the docs' directory they name is the one installed beside them.
foreach(source ${man_sources})
  get_filename_component(name ${source} NAME_WE)
  set(component vantor)
  if(name MATCHES "^vantor-mpi")
    set(component mpi)
  endif()
  install(CODE "set(page \"${source}\")
set(name ${name})
set(work \"${man_dir}/installed\")
set(docdir \"${CMAKE_INSTALL_DOCDIR}\")
set(mandir \"${CMAKE_INSTALL_MANDIR}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/install_man.cmake\")"
          COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "3-D acoustic-wave finite-difference benchmark")
set(CPACK_PACKAGE_CONTACT "${VANTOR_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vantor)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The dependencies from the libraries the programs load: libomp or libgomp,
# libhwy, libbenchmark, Open MPI.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_VANTOR_PACKAGE_NAME vantor)
# The summary line comes first on its own; these lines follow it.
set(CPACK_COMPONENT_VANTOR_DESCRIPTION
    "vantor propagates a wave through a 3-D grid with a 16th-order stencil, cache-
blocked with OpenMP tasks, and reports MPoints/s and GFlops; with programs to
verify, tune, measure against the memory roofline and compare results.")
set(CPACK_DEBIAN_VANTOR_PACKAGE_SUGGESTS "gnuplot-nox, vantor-mpi")
if(TARGET vantor-mpi)
  list(APPEND CPACK_COMPONENTS_ALL mpi)
  set(CPACK_DEBIAN_MPI_PACKAGE_NAME vantor-mpi)
  set(CPACK_DEBIAN_MPI_PACKAGE_DEPENDS "vantor (= ${PROJECT_VERSION}), openmpi-bin")
  set(CPACK_COMPONENT_MPI_DESCRIPTION
      "vantor-mpi runs the benchmark on a grid split across MPI processes (Open MPI),
exchanging halos before every step, each process with its OpenMP threads, and
reports the benchmark's figures, the process grid and the halo exchange time.")
endif()
include(CPack)
