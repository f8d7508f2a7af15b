# authctl: the AAA daemon's answer (libgatelink's check and the printing),
# client files with all three outputs, and the DHCP sub-option dump.
set(authctl_dir ${PROJECT_SOURCE_DIR}/aaa-tool)
set(authctl_fuzz_sources
  ${authctl_dir}/text.cpp ${authctl_dir}/clients.cpp ${authctl_dir}/login.cpp ${authctl_dir}/station.cpp
  ${authctl_dir}/dhcp.cpp ${PROJECT_SOURCE_DIR}/platform/gatelink/gatelink.cpp ${DEVICE_FUZZ_PLATFORM_SOURCES})
foreach(target authctl_answer authctl_client_file authctl_dhcp)
  device_fuzz_target(NAME ${target}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp ${authctl_fuzz_sources}
    LIBS platform_core common_headers)
  target_include_directories(${target} PRIVATE ${authctl_dir} ${PROJECT_SOURCE_DIR}/platform/gatelink/include)
endforeach()
