# qruxd: the server's reply file, the alarm datagram intake and OID texts
# with their macros, each over the agent's own sources.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::NETSNMP)
  pkg_check_modules(NETSNMP REQUIRED IMPORTED_TARGET GLOBAL netsnmp)
endif()
pkg_check_modules(QRUX_FUZZ_PUGIXML REQUIRED IMPORTED_TARGET pugixml)
set(qrux_dir ${PROJECT_SOURCE_DIR}/management-agent)
set(qrux_fuzz_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/helm_fuzz_root.cpp
  ${qrux_dir}/reply.cpp ${qrux_dir}/jobs.cpp ${qrux_dir}/tasks.cpp ${qrux_dir}/alarms.cpp ${qrux_dir}/stats.cpp
  ${qrux_dir}/settings.cpp ${qrux_dir}/context.cpp
  ${PROJECT_SOURCE_DIR}/common/snmp_helper.cpp ${PROJECT_SOURCE_DIR}/common/alarm_records.cpp
  ${PROJECT_SOURCE_DIR}/device-utils/msgsock.cpp ${PROJECT_SOURCE_DIR}/device-utils/xml_item.cpp
  $<TARGET_OBJECTS:paramdb_objects> ${DEVICE_FUZZ_PLATFORM_SOURCES})
foreach(target qrux_reply qrux_alarm_intake qrux_oid_text)
  device_fuzz_target(NAME ${target}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp ${qrux_fuzz_sources}
    LIBS platform_core common_headers PkgConfig::NETSNMP PkgConfig::QRUX_FUZZ_PUGIXML)
  target_include_directories(${target} PRIVATE ${qrux_dir} ${PROJECT_SOURCE_DIR}/common/include
    ${PROJECT_SOURCE_DIR}/device-utils/include ${PROJECT_SOURCE_DIR}/config-store/include)
endforeach()
