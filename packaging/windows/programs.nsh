; The programs the setup program installs into the install folder, one line each:
;   file name (as staged by Windows.cmake, QUENROW_SETUP_PROGRAMS),
;   the lock a running copy holds, by which the setup and the uninstaller tell that it runs (the
;   application: JUCE's single-instance mutex, "juceAppLock_" followed by its name, while
;   moreThanOneInstanceAllowed() is false; the command-line edition: RunningMarker's mutex, which
;   every running copy keeps open), and
;   the name the user knows it by.
; ACTION is a macro taking these three.
!macro QUENROW_PROGRAMS ACTION
  !insertmacro ${ACTION} "Quenrow Firmware Update.exe" "juceAppLock_Quenrow Firmware Update" "Quenrow Firmware Update"
  !insertmacro ${ACTION} "quenrow-firmware-update-cli.exe" "quenrowFirmwareUpdateCliRunning" "quenrow-firmware-update-cli"
!macroend
