# The configuration store: dump, read, dump again gives the same text.
device_fuzz_target(NAME paramdb_roundtrip
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/paramdb_roundtrip.cpp
          $<TARGET_OBJECTS:paramdb_objects> ${DEVICE_FUZZ_PLATFORM_SOURCES}
  LIBS platform_core common_headers)
target_include_directories(paramdb_roundtrip PRIVATE ${PROJECT_SOURCE_DIR}/config-store/include)

# The store's operations against a plain model.
device_fuzz_target(NAME paramdb_ops
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/paramdb_ops.cpp
          $<TARGET_OBJECTS:paramdb_objects> ${DEVICE_FUZZ_PLATFORM_SOURCES}
  LIBS platform_core common_headers)
target_include_directories(paramdb_ops PRIVATE ${PROJECT_SOURCE_DIR}/config-store/include)
