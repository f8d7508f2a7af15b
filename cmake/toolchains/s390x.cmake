# Big-endian (64-bit) target: s390x, under qemu-s390x.
set(DEVICE_CROSS_NAME s390x)
set(DEVICE_CROSS_TRIPLET s390x-linux-gnu)
set(DEVICE_CROSS_PROCESSOR s390x)
set(DEVICE_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
