device_test(NAME common_radio_link_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/radio_link_test.cpp
  LIBS common_radio_link device_harness)
