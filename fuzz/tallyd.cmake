# The client statistics daemon: station lists, wireless events and netlink
# datagrams.
device_fuzz_target(NAME tallyd_walks
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tallyd_walks.cpp
          ${PROJECT_SOURCE_DIR}/client-stats/stations.cpp ${PROJECT_SOURCE_DIR}/client-stats/events.cpp
          ${PROJECT_SOURCE_DIR}/client-stats/stats_file.cpp
          ${DEVICE_FUZZ_PLATFORM_SOURCES}
  LIBS platform_core)
target_include_directories(tallyd_walks PRIVATE ${PROJECT_SOURCE_DIR}/client-stats ${PROJECT_SOURCE_DIR}/common/include
  ${PROJECT_SOURCE_DIR}/platform/include)
