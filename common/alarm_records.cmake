# The subscription and alarm records (alarm_records.h) with their big-endian
# wire codecs, shared by the management agent and the alert daemon.
add_library(common_alarm_records STATIC ${CMAKE_CURRENT_LIST_DIR}/alarm_records.cpp)
target_include_directories(common_alarm_records PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
