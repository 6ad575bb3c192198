# The package's native code as a static library, for the builds that do not
# go through R CMD INSTALL: the native tests, the benchmarks and the fuzz
# targets. One description of the sources, include directories, definitions
# and threading, matching src/Makevars:
#
#   include(${CMAKE_CURRENT_SOURCE_DIR}/<path to>/cmake/OrvanelCore.cmake)
#   orvanel_core_library(<target>)
#
# The library is static, so an executable pulls in only the objects it uses
# and the registration file (which needs R's package machinery) stays out
# unless asked for. Including this file also sets C++17, ORVANEL_R_HOME (R's
# home directory) and the LIBR_* variables of pkg-config's libR.

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

get_filename_component(ORVANEL_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# Every source file of src/, as R CMD INSTALL compiles them all.
set(ORVANEL_CORE_SOURCES
    gibbs.cpp
    gibbs_conditionals.cpp
    gibbs_draw.cpp
    gibbs_estimate.cpp
    gibbs_sets.cpp
    init.cpp
    matrix.cpp
    proposals.cpp
    rapi.cpp
    rapi_coupling.cpp
    rapi_files.cpp
    rapi_ranking.cpp
    rapi_sampler.cpp
    rapi_sampler_args.cpp
    rapi_sampler_sums.cpp
    rapi_scores.cpp
    red_chain.cpp
    sampler.cpp
    sampler_contract.cpp
    score_tables.cpp
    scoring.cpp
    set_scores.cpp
    tallies.cpp
    threads.cpp
    uniforms.cpp
    walks.cpp)

# The list above must be src/*.cpp exactly, or these builds would test and
# time a different library from the one R builds. CONFIGURE_DEPENDS repeats
# the check at build time whenever a file appears or goes.
file(GLOB _orvanel_found CONFIGURE_DEPENDS RELATIVE ${ORVANEL_ROOT}/src ${ORVANEL_ROOT}/src/*.cpp)
set(_orvanel_missing ${_orvanel_found})
list(REMOVE_ITEM _orvanel_missing ${ORVANEL_CORE_SOURCES})
set(_orvanel_gone ${ORVANEL_CORE_SOURCES})
if(_orvanel_found)
  list(REMOVE_ITEM _orvanel_gone ${_orvanel_found})
endif()
if(_orvanel_missing OR _orvanel_gone)
  message(FATAL_ERROR "cmake/OrvanelCore.cmake: ORVANEL_CORE_SOURCES differs from src/*.cpp "
                      "(not listed: ${_orvanel_missing}; listed but absent: ${_orvanel_gone})")
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBR REQUIRED libR)
find_package(Threads REQUIRED)
execute_process(COMMAND R RHOME OUTPUT_VARIABLE ORVANEL_R_HOME OUTPUT_STRIP_TRAILING_WHITESPACE)
# The headers of the packages in DESCRIPTION's LinkingTo (sitmo's counter-based
# generator), found where R finds them.
execute_process(COMMAND Rscript --vanilla -e "cat(system.file('include', package = 'sitmo'))"
                OUTPUT_VARIABLE ORVANEL_SITMO_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT ORVANEL_SITMO_INCLUDE)
  message(FATAL_ERROR "the R package sitmo is not installed (Debian r-cran-sitmo)")
endif()

function(orvanel_core_library target)
  list(TRANSFORM ORVANEL_CORE_SOURCES PREPEND ${ORVANEL_ROOT}/src/ OUTPUT_VARIABLE sources)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${ORVANEL_ROOT}/src ${ORVANEL_ROOT}/inst/include
                             ${LIBR_INCLUDE_DIRS})
  target_include_directories(${target} SYSTEM PUBLIC ${ORVANEL_SITMO_INCLUDE})
  target_compile_definitions(${target} PUBLIC R_NO_REMAP)
  # Every parallel region runs on the package's own threads (src/threads.h).
  target_link_libraries(${target} PUBLIC Threads::Threads)
endfunction()
