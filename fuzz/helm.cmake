# libhelm: the local message frame, the message catalogue, the text-file
# walker and the MAC address parser, each built in with the sources it
# exercises (see CMakeLists.txt: no shared libraries in this build).
set(helm_dir ${PROJECT_SOURCE_DIR}/device-utils)

device_fuzz_target(NAME helm_frame
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/helm_frame.cpp ${helm_dir}/msgsock.cpp ${DEVICE_FUZZ_PLATFORM_SOURCES}
  LIBS platform_core)
device_fuzz_target(NAME helm_catalogue
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/helm_catalogue.cpp ${CMAKE_CURRENT_SOURCE_DIR}/helm_fuzz_root.cpp
          ${helm_dir}/catalogue.cpp
  LIBS platform_core common_headers)
device_fuzz_target(NAME helm_text_walk
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/helm_text_walk.cpp ${CMAKE_CURRENT_SOURCE_DIR}/helm_fuzz_root.cpp
          ${helm_dir}/readers.cpp $<TARGET_OBJECTS:paramdb_objects> ${DEVICE_FUZZ_PLATFORM_SOURCES}
  LIBS platform_core common_headers)
foreach(target helm_frame helm_catalogue helm_text_walk)
  target_include_directories(${target} PRIVATE ${helm_dir}/include ${PROJECT_SOURCE_DIR}/config-store/include)
endforeach()

# Link messages of the interface list.
device_fuzz_target(NAME helm_link_message
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/helm_link_message.cpp ${CMAKE_CURRENT_SOURCE_DIR}/helm_fuzz_root.cpp
          ${helm_dir}/netlink.cpp ${helm_dir}/interfaces.cpp ${helm_dir}/wireless.cpp ${helm_dir}/readers.cpp
          $<TARGET_OBJECTS:paramdb_objects> ${DEVICE_FUZZ_PLATFORM_SOURCES}
  LIBS platform_core common_headers m)
target_include_directories(helm_link_message PRIVATE ${helm_dir}/include ${PROJECT_SOURCE_DIR}/config-store/include)
