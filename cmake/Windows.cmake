# The Windows edition: every library static, from the prefix that scripts/build-windows-deps.sh
# builds from Debian's source packages (zlib from libz-mingw-w64-dev), so that the programs
# import only DLLs that ship with Windows.
if(NOT QUENROW_WINDOWS_DEPS OR NOT EXISTS "${QUENROW_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "QUENROW_WINDOWS_DEPS must name the prefix that scripts/build-windows-deps.sh prints")
endif()

# Static archives only: find_library and pkg-config's IMPORTED_TARGETs must never pick an import
# library (.dll.a) such as zlib's, and pkg-config must hand out the private libraries too.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(PKG_CONFIG_ARGN --static)
add_link_options(-static $<$<CONFIG:Release>:-s>)

# The benchmarks measure Linux processes (fork, /proc, X11).
set(QUENROW_BUILD_BENCH OFF CACHE BOOL "" FORCE)

# Debian's JUCE is a package of the build machine (its CMake files and juceaide, which runs
# during the build), under the build machine's multiarch folder: looked for there.
if(NOT JUCE_DIR)
  file(GLOB QUENROW_HOST_JUCE_DIRS /usr/lib/*-linux-gnu/cmake/JUCE-7.0.5)
  list(GET QUENROW_HOST_JUCE_DIRS 0 hostJuceDir)
  set(JUCE_DIR ${hostJuceDir} CACHE PATH "Debian's JUCE CMake folder (of the build machine)")
endif()
