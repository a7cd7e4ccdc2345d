# qv_add_folder_library(<folder> SOURCES ... [USES <folders>]
#                       [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per folder, qv_<folder> (Portulan::<folder> inside the
# build and to consumers of the installed package). USES names the folders
# below it that it links; a folder at or above it fails the configure.
include(GNUInstallDirs)

set(QV_LAYERS base util compress net tls client http ftp transfer)

function(qv_add_folder_library folder)
  cmake_parse_arguments(L "" "" "SOURCES;USES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  list(FIND QV_LAYERS ${folder} rank)
  if(rank LESS 0)
    message(FATAL_ERROR "${folder} is not a library folder (${QV_LAYERS})")
  endif()
  set(uses "")
  foreach(used ${L_USES})
    list(FIND QV_LAYERS ${used} used_rank)
    if(used_rank LESS 0 OR NOT used_rank LESS rank)
      message(FATAL_ERROR "${folder} may use only the folders below it; ${used} is not")
    endif()
    list(APPEND uses qv_${used})
  endforeach()

  set(target qv_${folder})
  add_library(${target} STATIC ${L_SOURCES})
  add_library(Portulan::${folder} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${folder})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PUBLIC ${uses} ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  add_dependencies(${target} qv_layering)

  install(TARGETS ${target} EXPORT PortulanTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # Private headers (*Private.h) name third-party types or glue between
  # sources; they stay in the tree.
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER headers EXCLUDE REGEX "Private\\.h$")
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/portulan/${folder})
endfunction()

# The include rule of cmake/CheckLayering.cmake, run whenever a source of a
# library or front end changes; every library depends on it, so an upward
# include fails the build.
function(qv_add_layering_check)
  set(globs "")
  foreach(folder ${QV_LAYERS} cli app)
    list(APPEND globs ${PROJECT_SOURCE_DIR}/${folder}/*.h ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  set(stamp ${CMAKE_BINARY_DIR}/layering.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake
    COMMENT "Checking the layering of the includes")
  add_custom_target(qv_layering DEPENDS ${stamp})
endfunction()
