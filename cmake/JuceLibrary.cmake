# JUCE from Debian, compiled once into one static library that every target links.
find_package(JUCE 7.0.5 CONFIG REQUIRED)

find_package(PkgConfig REQUIRED)
# Debian's JUCE uses the system's image and compression libraries. Its networking is not used:
# the product's HTTP client talks to libcurl itself.
if(WIN32)
  # Built from Debian's sources for Windows (scripts/build-windows-deps.sh); no audio codecs are used.
  pkg_check_modules(JUCE_SYSTEM_DEPS REQUIRED IMPORTED_TARGET libpng libjpeg zlib)
else()
  pkg_check_modules(JUCE_SYSTEM_DEPS REQUIRED IMPORTED_TARGET libpng libjpeg zlib flac vorbis vorbisfile ogg)
endif()

add_library(quenrow_juce STATIC)

target_link_libraries(quenrow_juce
  PRIVATE
    juce::juce_core
    juce::juce_events
    juce::juce_data_structures
    juce::juce_graphics
    juce::juce_gui_basics
    juce::juce_audio_basics
    juce::juce_audio_devices
    juce::juce_cryptography
  PUBLIC
    juce::juce_recommended_config_flags
    PkgConfig::JUCE_SYSTEM_DEPS)

target_compile_definitions(quenrow_juce
  PUBLIC
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_XRANDR=1
    JUCE_JACK=0
    JUCE_ALSA=1
    JUCE_CHECK_MEMORY_LEAKS=0
    JUCE_DEBUG_XERRORS=0
    # A debug build would print "JUCE v7.0.5" to standard error from a static constructor, before
    # main() ignores SIGPIPE: with standard error a closed pipe, the command-line edition died there.
    JUCE_DISABLE_JUCE_VERSION_PRINTING=1
  INTERFACE
    $<TARGET_PROPERTY:quenrow_juce,COMPILE_DEFINITIONS>)

target_include_directories(quenrow_juce SYSTEM
  INTERFACE
    $<TARGET_PROPERTY:quenrow_juce,INCLUDE_DIRECTORIES>)

if(WIN32)
  # MIDI through WinMM; no audio device types are used. GDI renders the text: JUCE 7 turns
  # DirectWrite off under MinGW anyway (with a warning in every build).
  target_compile_definitions(quenrow_juce PUBLIC JUCE_WASAPI=0 JUCE_DIRECTSOUND=0 JUCE_ASIO=0 JUCE_USE_DIRECTWRITE=0)
endif()

set_target_properties(quenrow_juce PROPERTIES
  POSITION_INDEPENDENT_CODE TRUE
  VISIBILITY_INLINES_HIDDEN TRUE
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden)
