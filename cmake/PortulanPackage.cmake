# The installed package: PortulanTargets.cmake (Portulan::<folder>),
# PortulanConfig.cmake with its version file, and portulan.pc.
include(CMakePackageConfigHelpers)

set(QV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Portulan)
install(EXPORT PortulanTargets NAMESPACE Portulan:: DESTINATION ${QV_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PortulanConfig.cmake.in
  ${CMAKE_BINARY_DIR}/PortulanConfig.cmake INSTALL_DESTINATION ${QV_CMAKE_DIR})
# 0.x: a minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/PortulanConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/PortulanConfig.cmake ${CMAKE_BINARY_DIR}/PortulanConfigVersion.cmake
  DESTINATION ${QV_CMAKE_DIR})

set(QV_PC_REQUIRES "libssl libcrypto")
if(QV_WITH_NEGOTIATE)
  string(APPEND QV_PC_REQUIRES " krb5-gssapi")
endif()
file(RELATIVE_PATH QV_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QV_PC_UP "${QV_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/portulan.pc.in ${CMAKE_BINARY_DIR}/portulan.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/portulan.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
