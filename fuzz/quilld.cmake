# The system log daemon: priority prefix, kernel line splitter, configuration
# reader and backup replay, each over the daemon's own sources.
set(quilld_dir ${PROJECT_SOURCE_DIR}/log-daemon)
set(quilld_fuzz_sources
  ${quilld_dir}/diag.cpp ${quilld_dir}/config.cpp ${quilld_dir}/message.cpp ${quilld_dir}/logfile.cpp
  ${quilld_dir}/kmsg_input.cpp ${quilld_dir}/backup_input.cpp
  ${PROJECT_SOURCE_DIR}/platform/kernel-log/kernel_log.cpp)
foreach(target quilld_message quilld_kmsg quilld_config quilld_backup)
  device_fuzz_target(NAME ${target}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quilld_fuzz.cpp ${quilld_fuzz_sources}
    LIBS platform_core)
  target_include_directories(${target} PRIVATE ${quilld_dir} ${PROJECT_SOURCE_DIR}/platform/kernel-log/include)
  string(REPLACE "quilld_" "" part ${target})
  target_compile_definitions(${target} PRIVATE QUILLD_FUZZ_${part}=1)
endforeach()
