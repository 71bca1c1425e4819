; The per-user Windows installer, LumewaySetup.exe. scripts/windows-installer.sh
; builds it with makensis and these definitions:
;   VERSION        the host's version (APP_VERSION in src/base/version.h)
;   OUTFILE        the installer to write
;   FILES          an include file of "File" lines, one per program installed
;   UNFILES        an include file of the matching "Delete" lines
;   EXTENSION_IDS  (optional) extensions allowed to start the host, commas
;                  between them; lumeway-cli's default otherwise
; No administrator rights: the programs go to the user's own programs folder,
; the browsers are told through HKCU, and /S installs and uninstalls silently.

; A 64-bit installer for 64-bit programs (and Wine without its 32-bit part
; runs it).
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "Lumeway"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Lumeway"
!define MANIFEST "com.lumeway.host.json"
!ifdef EXTENSION_IDS
  !define INSTALL_ARGS 'install "--extension-id=${EXTENSION_IDS}"'
!else
  !define INSTALL_ARGS "install"
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Lumeway"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Lumeway installer"
VIAddVersionKey "CompanyName" "${PRODUCT}"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; A browser's key, removed only while it names this install's manifest:
; what lumeway-cli uninstall does, again here for when it could not run.
!macro RemoveOurKey KEY
  ReadRegStr $1 HKCU "${KEY}" ""
  StrCmp $1 "$INSTDIR\${MANIFEST}" 0 +2
    DeleteRegKey HKCU "${KEY}"
!macroend

Section "Install"
  SetRegView 64
  SetOutPath "$INSTDIR"
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The manifest beside the host and the four browsers' keys. lumeway-cli is
  ; a console program: nsExec runs it without a window and logs its lines.
  nsExec::ExecToLog '"$INSTDIR\lumeway-cli.exe" ${INSTALL_ARGS}'
  Pop $0
  StrCmp $0 "0" registered
    DetailPrint "lumeway-cli install failed ($0)"
    SetErrorLevel 2
    Abort "The browsers could not be told where Lumeway is (lumeway-cli install: $0)."
  registered:

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetRegView 64
  IfFileExists "$INSTDIR\lumeway-cli.exe" 0 keys
    nsExec::ExecToLog '"$INSTDIR\lumeway-cli.exe" uninstall'
    Pop $0
    DetailPrint "lumeway-cli uninstall: $0"
  keys:
  !insertmacro RemoveOurKey "Software\Google\Chrome\NativeMessagingHosts\com.lumeway.host"
  !insertmacro RemoveOurKey "Software\Chromium\NativeMessagingHosts\com.lumeway.host"
  !insertmacro RemoveOurKey "Software\Microsoft\Edge\NativeMessagingHosts\com.lumeway.host"
  !insertmacro RemoveOurKey "Software\BraveSoftware\Brave-Browser\NativeMessagingHosts\com.lumeway.host"

  !include "${UNFILES}"
  Delete "$INSTDIR\${MANIFEST}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
