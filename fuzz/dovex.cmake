# The throughput tester: its hello line parser (TCP and UDP variants) and its
# UDP header decoder.
device_fuzz_target(NAME dovex_hello SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dovex_hello.cpp LIBS dovex_core)
device_fuzz_target(NAME dovex_udp_header SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dovex_udp_header.cpp LIBS dovex_core)
device_fuzz_target(NAME dovex_udp_receive SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dovex_udp_receive.cpp LIBS dovex_core)
