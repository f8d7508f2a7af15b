# statcgi through lighttpd beside a shell CGI copying the same document.
find_package(CURL REQUIRED)
add_executable(statcgi_bench ${CMAKE_CURRENT_SOURCE_DIR}/statcgi_bench.cpp)
target_link_libraries(statcgi_bench PRIVATE CURL::libcurl)
target_compile_definitions(statcgi_bench PRIVATE
  DEVICE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" DEVICE_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(statcgi_bench statcgi)
