# 32-bit ARM target (little-endian, 32-bit long and pointers): armhf, under
# qemu-arm.
set(DEVICE_CROSS_NAME armhf)
set(DEVICE_CROSS_TRIPLET arm-linux-gnueabihf)
set(DEVICE_CROSS_PROCESSOR arm)
set(DEVICE_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
