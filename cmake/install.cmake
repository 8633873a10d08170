# Installation of the qen_kelvo libraries: the two shared objects with their
# soname links, the public headers, a CMake package `qen_kelvo_thread` whose
# imported target `qen_kelvo::thread` brings `qen_kelvo::system` and -pthread
# along, and a pkg-config file `qen_kelvo_thread.pc`.
#
# Every installed file takes its version from QEN_KELVO_FAMILY_VERSION (the
# project version); none is written down here.
include(CMakePackageConfigHelpers)

set(QEN_KELVO_PACKAGE_NAME qen_kelvo_thread)
set(QEN_KELVO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/${QEN_KELVO_PACKAGE_NAME}"
    CACHE STRING "Where the CMake package files of qen_kelvo_thread are installed, relative to the prefix")
mark_as_advanced(QEN_KELVO_INSTALL_CMAKEDIR)

# Code that uses the thread library is compiled and linked with -pthread. The
# platform's threads target (Threads::Threads) is empty where the C library
# itself holds the POSIX threads functions, so the flag is stated on the
# library, which is built with it too, and handed to every user of it.
target_compile_options(qen_kelvo_thread PUBLIC -pthread)
target_link_options(qen_kelvo_thread PUBLIC -pthread)

install(TARGETS qen_kelvo_system qen_kelvo_thread
  EXPORT qen_kelvo_thread_targets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
          COMPONENT runtime
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/qen_kelvo/"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/qen_kelvo"
  COMPONENT development
  FILES_MATCHING PATTERN "*.hpp")

install(EXPORT qen_kelvo_thread_targets
  NAMESPACE qen_kelvo::
  FILE ${QEN_KELVO_PACKAGE_NAME}Targets.cmake
  DESTINATION "${QEN_KELVO_INSTALL_CMAKEDIR}"
  COMPONENT development)

# ---- CMake package: find_package(qen_kelvo_thread CONFIG) --------------------
set(_qk_package_dir "${PROJECT_BINARY_DIR}/package")

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/${QEN_KELVO_PACKAGE_NAME}Config.cmake.in"
  "${_qk_package_dir}/${QEN_KELVO_PACKAGE_NAME}Config.cmake"
  INSTALL_DESTINATION "${QEN_KELVO_INSTALL_CMAKEDIR}")

# A release of the same major number is accepted in place of the one asked
# for; a different major number is not.
write_basic_package_version_file(
  "${_qk_package_dir}/${QEN_KELVO_PACKAGE_NAME}ConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)

install(FILES
  "${_qk_package_dir}/${QEN_KELVO_PACKAGE_NAME}Config.cmake"
  "${_qk_package_dir}/${QEN_KELVO_PACKAGE_NAME}ConfigVersion.cmake"
  DESTINATION "${QEN_KELVO_INSTALL_CMAKEDIR}"
  COMPONENT development)

# ---- pkg-config: qen_kelvo_thread.pc -----------------------------------------
# The file finds the prefix from its own place (${pcfiledir}), so an
# installation moved elsewhere, or made with `cmake --install --prefix`,
# still describes itself correctly. Absolute library or include directories
# are written as they are.
set(QEN_KELVO_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QEN_KELVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QEN_KELVO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _qk_pc_up "/qk_prefix/${QEN_KELVO_PKGCONFIG_DIR}" "/qk_prefix")
  string(REGEX REPLACE "/$" "" _qk_pc_up "${_qk_pc_up}")
  set(QEN_KELVO_PC_PREFIX "\${pcfiledir}/${_qk_pc_up}")
  set(QEN_KELVO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QEN_KELVO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QEN_KELVO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()

configure_file(
  "${PROJECT_SOURCE_DIR}/cmake/${QEN_KELVO_PACKAGE_NAME}.pc.in"
  "${_qk_package_dir}/${QEN_KELVO_PACKAGE_NAME}.pc"
  @ONLY)

install(FILES "${_qk_package_dir}/${QEN_KELVO_PACKAGE_NAME}.pc"
  DESTINATION "${QEN_KELVO_PKGCONFIG_DIR}"
  COMPONENT development)

unset(_qk_package_dir)
unset(_qk_pc_up)
