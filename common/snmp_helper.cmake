# The SNMP GET helper (snmp_helper.h): library set-up, the log bridge to
# libjotter, the OID macros, the session template and one GET. Built into the
# management agent and the alert daemon.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::NETSNMP)
  pkg_check_modules(NETSNMP REQUIRED IMPORTED_TARGET GLOBAL netsnmp)
endif()
add_library(common_snmp STATIC ${CMAKE_CURRENT_LIST_DIR}/snmp_helper.cpp)
target_include_directories(common_snmp PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(common_snmp PUBLIC PkgConfig::NETSNMP jotter PRIVATE platform_core)
