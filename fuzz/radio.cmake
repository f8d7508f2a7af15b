# The radio plug-in: its script for any configuration text is well formed.
device_fuzz_target(NAME radio_script
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/radio_script.cpp
          ${PROJECT_SOURCE_DIR}/plugins/radio/script.cpp
          ${PROJECT_SOURCE_DIR}/plugins/radio/driver_files.cpp
          ${PROJECT_SOURCE_DIR}/plugins/radio/country_table.cpp
          $<TARGET_OBJECTS:paramdb_objects> ${DEVICE_FUZZ_PLATFORM_SOURCES}
  LIBS platform_core common_headers)
target_include_directories(radio_script PRIVATE ${PROJECT_SOURCE_DIR}/config-store/include
  ${PROJECT_SOURCE_DIR}/plugins/radio)
