# libhelm: the local message frame, the message catalogue, the text-file
# walker and the MAC address parser. The library's sources are compiled into
# each target, so that the fuzzer sees their coverage.
set(helm_dir ${CMAKE_SOURCE_DIR}/device-utils)

device_fuzz_target(NAME helm_frame
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/helm_frame.cpp ${helm_dir}/msgsock.cpp
  LIBS jotter platform_core)
device_fuzz_target(NAME helm_catalogue
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/helm_catalogue.cpp ${CMAKE_CURRENT_SOURCE_DIR}/helm_fuzz_root.cpp
          ${helm_dir}/catalogue.cpp
  LIBS platform_core)
device_fuzz_target(NAME helm_text_walk
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/helm_text_walk.cpp ${CMAKE_CURRENT_SOURCE_DIR}/helm_fuzz_root.cpp
          ${helm_dir}/readers.cpp
  LIBS paramdb platform_core)
foreach(t helm_frame helm_catalogue helm_text_walk)
  target_include_directories(${t} PRIVATE ${helm_dir}/include)
endforeach()
