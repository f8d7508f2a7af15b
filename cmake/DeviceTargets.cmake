# Helpers that give every deliverable the same shape: where it installs on the
# device, its SONAME, and how its tests are registered.

# Where things live on the device (DESTDIR prefixes them when staging).
set(DEVICE_SBIN_DIR    "/sbin")
set(DEVICE_BIN_DIR     "/usr/bin")
set(DEVICE_LIB_DIR     "/usr/lib")
set(DEVICE_PLUGIN_DIR  "/sbin/plugins")
set(DEVICE_CGI_DIR     "/usr/www/cgi-bin")
set(DEVICE_DATA_DIR    "/usr/share")

# device_program(NAME <target> SOURCES ... [LIBS ...] [DESTINATION dir] [NOINSTALL])
# A program of the device. In the host profile it refuses to start without
# DEVICE_ROOT, so it can never reach this machine's own device paths.
function(device_program)
  cmake_parse_arguments(P "NOINSTALL" "NAME;DESTINATION" "SOURCES;LIBS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE platform_program ${P_LIBS})
  if(NOT P_DESTINATION)
    set(P_DESTINATION ${DEVICE_SBIN_DIR})
  endif()
  if(NOT P_NOINSTALL)
    install(TARGETS ${P_NAME} RUNTIME DESTINATION ${P_DESTINATION})
  endif()
endfunction()

# device_shared_library(NAME <target> SOVERSION n SOURCES ... [PUBLIC_LIBS ...]
#                       [PRIVATE_LIBS ...] [INCLUDE dir])
# A shared library with a SONAME and hidden visibility; only symbols marked
# with DEVICE_EXPORT are exported.
function(device_shared_library)
  cmake_parse_arguments(L "" "NAME;SOVERSION;INCLUDE" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${L_NAME} SHARED ${L_SOURCES})
  set_target_properties(${L_NAME} PROPERTIES
    VERSION ${L_SOVERSION}.0.0 SOVERSION ${L_SOVERSION})
  if(L_INCLUDE)
    target_include_directories(${L_NAME} PUBLIC ${L_INCLUDE})
  endif()
  target_link_libraries(${L_NAME} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  target_link_options(${L_NAME} PRIVATE -Wl,--no-undefined)
  install(TARGETS ${L_NAME} LIBRARY DESTINATION ${DEVICE_LIB_DIR} NAMELINK_SKIP)
endfunction()

# device_test(NAME <target> LABEL unit|program|namespace SOURCES ... [LIBS ...])
# A GoogleTest binary; each case becomes one ctest test carrying the label.
function(device_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT DEVICE_TESTS)
    return()
  endif()
  if(NOT T_LABEL MATCHES "^(unit|program|namespace)$")
    message(FATAL_ERROR "device_test ${T_NAME}: LABEL must be unit, program or namespace")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# device_plugin(NAME <target> SOURCES ... [LIBS ...])
# A configuration plug-in of the configuration manager: a loadable module that
# exports only get_plugin (symbol version K731_1_0) and installs into the
# plug-in directory. It sees the plug-in interface header (plugin.h).
set(DEVICE_PLUGIN_MAP "${CMAKE_CURRENT_LIST_DIR}/../config-manager/plugin.map")
set(DEVICE_PLUGIN_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/../config-manager/include")
function(device_plugin)
  cmake_parse_arguments(M "NOINSTALL" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${M_NAME} MODULE ${M_SOURCES})
  set_target_properties(${M_NAME} PROPERTIES PREFIX "" LINK_DEPENDS ${DEVICE_PLUGIN_MAP})
  target_include_directories(${M_NAME} PRIVATE ${DEVICE_PLUGIN_INCLUDE})
  target_link_libraries(${M_NAME} PRIVATE ${M_LIBS})
  target_link_options(${M_NAME} PRIVATE "-Wl,--version-script=${DEVICE_PLUGIN_MAP}")
  if(NOT M_NOINSTALL)
    install(TARGETS ${M_NAME} LIBRARY DESTINATION ${DEVICE_PLUGIN_DIR})
  endif()
endfunction()
