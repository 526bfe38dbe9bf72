# The Debian package (cpack -G DEB in the build directory): the plug-in and
# its public header, as the install rules lay them out.

set(NOTIFY_PACKAGE_MAINTAINER "http_smtp_notify maintainers <maintainers@example.invalid>" CACHE STRING
  "Maintainer field of the Debian package")
set(NOTIFY_DEB_EXTRA_DEPENDS "" CACHE STRING
  "More Depends of the Debian package, e.g. the device's package of the host libraries")

# The Debian architecture of the target. CPack would ask dpkg, which names
# the build machine's; a cross build names the target's from its GNU
# triplet or processor. NOTIFY_DEB_ARCH overrides the choice.
set(NOTIFY_DEB_ARCH "" CACHE STRING "Debian architecture of the package (default: the target's)")
set(_notify_deb_arch "${NOTIFY_DEB_ARCH}")
if(NOT _notify_deb_arch)
  set(_notify_target "${CMAKE_LIBRARY_ARCHITECTURE}")
  if(NOT _notify_target)
    set(_notify_target "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  if(_notify_target MATCHES "^(x86_64|amd64|AMD64)")
    set(_notify_deb_arch amd64)
  elseif(_notify_target MATCHES "^(aarch64|arm64)")
    set(_notify_deb_arch arm64)
  elseif(_notify_target MATCHES "^arm.*-gnueabi$")
    set(_notify_deb_arch armel)
  elseif(_notify_target MATCHES "^arm")
    set(_notify_deb_arch armhf)
  elseif(_notify_target MATCHES "^i[3-6]86")
    set(_notify_deb_arch i386)
  elseif(CMAKE_CROSSCOMPILING)
    message(WARNING "No Debian architecture known for ${_notify_target}: set NOTIFY_DEB_ARCH")
  endif()
endif()

# The libcurl package that provides the library linked against. The plug-in
# asks libcurl at run time for every option newer than 7.68, so its minimum
# is that of the newest libcurl function it links (curl_multi_wakeup, 7.68),
# which dpkg-shlibdeps finds in libcurl's symbols file: the entry is written
# here only when dpkg-shlibdeps does not run, so that Depends names libcurl
# once.
if(CURL_LIBRARIES MATCHES "curl-gnutls")
  set(_notify_curl_package libcurl3-gnutls)
elseif(CURL_LIBRARIES MATCHES "curl-nss")
  set(_notify_curl_package libcurl3-nss)
else()
  set(_notify_curl_package libcurl4)
endif()
find_program(NOTIFY_DPKG_SHLIBDEPS dpkg-shlibdeps)
set(_notify_depends "")
if(NOT NOTIFY_DPKG_SHLIBDEPS)
  set(_notify_depends "${_notify_curl_package} (>= ${NOTIFY_CURL_MINIMUM})")
endif()
if(NOTIFY_DEB_EXTRA_DEPENDS)
  if(_notify_depends)
    string(APPEND _notify_depends ", ")
  endif()
  string(APPEND _notify_depends "${NOTIFY_DEB_EXTRA_DEPENDS}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME http-smtp-notify)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${NOTIFY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/HTTPS and e-mail notification plug-in for the device's rule engine")
set(CPACK_PACKAGE_DESCRIPTION "Sends one HTTP or HTTPS request or one e-mail per rule event, on a worker thread, and reports the outcome to the host engine.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
if(_notify_depends)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_notify_depends}")
endif()
if(_notify_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_notify_deb_arch})
endif()

# dpkg-shlibdeps adds libc, libstdc++, GLib and libcurl from the target's
# package data. The host libraries belong to no Debian package: it is shown
# where they are and leaves them out.
if(NOTIFY_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(NOTIFY_SYSTEM_HOST_LIBS)
    foreach(_notify_lib vantor tessel castrel)
      if(NOTIFY_HOST_${_notify_lib}_LIBRARY)
        get_filename_component(_notify_dir "${NOTIFY_HOST_${_notify_lib}_LIBRARY}" DIRECTORY)
        list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_notify_dir}")
      else()
        list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${NOTIFY_HOST_${_notify_lib}_LIBRARY_DIRS})
      endif()
    endforeach()
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}")
  endif()
  # A cross build asks for the target's package data and binutils.
  if(CMAKE_CROSSCOMPILING AND _notify_deb_arch)
    set(NOTIFY_DEB_HOST_ARCH ${_notify_deb_arch})
    configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake.in ${CMAKE_BINARY_DIR}/cpack-project.cmake @ONLY)
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-project.cmake)
  endif()
endif()

include(CPack)
