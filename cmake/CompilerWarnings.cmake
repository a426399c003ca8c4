# Warnings for our own targets only; JUCE's sources are built without them.
add_library(quenrow_warnings INTERFACE)
target_compile_options(quenrow_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion -Wformat=2
  -Wno-sign-conversion -Wno-conversion)
