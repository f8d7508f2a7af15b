# The configuration manager's merge file: any bytes, applied to a store.
device_fuzz_target(NAME tessera_merge
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tessera_merge.cpp
          ${PROJECT_SOURCE_DIR}/config-manager/ops/merge.cpp
          $<TARGET_OBJECTS:paramdb_objects> ${DEVICE_FUZZ_PLATFORM_SOURCES}
  LIBS platform_core common_headers)
target_include_directories(tessera_merge PRIVATE
  ${PROJECT_SOURCE_DIR}/config-store/include ${PROJECT_SOURCE_DIR}/config-manager/include)
