# Debian packages of the libraries, made by `cpack -G DEB` in a build tree
# configured with the prefix /usr, so that GNUInstallDirs gives Debian's
# multiarch library directory (lib/x86_64-linux-gnu):
#
#   cmake -S . -B build/deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build/deb -j4
#   (cd build/deb && cpack -G DEB)
#
# makes, in Debian's layout, one package per shared object, named after its
# soname as Debian's library packaging asks (libqen_kelvo_thread.so.1 is
# libqen-kelvo-thread1, libqen_kelvo_system.so.1 is libqen-kelvo-system1),
# and the development package libqen-kelvo-dev: the headers, the soname-less
# links, the CMake package, the pkg-config file and the gdb extension. Each
# holds its copyright file and changelog under /usr/share/doc/<package>;
# the files are stripped, the runtime packages carry shlibs files (and the
# loader's trigger), and their dependencies on the C and C++ runtimes come
# from dpkg-shlibdeps. scripts/test.sh (stage deb) builds them, checks them
# with lintian and builds a program against them.
#
# Included for a top-level build of shared objects with the install rules
# on: a guest leaves its parent's CPack settings alone.

set(_qk_major ${PROJECT_VERSION_MAJOR})
set(_qk_thread_package libqen-kelvo-thread${_qk_major})
set(_qk_system_package libqen-kelvo-system${_qk_major})
set(_qk_dev_package libqen-kelvo-dev)
set(_qk_maintainer "qen_kelvo developers <qen-kelvo@example.org>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qen-kelvo)
set(CPACK_PACKAGE_VENDOR "qen_kelvo developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${_qk_maintainer}")
# The packages hold what the build installs, under the prefix it was
# configured with (/usr for Debian).
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL system_runtime runtime development)
set(CPACK_COMPONENT_RUNTIME_DEPENDS system_runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime system_runtime)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE qen-kelvo)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${_qk_maintainer}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The loader's cache is refreshed by dpkg's ldconfig trigger, as Debian
# wants. (CPack's own postinst and postrm call ldconfig as well, which
# lintian names as a warning only.)
file(WRITE "${PROJECT_BINARY_DIR}/package/debian/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/package/debian/triggers")
set(CPACK_DEBIAN_SYSTEM_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/package/debian/triggers")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_qk_thread_package})
set(CPACK_DEBIAN_SYSTEM_RUNTIME_PACKAGE_NAME ${_qk_system_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${_qk_dev_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The component dependencies above become Depends on the very release of
# the other packages (= <version>-<release>): the development package's
# headers hold that release's inline code.
# The thread library loads elfutils' libdw (libdw1) only when the checked
# mode or the hang watchdog prints a stack, for the frames' file:line, and
# prints names and offsets without it: a Recommends, which apt installs by
# default so that those stacks show lines as built, and which a system may
# leave out without losing anything else.
if(QEN_KELVO_LIBDW_FOUND)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS libdw1)
endif()

# A summary line, then the extended description (one leading space a line,
# as the control file wants it; CPack adds them).
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "C++17 threading library with interruption (thread library)
qen_kelvo is a C++17 threading library for Linux: threads that can be
interrupted in their waits, sleeps and joins, per-thread storage and exit
hooks, mutexes, conditions, futures, latches, barriers, semaphores, a
thread pool, scopes and groups of threads, and a checked mode that reports
lock-order cycles. This package holds the thread library.")
set(CPACK_COMPONENT_SYSTEM_RUNTIME_DESCRIPTION "C++17 threading library with interruption (error-code library)
qen_kelvo is a C++17 threading library for Linux. This package holds the
error-code library that the thread library needs: its error categories,
codes and the system_error it throws.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "C++17 threading library with interruption (development files)
qen_kelvo is a C++17 threading library for Linux. This package holds what
a build needs: the headers, the links to the shared objects, the CMake
package qen_kelvo_thread (target qen_kelvo::thread), the pkg-config file
qen_kelvo_thread.pc, and the gdb extension (loaded by gdb for the installed
thread library) that prints the library's threads, mutexes, conditions,
futures and pools and says what each thread waits on.")

# Each package's copyright file and changelog, in its own doc directory.
# The changelog's date is SOURCE_DATE_EPOCH's where it is set, so that a
# rebuild of the same tree makes the same files.
string(TIMESTAMP _qk_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
find_program(QEN_KELVO_GZIP gzip)
mark_as_advanced(QEN_KELVO_GZIP)
set(_qk_doc_dir "${PROJECT_BINARY_DIR}/package/doc")
foreach(_qk_pair IN ITEMS system_runtime:${_qk_system_package} runtime:${_qk_thread_package}
                          development:${_qk_dev_package})
  string(REPLACE ":" ";" _qk_pair "${_qk_pair}")
  list(GET _qk_pair 0 _qk_component)
  list(GET _qk_pair 1 _qk_package)
  set(_qk_dir "${_qk_doc_dir}/${_qk_package}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/copyright" "${_qk_dir}/copyright" COPYONLY)
  file(WRITE "${_qk_dir}/changelog.Debian"
"qen-kelvo (${PROJECT_VERSION}-1) unstable; urgency=medium

  * Release ${PROJECT_VERSION} of the qen_kelvo libraries.

 -- ${_qk_maintainer}  ${_qk_changelog_date}
")
  set(_qk_doc_files "${_qk_dir}/copyright")
  if(QEN_KELVO_GZIP)
    execute_process(COMMAND "${QEN_KELVO_GZIP}" -9nf "${_qk_dir}/changelog.Debian")
    list(APPEND _qk_doc_files "${_qk_dir}/changelog.Debian.gz")
  endif()
  install(FILES ${_qk_doc_files}
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_qk_package}"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${_qk_component})
endforeach()

include(CPack)

unset(_qk_major)
unset(_qk_thread_package)
unset(_qk_system_package)
unset(_qk_dev_package)
unset(_qk_maintainer)
unset(_qk_changelog_date)
unset(_qk_doc_dir)
unset(_qk_doc_files)
unset(_qk_pair)
unset(_qk_component)
unset(_qk_package)
unset(_qk_dir)
