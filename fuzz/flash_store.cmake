# The flash configuration store: reading parts in the block layout and in the
# older layout from arbitrary flash contents.
find_package(ZLIB REQUIRED)
device_fuzz_target(NAME flash_store_read
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flash_store_read.cpp
          ${PROJECT_SOURCE_DIR}/config-manager/flash_store.cpp
          ${PROJECT_SOURCE_DIR}/config-manager/legacy_layout.cpp
          ${PROJECT_SOURCE_DIR}/common/blob.cpp
          ${PROJECT_SOURCE_DIR}/common/mtd_index.cpp
          ${PROJECT_SOURCE_DIR}/platform/flash/flash.cpp
          ${DEVICE_FUZZ_PLATFORM_SOURCES}
  LIBS platform_core ZLIB::ZLIB)
target_include_directories(flash_store_read PRIVATE
  ${PROJECT_SOURCE_DIR}/config-manager ${PROJECT_SOURCE_DIR}/config-manager/include
  ${PROJECT_SOURCE_DIR}/common/include ${PROJECT_SOURCE_DIR}/platform/flash/include)
