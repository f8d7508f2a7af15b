# The daemon helpers (daemon.h): signal handlers, the stop flag and the pid
# file, built into the daemons.
add_library(common_daemon STATIC ${CMAKE_CURRENT_LIST_DIR}/daemon.cpp)
target_include_directories(common_daemon PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(common_daemon PUBLIC jotter PRIVATE platform_core)
