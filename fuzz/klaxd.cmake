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
