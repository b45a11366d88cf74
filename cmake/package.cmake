# The package: the three libraries, their headers under include/observed, a CMake package
# (find_package(observed), targets observed::base, observed::metrics, observed::server) and a
# pkg-config file (observed.pc). `cmake --install <tree> --prefix <dir>` installs it.

set(observed_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/observed)

install(TARGETS observed_base observed_metrics observed_server
        EXPORT observedTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# The headers as the sources include them ("metrics/registry.h"), without the tests' helpers,
# and without a header whose source file none of the three libraries builds: the allocator
# set-up's (base/CMakeLists.txt, observed_allocator) declares what only the tree's own programs
# link, and a consumer who included it would get link errors.
set(observed_library_sources "")
foreach(library base metrics server)
  get_target_property(sources observed_${library} SOURCES)
  list(APPEND observed_library_sources ${sources})
endforeach()
foreach(folder base metrics server)
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h)
  set(left_out "")
  foreach(header ${headers})
    string(REGEX REPLACE "\\.h$" ".cc" source ${header})
    if(EXISTS ${source} AND NOT source IN_LIST observed_library_sources)
      get_filename_component(name ${header} NAME)
      list(APPEND left_out PATTERN ${name} EXCLUDE)
    endif()
  endforeach()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/observed/${folder} COMPONENT development
          FILES_MATCHING PATTERN "*.h" PATTERN "*_test_util.h" EXCLUDE PATTERN "corpus" EXCLUDE
          ${left_out})
endforeach()
install(EXPORT observedTargets NAMESPACE observed:: DESTINATION ${observed_config_dir}
        COMPONENT development)

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/observedConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/observedConfig.cmake
                              INSTALL_DESTINATION ${observed_config_dir})
# 0.x: a minor release may change the interface, so only the same minor version is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/observedConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/observedConfig.cmake
              ${PROJECT_BINARY_DIR}/observedConfigVersion.cmake
        DESTINATION ${observed_config_dir} COMPONENT development)

# pkg-config: one module for the three libraries, in link order. Its prefix is found from where
# the file lies, so that an install with `--prefix` elsewhere stays right.
file(RELATIVE_PATH observed_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" observed_pc_to_prefix "${observed_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/observed.pc.in ${PROJECT_BINARY_DIR}/observed.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/observed.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)
