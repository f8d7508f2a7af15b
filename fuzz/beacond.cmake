# The discovery responder: request datagrams and route netlink datagrams.
find_package(ZLIB REQUIRED)
foreach(target beacond_request beacond_netlink)
  device_fuzz_target(NAME ${target}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp
            ${PROJECT_SOURCE_DIR}/discovery/protocol.cpp ${PROJECT_SOURCE_DIR}/discovery/links.cpp
            ${PROJECT_SOURCE_DIR}/discovery/responder.cpp ${PROJECT_SOURCE_DIR}/discovery/reset.cpp
            ${PROJECT_SOURCE_DIR}/common/daemon.cpp
            ${DEVICE_FUZZ_PLATFORM_SOURCES}
    LIBS platform_core ZLIB::ZLIB)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/discovery ${PROJECT_SOURCE_DIR}/common/include
    ${PROJECT_SOURCE_DIR}/platform/include)
endforeach()
