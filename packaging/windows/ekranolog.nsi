; The Ekranolog installer: a per-user install (no administrator rights, like the program
; itself), a Start-menu shortcut and an uninstaller listed in "Apps".
; makensis -DVERSION=… -DVERSION_QUAD=… -DSRC=<package folder> -DICON=<ico> -DOUT=<setup.exe>
; A 64-bit installer for the 64-bit program (it refuses a 32-bit Windows it could not run on).
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

Name "Ekranolog"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\Ekranolog"
InstallDirRegKey HKCU "Software\Ekranolog" "InstallDir"
RequestExecutionLevel user
SetCompressor /SOLID lzma

VIProductVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1045 "ProductName" "Ekranolog"
VIAddVersionKey /LANG=1045 "CompanyName" "ekranolog"
VIAddVersionKey /LANG=1045 "FileDescription" "Instalator programu Ekranolog"
VIAddVersionKey /LANG=1045 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1045 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1045 "LegalCopyright" "ekranolog"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\ekranolog.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Polish"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ekranolog"

; The program's own files only: recordings, logs and WebView2's profile live in the user's
; folders, which neither installing over an older version nor uninstalling touches.
Section "Ekranolog"
  SetOutPath "$INSTDIR"
  File "${SRC}\ekranolog.exe"
  File "${SRC}\WebView2Loader.dll"
  File "${SRC}\README.txt"
  ; An ffmpeg.exe in bin that this installer did not put there is the user's: it stays, and
  ; so does the choice of it. Otherwise the bundled one goes in (or replaces an older one).
  ; The folder whose bin\ffmpeg.exe is ours is kept in the registry.
  ReadRegStr $0 HKCU "Software\Ekranolog" "BundledFFmpeg"
  ${If} ${FileExists} "$INSTDIR\bin\ffmpeg.exe"
  ${AndIf} $0 != "$INSTDIR"
    DetailPrint "bin\ffmpeg.exe użytkownika zostaje"
  ${Else}
    SetOutPath "$INSTDIR\bin"
    File "${SRC}\bin\ffmpeg.exe"
    RMDir /r "$INSTDIR\bin\licenses"
    SetOutPath "$INSTDIR\bin\licenses"
    File "${SRC}\bin\licenses\*.txt"
    WriteRegStr HKCU "Software\Ekranolog" "BundledFFmpeg" "$INSTDIR"
  ${EndIf}
  SetOutPath "$INSTDIR"
  CreateDirectory "$INSTDIR\bin"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Ekranolog.lnk" "$INSTDIR\ekranolog.exe"
  WriteRegStr HKCU "Software\Ekranolog" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Ekranolog"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "ekranolog"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ekranolog.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  ; What "Apps" shows as the size, in KiB.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\Ekranolog.lnk"
  Delete "$INSTDIR\ekranolog.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; The bundled FFmpeg goes with the program; an ffmpeg.exe the user placed in bin stays.
  ReadRegStr $0 HKCU "Software\Ekranolog" "BundledFFmpeg"
  ${If} $0 == "$INSTDIR"
    Delete "$INSTDIR\bin\ffmpeg.exe"
    RMDir /r "$INSTDIR\bin\licenses"
  ${EndIf}
  ; The folders go when empty.
  RMDir "$INSTDIR\bin"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\Ekranolog"
SectionEnd
