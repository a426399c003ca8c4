; The programs the setup program installs into the install folder, one line each:
;   file name (as staged by Windows.cmake, QUENROW_SETUP_PROGRAMS),
;   the lock a running copy holds (JUCE's single-instance mutex, "juceAppLock_" followed by the
;   application's name, while moreThanOneInstanceAllowed() is false), by which the setup and the
;   uninstaller tell that it runs, and
;   the name the user knows it by.
; ACTION is a macro taking these three.
!macro QUENROW_PROGRAMS ACTION
  !insertmacro ${ACTION} "Quenrow Firmware Update.exe" "juceAppLock_Quenrow Firmware Update" "Quenrow Firmware Update"
!macroend
