# The RADIUS client library beside radclient, against one FreeRADIUS:
#   cmake --build build --target radius_bench
add_custom_target(radius_bench
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/radius_bench.sh ${CMAKE_BINARY_DIR}
  DEPENDS aaa-host radwire
  USES_TERMINAL)
