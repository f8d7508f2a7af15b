# Shared part of the cross toolchains: Debian's cross compiler for
# DEVICE_CROSS_TRIPLET, the target's libraries from the sysroot that
# scripts/cross-sysroot.sh lays out, and qemu-user as the emulator through
# which ctest, test discovery and the test harness run the target's programs.
#
# Expects DEVICE_CROSS_TRIPLET, DEVICE_CROSS_PROCESSOR and DEVICE_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DEVICE_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${DEVICE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DEVICE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${DEVICE_CROSS_TRIPLET})

get_filename_component(_device_top ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(DEVICE_CROSS_SYSROOT "${_device_top}/build-cross/${DEVICE_CROSS_NAME}/sysroot"
  CACHE PATH "The target's libraries, unpacked by scripts/cross-sysroot.sh")
if(NOT EXISTS ${DEVICE_CROSS_SYSROOT}/usr/include)
  message(FATAL_ERROR "no sysroot at ${DEVICE_CROSS_SYSROOT}: run scripts/cross-sysroot.sh ${DEVICE_CROSS_NAME}")
endif()
set(_toolchain_root /usr/${DEVICE_CROSS_TRIPLET})
set(_sysroot_libs ${DEVICE_CROSS_SYSROOT}/usr/lib/${DEVICE_CROSS_TRIPLET} ${DEVICE_CROSS_SYSROOT}/lib/${DEVICE_CROSS_TRIPLET})

set(CMAKE_FIND_ROOT_PATH ${_toolchain_root} ${DEVICE_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot's headers come after the toolchain's own C library headers, so
# they never shadow them.
set(_flags "-idirafter ${DEVICE_CROSS_SYSROOT}/usr/include/${DEVICE_CROSS_TRIPLET} -idirafter ${DEVICE_CROSS_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_flags}")
set(_link "")
foreach(dir IN LISTS _sysroot_libs)
  string(APPEND _link " -L${dir} -Wl,-rpath-link,${dir}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_link}")

# pkg-config looks only at the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${DEVICE_CROSS_SYSROOT}/usr/lib/${DEVICE_CROSS_TRIPLET}/pkgconfig:${DEVICE_CROSS_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DEVICE_CROSS_SYSROOT}")

# qemu-user with the toolchain's C library as its root and the sysroot's
# libraries on the library path; the build tree's own libraries are found
# through their RUNPATH as on the host.
string(REPLACE ";" ":" _ld_path "${_sysroot_libs}")
find_program(DEVICE_CROSS_QEMU_PROGRAM ${DEVICE_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DEVICE_CROSS_QEMU_PROGRAM} -L ${_toolchain_root} -E LD_LIBRARY_PATH=${_ld_path})
