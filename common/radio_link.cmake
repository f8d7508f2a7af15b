# The radio-link readers, the peer listing parser and its refresh
# (radio_link.h), built into the front-panel daemon and the status CGI.
add_library(common_radio_link STATIC ${CMAKE_CURRENT_LIST_DIR}/radio_link.cpp)
target_include_directories(common_radio_link PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(common_radio_link PRIVATE platform_core)
