# Included by packaging/CMakeLists.txt in the Windows build.

# The programs' icon: juce_add_gui_app turns these PNGs into the .ico of the .exe at configure
# time, so they are rendered at configure time too.
set(windowsIconDir ${CMAKE_BINARY_DIR}/icons/windows)
file(MAKE_DIRECTORY ${windowsIconDir})
foreach(size 32 256)
  set(png ${windowsIconDir}/${QUENROW_APP_ID}-${size}.png)
  if(NOT EXISTS ${png} OR ${QUENROW_ICON_SVG} IS_NEWER_THAN ${png})
    execute_process(COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${png} ${QUENROW_ICON_SVG}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUENROW_ICON_SVG})
set(QUENROW_APP_ICON_ARGS
    ICON_BIG ${windowsIconDir}/${QUENROW_APP_ID}-256.png
    ICON_SMALL ${windowsIconDir}/${QUENROW_APP_ID}-32.png
    PARENT_SCOPE)

# The manifest: common controls 6 (JUCE's message boxes are task dialogs only with it; without
# it Windows loads comctl32 5, and JUCE falls back to boxes with "OK", "Yes" and "No" buttons),
# no elevation, and the Windows versions it was written for.
set(manifestRc ${CMAKE_CURRENT_BINARY_DIR}/windows/Manifest.rc)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/windows/Manifest.rc.in ${manifestRc} @ONLY)
set(QUENROW_APP_RESOURCES ${manifestRc} PARENT_SCOPE)

# The setup program: NSIS from Debian (3.08 or later: !uninstfinalize), a 64-bit installer.
# The programs it installs: each is named with its lock in programs.nsh as well. They are staged
# in setup-files/ and signed there before makensis packs them; makensis then has the uninstaller
# and the setup program signed too (sign.sh, which does nothing without a certificate).
set(QUENROW_SETUP_PROGRAMS QuenrowFirmwareUpdate quenrow_cli)

# Signing reads its certificate from the environment when the build runs (scripts/package-windows.sh
# names the variables); this cache value, the certificate's digest, only makes a change of
# certificate build the setup program again.
set(QUENROW_SIGNING_IDENTITY "" CACHE STRING "SHA-256 of the signing certificate, empty when unsigned")
set(signingStamp ${CMAKE_BINARY_DIR}/setup-signing.txt)
file(CONFIGURE OUTPUT ${signingStamp} CONTENT "${QUENROW_SIGNING_IDENTITY}\n")

find_program(MAKENSIS makensis)
if(MAKENSIS)
  set(QUENROW_SETUP_EXE ${CMAKE_BINARY_DIR}/QuenrowFirmwareUpdate-${PROJECT_VERSION}-setup.exe)
  set(setupFiles ${CMAKE_BINARY_DIR}/setup-files)
  set(signScript ${CMAKE_CURRENT_SOURCE_DIR}/windows/sign.sh)
  set(stageCommands)
  set(stagedFiles)
  foreach(program IN LISTS QUENROW_SETUP_PROGRAMS)
    list(APPEND stageCommands COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${program}> ${setupFiles}/)
    list(APPEND stagedFiles "${setupFiles}/$<TARGET_FILE_NAME:${program}>")
  endforeach()
  add_custom_command(OUTPUT ${QUENROW_SETUP_EXE}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${setupFiles}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${setupFiles}
    ${stageCommands}
    COMMAND bash ${signScript} ${stagedFiles}
    COMMAND ${MAKENSIS} -V2 -NOCD
            -DVERSION=${PROJECT_VERSION}
            -DPROGRAM_DIR=${setupFiles}
            "-DMAIN_PROGRAM=$<TARGET_FILE_NAME:QuenrowFirmwareUpdate>"
            "-DICON=$<TARGET_PROPERTY:QuenrowFirmwareUpdate,JUCE_ICON_FILE>"
            -DSIGN_SCRIPT=${signScript}
            -DOUTFILE=${QUENROW_SETUP_EXE}
            ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer.nsi
    DEPENDS ${QUENROW_SETUP_PROGRAMS} ${signingStamp} ${signScript}
            ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer.nsi ${CMAKE_CURRENT_SOURCE_DIR}/windows/programs.nsh
    COMMENT "Building the setup program"
    VERBATIM)
  add_custom_target(quenrow_windows_installer ALL DEPENDS ${QUENROW_SETUP_EXE})
  set_target_properties(quenrow_windows_installer PROPERTIES
    QUENROW_SETUP_EXE ${QUENROW_SETUP_EXE}
    QUENROW_SETUP_FILES ${setupFiles})
endif()
