device_test(NAME common_snmp_test LABEL unit
  SOURCES snmp_helper_test.cpp
  LIBS common_snmp device_harness)
