# qruxd: the statistics query beside synchronous SNMP GETs, and post_file
# over HTTPS beside curl (needs snmpd, python3, openssl and curl).
add_executable(qrux_bench ${CMAKE_CURRENT_SOURCE_DIR}/qrux_bench.cpp)
target_link_libraries(qrux_bench PRIVATE qrux_core)
target_compile_definitions(qrux_bench PRIVATE QRUX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
