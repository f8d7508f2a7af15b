# The discovery responder beside a bare responder of its own, in network
# namespaces (root): run as `discovery_bench $<TARGET_FILE:beacond> <source dir>`,
# or through the target run_discovery_bench.
add_executable(discovery_bench ${CMAKE_CURRENT_SOURCE_DIR}/discovery_bench.cpp)
add_dependencies(discovery_bench beacond)
add_custom_target(run_discovery_bench
  COMMAND discovery_bench $<TARGET_FILE:beacond> ${PROJECT_SOURCE_DIR}
  DEPENDS discovery_bench beacond USES_TERMINAL)
