# The channel planner: country table and product description parsing, with
# the range work and the XML items built in.
set(chanplan_dir ${PROJECT_SOURCE_DIR}/channel-planner)
device_fuzz_target(NAME chanplan_plan
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chanplan_plan.cpp ${CMAKE_CURRENT_SOURCE_DIR}/helm_fuzz_root.cpp
          ${chanplan_dir}/options.cpp ${chanplan_dir}/product.cpp ${chanplan_dir}/ranges.cpp
          ${chanplan_dir}/driver.cpp ${PROJECT_SOURCE_DIR}/common/indexed_key.cpp
          $<TARGET_OBJECTS:paramdb_objects> ${DEVICE_FUZZ_PLATFORM_SOURCES}
  LIBS platform_core common_headers iw)
target_include_directories(chanplan_plan PRIVATE ${chanplan_dir} ${PROJECT_SOURCE_DIR}/config-store/include)
