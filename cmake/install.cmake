# Installation of the qen_kelvo libraries: the two shared objects with their
# soname links (or, with BUILD_SHARED_LIBS=OFF, the two static archives), the
# public headers, a CMake package `qen_kelvo_thread` whose imported target
# `qen_kelvo::thread` brings `qen_kelvo::system`, the platform's threads
# flags and C++17 along, a pkg-config file `qen_kelvo_thread.pc` and the gdb
# extension.
# Included when QEN_KELVO_INSTALL is on (the default for a top-level build).
#
# Every installed file takes its version from QEN_KELVO_FAMILY_VERSION (the
# project version); none is written down here.
include(CMakePackageConfigHelpers)

set(QEN_KELVO_PACKAGE_NAME qen_kelvo_thread)
set(QEN_KELVO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/${QEN_KELVO_PACKAGE_NAME}"
    CACHE STRING "Where the CMake package files of qen_kelvo_thread are installed, relative to the prefix")
mark_as_advanced(QEN_KELVO_INSTALL_CMAKEDIR)

# Each shared object is a runtime component of its own (runtime: the thread
# library; system_runtime: the error-code library), so that each can be a
# package named after its soname (cmake/packaging.cmake); everything a
# build needs besides goes to the development component.
foreach(_qk_target_component IN ITEMS qen_kelvo_system:system_runtime qen_kelvo_thread:runtime)
  string(REPLACE ":" ";" _qk_target_component "${_qk_target_component}")
  list(GET _qk_target_component 0 _qk_target)
  list(GET _qk_target_component 1 _qk_component)
  install(TARGETS ${_qk_target}
    EXPORT qen_kelvo_thread_targets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
            COMPONENT ${_qk_component}
            NAMELINK_COMPONENT development
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT ${_qk_component})
endforeach()
unset(_qk_target_component)
unset(_qk_target)
unset(_qk_component)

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
# for; a different major number is not. The sonames say the same to the
# dynamic loader: they carry the major number only (CMakeLists.txt).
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
# The file names the prefix that the installation is made into, which
# `cmake --install --prefix` may change after configuring: so it is written
# at install time, and its -I and -L flags are plain directories of that
# prefix (absolute library or include directories are written as they are).
# Libs.private holds what a static link (`pkg-config --static`) needs besides
# the two archives: the platform's real-time and math libraries.
set(QEN_KELVO_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(_qk_pc_file "${_qk_package_dir}/${QEN_KELVO_PACKAGE_NAME}.pc")
# The values known now; the install-time step below adds the prefix.
install(CODE "
  set(_qk_pc_template [[${PROJECT_SOURCE_DIR}/cmake/${QEN_KELVO_PACKAGE_NAME}.pc.in]])
  set(_qk_pc_file [[${_qk_pc_file}]])
  set(_qk_pc_libdir [[${CMAKE_INSTALL_LIBDIR}]])
  set(_qk_pc_includedir [[${CMAKE_INSTALL_INCLUDEDIR}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])"
  COMPONENT development)
install(CODE [[
  set(QEN_KELVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  foreach(_qk_dir libdir includedir)
    set(_qk_path "${_qk_pc_${_qk_dir}}")
    if(IS_ABSOLUTE "${_qk_path}")
      set(QEN_KELVO_PC_${_qk_dir} "${_qk_path}")
    else()
      set(QEN_KELVO_PC_${_qk_dir} "\${prefix}/${_qk_path}")
    endif()
  endforeach()
  configure_file("${_qk_pc_template}" "${_qk_pc_file}" @ONLY)
]] COMPONENT development)
install(FILES "${_qk_pc_file}"
  DESTINATION "${QEN_KELVO_PKGCONFIG_DIR}"
  COMPONENT development)

# ---- gdb extension ---------------------------------------------------------------
# The module in <datadir>/qen_kelvo/gdb, and for the shared thread library
# the script that gdb's auto-load reads when it loads that object:
# <datadir>/gdb/auto-load/<full path of the object>-gdb.py. Both paths are
# taken at install time, so that `cmake --install --prefix` and DESTDIR
# (as cpack uses it) put them where the object goes.
install(FILES "${PROJECT_SOURCE_DIR}/gdb/qen_kelvo_gdb.py"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/qen_kelvo/gdb"
  COMPONENT development)
get_target_property(_qk_thread_type qen_kelvo_thread TYPE)
if(_qk_thread_type STREQUAL "SHARED_LIBRARY")
  install(CODE "
    set(_qk_template [[${PROJECT_SOURCE_DIR}/gdb/libqen_kelvo_thread-gdb.py.in]])
    set(_qk_libdir [[${CMAKE_INSTALL_LIBDIR}]])
    set(_qk_datadir [[${CMAKE_INSTALL_DATADIR}]])
    set(_qk_object [[libqen_kelvo_thread.so.${QEN_KELVO_FAMILY_VERSION}]])"
    COMPONENT development)
  install(CODE [[
    foreach(_qk_dir libdir datadir)
      if(NOT IS_ABSOLUTE "${_qk_${_qk_dir}}")
        set(_qk_${_qk_dir} "${CMAKE_INSTALL_PREFIX}/${_qk_${_qk_dir}}")
      endif()
    endforeach()
    set(QK_LIBRARY "${_qk_libdir}/${_qk_object}")
    set(QK_MODULE_DIR "${_qk_datadir}/qen_kelvo/gdb")
    set(_qk_script "$ENV{DESTDIR}${_qk_datadir}/gdb/auto-load${QK_LIBRARY}-gdb.py")
    message(STATUS "Installing: ${_qk_script}")
    configure_file("${_qk_template}" "${_qk_script}" @ONLY)
  ]] COMPONENT development)
endif()
unset(_qk_thread_type)

unset(_qk_package_dir)
unset(_qk_pc_file)
