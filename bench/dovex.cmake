# The throughput tester beside iperf3 and nuttcp (figures only): run it with
#   cmake --build build --target bench_dovex
add_custom_target(bench_dovex
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/dovex_bench.py $<TARGET_FILE:dovex> 3
  DEPENDS dovex
  USES_TERMINAL
  COMMENT "dovex beside iperf3 and nuttcp")
