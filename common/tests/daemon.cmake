device_test(NAME common_daemon_test LABEL unit
  SOURCES daemon_test.cpp
  LIBS common_daemon device_harness)
