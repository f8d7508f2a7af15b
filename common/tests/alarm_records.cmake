device_test(NAME common_alarm_records_test LABEL unit
  SOURCES alarm_records_test.cpp
  LIBS common_alarm_records)
