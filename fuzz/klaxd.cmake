# The alert daemon: the radio-link peer lines and the reboot file's text,
# each built in with the one source it exercises.
set(klaxd_dir ${PROJECT_SOURCE_DIR}/alert-daemon)
device_fuzz_target(NAME klaxd_peers
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/klaxd_peers.cpp ${klaxd_dir}/peers.cpp
  LIBS common_headers)
device_fuzz_target(NAME klaxd_reboot_file
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/klaxd_reboot_file.cpp ${klaxd_dir}/reboot_text.cpp
  LIBS common_headers)
foreach(target klaxd_peers klaxd_reboot_file)
  target_include_directories(${target} PRIVATE ${klaxd_dir})
endforeach()

# Subscription datagrams, and the settings and product texts: the daemon's
# sources with libhelm's, the configuration store's and the common helpers
# built in.
set(helm_dir ${PROJECT_SOURCE_DIR}/device-utils)
set(klaxd_fuzz_sources
  ${klaxd_dir}/alert.cpp ${klaxd_dir}/round.cpp ${klaxd_dir}/sources.cpp ${klaxd_dir}/peers.cpp
  ${klaxd_dir}/snmp_values.cpp ${klaxd_dir}/reboot_file.cpp ${klaxd_dir}/reboot_text.cpp
  ${klaxd_dir}/subscriptions.cpp ${klaxd_dir}/settings.cpp
  ${helm_dir}/msgsock.cpp ${helm_dir}/netlink.cpp ${helm_dir}/interfaces.cpp ${helm_dir}/wireless.cpp
  ${helm_dir}/readers.cpp
  ${PROJECT_SOURCE_DIR}/common/snmp_helper.cpp ${PROJECT_SOURCE_DIR}/common/alarm_records.cpp
  ${PROJECT_SOURCE_DIR}/common/daemon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/helm_fuzz_root.cpp
  $<TARGET_OBJECTS:paramdb_objects> ${DEVICE_FUZZ_PLATFORM_SOURCES})
foreach(target klaxd_subscription klaxd_settings)
  device_fuzz_target(NAME ${target}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp ${klaxd_fuzz_sources}
    LIBS platform_core common_headers PkgConfig::NETSNMP m)
  target_include_directories(${target} PRIVATE ${klaxd_dir} ${helm_dir}/include
    ${PROJECT_SOURCE_DIR}/config-store/include ${PROJECT_SOURCE_DIR}/common/include ${CMAKE_CURRENT_SOURCE_DIR})
endforeach()
