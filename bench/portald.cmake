# The captive-portal redirector beside nginx answering the same redirect, on
# loopback in a network namespace of the benchmark's own (needs root).
add_executable(portald_bench ${CMAKE_CURRENT_SOURCE_DIR}/portald_bench.cpp)
target_compile_definitions(portald_bench PRIVATE PORTALD_PATH="$<TARGET_FILE:portald>")
add_dependencies(portald_bench portald)
