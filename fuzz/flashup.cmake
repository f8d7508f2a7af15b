# The firmware updater: the image checks over arbitrary image files, and the
# boot loader's directory scan over arbitrary directory contents.
find_package(ZLIB REQUIRED)
set(FLASHUP_FUZZ_SOURCES
  ${PROJECT_SOURCE_DIR}/firmware-updater/image.cpp
  ${PROJECT_SOURCE_DIR}/firmware-updater/writer.cpp
  ${PROJECT_SOURCE_DIR}/firmware-updater/install.cpp
  ${PROJECT_SOURCE_DIR}/common/blob.cpp
  ${PROJECT_SOURCE_DIR}/common/mtd_index.cpp
  ${PROJECT_SOURCE_DIR}/platform/flash/flash.cpp
  ${PROJECT_SOURCE_DIR}/platform/hazard/hazard.cpp)
foreach(target flashup_image_check flashup_fis_scan)
  device_fuzz_target(NAME ${target}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp ${FLASHUP_FUZZ_SOURCES}
    LIBS platform_core ZLIB::ZLIB)
  target_include_directories(${target} PRIVATE
    ${PROJECT_SOURCE_DIR}/firmware-updater ${PROJECT_SOURCE_DIR}/common/include
    ${PROJECT_SOURCE_DIR}/platform/flash/include ${PROJECT_SOURCE_DIR}/platform/hazard/include)
endforeach()
