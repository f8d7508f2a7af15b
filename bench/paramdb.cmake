# The configuration store beside GKeyFile, libinih and std::unordered_map.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(BENCH_INIH REQUIRED IMPORTED_TARGET inih)
add_executable(paramdb_bench ${CMAKE_CURRENT_SOURCE_DIR}/paramdb_bench.cpp)
target_link_libraries(paramdb_bench PRIVATE paramdb PkgConfig::BENCH_GLIB PkgConfig::BENCH_INIH)
