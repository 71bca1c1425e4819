# The Debian package lumeway-host, made by CPack's DEB generator
# (scripts/package-deb.sh configures with -DLUMEWAY_DEB=ON, then runs cpack):
#   /usr/bin/lumeway-host, /usr/bin/lumeway-cli
#   com.lumeway.host.json in the system manifest folder of each browser
#   /usr/share/doc/lumeway-host/{copyright,changelog.gz}, two manual pages
# Files under /etc are conffiles: an administrator may add extension ids to
# a manifest and keep them over upgrades; `apt purge` removes them.

set(LUMEWAY_EXTENSION_IDS "jhkocpapehilhcgoboackiapdkkgpodn" CACHE STRING
  "Extensions allowed to start the host (ids separated by blanks or commas)")
set(LUMEWAY_DEB_MAINTAINER "Lumeway maintainers <maintainers@lumeway.app>" CACHE STRING
  "Maintainer field of the Debian package")
set(LUMEWAY_DEB_HOMEPAGE "https://lumeway.app" CACHE STRING
  "Homepage field of the Debian package")

set(LUMEWAY_DEB_PREFIX /usr)
set(LUMEWAY_DEB_HOST_PATH "${LUMEWAY_DEB_PREFIX}/bin/lumeway-host")
# Where each browser reads system-wide host manifests on Linux. Brave reads
# Google Chrome's folder (it overrides the path at start-up), so it needs no
# folder of its own.
set(LUMEWAY_DEB_MANIFEST_DIRS
  /etc/chromium/native-messaging-hosts   # Chromium
  /etc/opt/chrome/native-messaging-hosts # Google Chrome and Brave
  /etc/opt/edge/native-messaging-hosts)  # Microsoft Edge

# "allowed_origins": one chrome-extension:// origin per id.
string(REGEX REPLACE "[ \t,;]+" ";" lumeway_ids "${LUMEWAY_EXTENSION_IDS}")
list(REMOVE_ITEM lumeway_ids "")
if(NOT lumeway_ids)
  message(FATAL_ERROR "LUMEWAY_EXTENSION_IDS names no extension")
endif()
set(LUMEWAY_DEB_ORIGINS "")
foreach(id IN LISTS lumeway_ids)
  # 32 letters a-p, or the browser would never match it (and the text goes
  # into JSON unescaped).
  string(LENGTH "${id}" id_length)
  if(NOT id MATCHES "^[a-p]+$" OR NOT id_length EQUAL 32)
    message(FATAL_ERROR "not an extension id: \"${id}\" (32 letters a to p)")
  endif()
  if(LUMEWAY_DEB_ORIGINS)
    string(APPEND LUMEWAY_DEB_ORIGINS ", ")
  endif()
  string(APPEND LUMEWAY_DEB_ORIGINS "\"chrome-extension://${id}/\"")
endforeach()

set(lumeway_deb_dir "${CMAKE_BINARY_DIR}/deb")
configure_file("${CMAKE_CURRENT_LIST_DIR}/com.lumeway.host.json.in"
  "${lumeway_deb_dir}/com.lumeway.host.json" @ONLY)
set(lumeway_conffiles "")
foreach(dir IN LISTS LUMEWAY_DEB_MANIFEST_DIRS)
  install(FILES "${lumeway_deb_dir}/com.lumeway.host.json" DESTINATION "${dir}"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  string(APPEND lumeway_conffiles "${dir}/com.lumeway.host.json\n")
endforeach()
file(WRITE "${lumeway_deb_dir}/conffiles" "${lumeway_conffiles}")

# A native package's changelog: one entry for this version, dated by
# SOURCE_DATE_EPOCH when set (package-deb.sh sets it to the last commit's
# time), so that two builds of one commit give the same file.
string(TIMESTAMP lumeway_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${lumeway_deb_dir}/changelog"
  "lumeway-host (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- ${LUMEWAY_DEB_MAINTAINER}  ${lumeway_deb_date}\n")
foreach(page lumeway-host.1 lumeway-cli.1)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${page}" "${lumeway_deb_dir}/${page}" COPYONLY)
endforeach()
find_program(LUMEWAY_GZIP gzip REQUIRED)
execute_process(COMMAND "${LUMEWAY_GZIP}" -9nf "${lumeway_deb_dir}/changelog"
  "${lumeway_deb_dir}/lumeway-host.1" "${lumeway_deb_dir}/lumeway-cli.1"
  COMMAND_ERROR_IS_FATAL ANY)
set(lumeway_doc_permissions PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${CMAKE_CURRENT_LIST_DIR}/copyright" "${lumeway_deb_dir}/changelog.gz"
  DESTINATION share/doc/lumeway-host ${lumeway_doc_permissions})
install(FILES "${lumeway_deb_dir}/lumeway-host.1.gz" "${lumeway_deb_dir}/lumeway-cli.1.gz"
  DESTINATION share/man/man1 ${lumeway_doc_permissions})
# /etc/opt is where Chrome and Edge look; lintian is told so.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/lintian-overrides"
  DESTINATION share/lintian/overrides RENAME lumeway-host ${lumeway_doc_permissions})

# libcurl and OpenSSL are loaded with dlopen on first use, so dpkg-shlibdeps
# cannot see them: name them, no older than the versions built against (the
# host sets libcurl options by number from the headers it was built with).
string(REGEX MATCH "^[0-9]+\\.[0-9]+" lumeway_curl_floor "${CURL_VERSION_STRING}")
string(REGEX MATCH "^[0-9]+\\.[0-9]+" lumeway_ssl_floor "${OPENSSL_VERSION}")
string(REGEX MATCH "^[0-9]+" lumeway_ssl_major "${OPENSSL_VERSION}")
if(NOT lumeway_curl_floor OR NOT lumeway_ssl_floor)
  message(FATAL_ERROR "libcurl or OpenSSL version unknown (\"${CURL_VERSION_STRING}\", \"${OPENSSL_VERSION}\")")
endif()
set(lumeway_loaded_depends
  "libcurl4 (>= ${lumeway_curl_floor}), libssl${lumeway_ssl_major} (>= ${lumeway_ssl_floor})")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumeway-host)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${LUMEWAY_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${LUMEWAY_DEB_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "plays web videos on the TVs of the local network")
# CPack puts the summary first and indents these lines; an empty line becomes
# the paragraph mark " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Lumeway is the native back end of a browser extension for Chromium, Google
Chrome, Brave and Microsoft Edge. The browser starts lumeway-host through
native messaging; it finds DLNA/UPnP renderers and Google Cast receivers on
the local network, turns the address of an X post into its MP4 renditions
and makes the chosen TV play one, directly or through a small HTTP proxy on
the LAN.

lumeway-cli talks to the same host from a terminal: ping, list devices,
cast a post, control playback.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${LUMEWAY_DEB_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${lumeway_loaded_depends}")
# libcurl checks the servers' certificates against the system's CA bundle.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${lumeway_deb_dir}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
