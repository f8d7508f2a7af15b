# The RADIUS client library's packet decoder, with the AAA host's crypto
# primitives built in (the library imports them from its host).
find_package(OpenSSL 3 REQUIRED)
device_fuzz_target(NAME radius_packet
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/radius_packet.cpp $<TARGET_OBJECTS:radwire_objects>
          ${PROJECT_SOURCE_DIR}/platform/aaa-host/crypto.cpp ${DEVICE_FUZZ_PLATFORM_SOURCES}
  LIBS platform_core common_headers OpenSSL::Crypto)
target_include_directories(radius_packet PRIVATE ${PROJECT_SOURCE_DIR}/radius/include)
