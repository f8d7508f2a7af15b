# The status CGI's parsers of outside input: the request (query and cookie),
# the DHCP lease records and the skin version file. Built with its sources
# and the readers it carries (no shared libraries in this build).
set(statcgi_dir ${PROJECT_SOURCE_DIR}/status-cgi)
set(helm_dir ${PROJECT_SOURCE_DIR}/device-utils)
set(statcgi_fuzz_sources
  ${statcgi_dir}/front.cpp ${statcgi_dir}/pages.cpp ${statcgi_dir}/radio.cpp
  ${helm_dir}/readers.cpp ${helm_dir}/xml_item.cpp ${helm_dir}/netlink.cpp ${helm_dir}/interfaces.cpp
  ${helm_dir}/wireless.cpp ${helm_dir}/ethernet.cpp ${PROJECT_SOURCE_DIR}/common/radio_link.cpp
  $<TARGET_OBJECTS:paramdb_objects> ${DEVICE_FUZZ_PLATFORM_SOURCES})

foreach(target statcgi_request statcgi_leases statcgi_skin)
  device_fuzz_target(NAME ${target}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp ${statcgi_fuzz_sources}
    LIBS platform_core common_headers m)
  target_include_directories(${target} PRIVATE ${statcgi_dir} ${helm_dir}/include
    ${PROJECT_SOURCE_DIR}/config-store/include)
endforeach()
