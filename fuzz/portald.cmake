# The captive-portal redirector: the request bytes as the connection state
# machine reads them, and the HTTP request parser with the proxy decision's
# tokens, the request-line rewrite and a response from a fixed table.
set(portald_dir ${PROJECT_SOURCE_DIR}/captive-portal)
set(portald_fuzz_sources
  ${portald_dir}/nas.cpp ${portald_dir}/client.cpp ${portald_dir}/placeholders.cpp ${portald_dir}/proxy.cpp
  ${PROJECT_SOURCE_DIR}/platform/hostmap/hostmap.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/helm_fuzz_root.cpp
  $<TARGET_OBJECTS:paramdb_objects> ${DEVICE_FUZZ_PLATFORM_SOURCES})
find_package(OpenSSL 3 REQUIRED)
foreach(target portald_classify portald_request)
  device_fuzz_target(NAME ${target}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp ${portald_fuzz_sources}
    LIBS platform_core common_headers platform_nas_headers OpenSSL::SSL OpenSSL::Crypto)
  target_include_directories(${target} PRIVATE ${portald_dir} ${PROJECT_SOURCE_DIR}/config-store/include
    ${PROJECT_SOURCE_DIR}/platform/whirl/include ${PROJECT_SOURCE_DIR}/platform/hostmap/include)
endforeach()
