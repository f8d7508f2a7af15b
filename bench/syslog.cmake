# The system log daemon beside busybox syslogd and rsyslogd: one bounded
# flood of lines each, lines per second to the last line in the file.
add_executable(syslog_bench ${CMAKE_CURRENT_SOURCE_DIR}/syslog_bench.cpp)
add_dependencies(syslog_bench quilld)
target_compile_definitions(syslog_bench PRIVATE QUILLD_PATH="$<TARGET_FILE:quilld>")
