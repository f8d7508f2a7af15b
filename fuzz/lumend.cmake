# The front-panel daemon's parsers of outside input: the display controller's
# replies (through the receive ring) and the control socket's message; and
# the radio-link readers it shares with the status CGI: the peer's interface
# listing and vx_remote_stats.
set(lumend_dir ${PROJECT_SOURCE_DIR}/front-panel)
set(helm_dir ${PROJECT_SOURCE_DIR}/device-utils)

device_fuzz_target(NAME lumend_reply
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lumend_reply.cpp ${lumend_dir}/display.cpp ${helm_dir}/readers.cpp
          $<TARGET_OBJECTS:paramdb_objects> ${DEVICE_FUZZ_PLATFORM_SOURCES}
  LIBS platform_core common_headers)
target_include_directories(lumend_reply PRIVATE ${lumend_dir} ${helm_dir}/include
  ${PROJECT_SOURCE_DIR}/config-store/include)

device_fuzz_target(NAME lumend_control
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lumend_control.cpp ${lumend_dir}/control.cpp
  LIBS platform_core)
target_include_directories(lumend_control PRIVATE ${lumend_dir})

foreach(target radio_link_peer radio_link_stats)
  device_fuzz_target(NAME ${target}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp ${PROJECT_SOURCE_DIR}/common/radio_link.cpp
    LIBS platform_core common_headers)
endforeach()
