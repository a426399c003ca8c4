; The setup program of Quenrow Firmware Update for 64-bit Windows (NSIS 3.08 or later, makensis).
; Built by the CMake target quenrow_windows_installer, which stages the programs of programs.nsh
; (the application and the command-line edition beside it) in PROGRAM_DIR (signed there when a
; certificate is given) and defines VERSION, MAIN_PROGRAM (the program the shortcut starts), ICON
; (its .ico), SIGN_SCRIPT (signs a file, or does nothing without a certificate) and OUTFILE.
; Silent: "setup.exe /S" installs, "uninstall.exe /S" removes everything it installed.
;
; A program that runs cannot be replaced or deleted on Windows (Wine deletes it all the same, so
; nothing here waits for a file operation to fail): an interactive setup or uninstaller asks the
; user to close it first; a silent one replaces or deletes its files at the next start of Windows
; and ends with 3010 ("a restart is needed").

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!define APP_NAME "Quenrow Firmware Update"
!define PUBLISHER "Quenrow"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuenrowFirmwareUpdate"

!define SYNCHRONIZE 0x00100000
!define ERROR_ACCESS_DENIED 5
!define MOVEFILE_REPLACE_EXISTING 1
!define MOVEFILE_DELAY_UNTIL_REBOOT 4
!define /math MOVEFILE_REPLACE_AT_REBOOT ${MOVEFILE_REPLACE_EXISTING} | ${MOVEFILE_DELAY_UNTIL_REBOOT}
!define ERROR_SUCCESS_REBOOT_REQUIRED 3010

; The uninstaller is written by the setup program when it installs (WriteUninstaller), long after
; the setup program was signed, so its signature cannot come from there: makensis has it signed
; before storing it, and the setup program writes it out as signed. The setup program itself is
; signed once makensis has written it.
!uninstfinalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
!finalize 'bash "${SIGN_SCRIPT}" "%1"' = 0

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP_NAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP_NAME} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!include "LogicLib.nsh"
!include "MUI2.nsh"
!include "${__FILEDIR__}/programs.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

;--------------------------------------------------------------------------------------------------
; Finding a running program by its lock, in the setup program and in the uninstaller.

!macro FIND_RUNNING FILE LOCK DISPLAY
  ${If} $R9 == ""
    StrCpy $0 "${LOCK}"
    Call ${RUNNING_PREFIX}IsHeld
    ${If} $1 == 1
      StrCpy $R9 "${DISPLAY}"
    ${EndIf}
  ${EndIf}
!macroend

!macro RUNNING_PROGRAMS UN GOAL
  !define RUNNING_PREFIX "${UN}"

  ; $0: a lock's name. Sets $1 to 1 while a running program holds it. JUCE makes its lock a named
  ; mutex in the "Global\" namespace, or "Local\" where that is refused (juce_win32_Threads.cpp),
  ; and it goes when the program ends. One that exists but may not be opened (another user's
  ; program) counts as held. Uses $2 and $3.
  Function ${UN}IsHeld
    StrCpy $1 0
    System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "Global\$0") p .r2 ?e'
    Pop $3
    ${If} $2 = 0
    ${AndIf} $3 <> ${ERROR_ACCESS_DENIED}
      System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "Local\$0") p .r2 ?e'
      Pop $3
    ${EndIf}
    ${If} $2 <> 0
      System::Call 'kernel32::CloseHandle(p r2)'
      StrCpy $1 1
    ${ElseIf} $3 = ${ERROR_ACCESS_DENIED}
      StrCpy $1 1
    ${EndIf}
  FunctionEnd

  ; Interactive only: asks until no program of this setup runs; Cancel ends without a change.
  Function ${UN}AskToCloseRunningPrograms
    ${IfNot} ${Silent}
      ${Do}
        StrCpy $R9 ""
        !insertmacro QUENROW_PROGRAMS FIND_RUNNING
        ${If} $R9 == ""
          ${Break}
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R9 is running.$\n$\nPlease close it, then press Retry to ${GOAL}." IDRETRY +2
          Abort
      ${Loop}
    ${EndIf}
  FunctionEnd

  !undef RUNNING_PREFIX
!macroend

!insertmacro RUNNING_PROGRAMS "" "go on with the installation"
!insertmacro RUNNING_PROGRAMS "un." "remove it"

;--------------------------------------------------------------------------------------------------
!macro INSTALL_PROGRAM FILE LOCK DISPLAY
  StrCpy $0 "${LOCK}"
  Call IsHeld
  ${If} $1 == 1
    ; Silent, over a running copy: the new file waits beside it and takes its place at the next
    ; start of Windows.
    File "/oname=$INSTDIR\${FILE}.new" "${PROGRAM_DIR}/${FILE}"
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR\${FILE}.new", w "$INSTDIR\${FILE}", i ${MOVEFILE_REPLACE_AT_REBOOT}) i .r0'
    ${If} $0 = 0
      Abort "${DISPLAY} is running and cannot be replaced."
    ${EndIf}
    SetRebootFlag true
  ${Else}
    File "/oname=$INSTDIR\${FILE}" "${PROGRAM_DIR}/${FILE}"
  ${EndIf}
!macroend

!macro UNINSTALL_PROGRAM FILE LOCK DISPLAY
  Delete "$INSTDIR\${FILE}.new"
  StrCpy $0 "${LOCK}"
  Call un.IsHeld
  ${If} $1 == 1
    ; Silent, while it runs: deleted at the next start of Windows.
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR\${FILE}", p 0, i ${MOVEFILE_DELAY_UNTIL_REBOOT}) i .r0'
    SetRebootFlag true
  ${Else}
    Delete /REBOOTOK "$INSTDIR\${FILE}"
  ${EndIf}
!macroend

Section "Install"
  ; The 64-bit registry view: the uninstall entry must be where 64-bit Windows lists it.
  SetRegView 64
  SetShellVarContext all
  Call AskToCloseRunningPrograms
  SetOutPath "$INSTDIR"
  !insertmacro QUENROW_PROGRAMS INSTALL_PROGRAM
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${MAIN_PROGRAM}" "" "$INSTDIR\${MAIN_PROGRAM}" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${MAIN_PROGRAM},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  IfRebootFlag 0 +2
    SetErrorLevel ${ERROR_SUCCESS_REBOOT_REQUIRED}
SectionEnd

; Asked before any page, so that Cancel leaves everything as it was.
Function un.onInit
  Call un.AskToCloseRunningPrograms
FunctionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  ; Started again while the confirmation page was up?
  Call un.AskToCloseRunningPrograms
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  !insertmacro QUENROW_PROGRAMS UNINSTALL_PROGRAM
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  IfRebootFlag 0 +2
    SetErrorLevel ${ERROR_SUCCESS_REBOOT_REQUIRED}
SectionEnd
