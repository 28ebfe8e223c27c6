# Cross build for the gateway's target: 32-bit ARM (Debian armhf: ARMv7-A, VFPv3-D16,
# hard-float EABI, glibc, 32-bit time_t) from an x86_64 Debian 12 machine.
#
# Needs g++-arm-linux-gnueabihf, qemu-user-static and the target's -dev packages installed
# multiarch (dpkg --add-architecture armhf); scripts/install-deps-armhf installs them.
#
# Multiarch layout: target libraries live in /usr/lib/arm-linux-gnueabihf, arch-independent
# headers in /usr/include, the cross libc in /usr/arm-linux-gnueabihf. The root is "/", and
# CMAKE_LIBRARY_ARCHITECTURE keeps the amd64 libraries out.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ARMHF_TRIPLET}-g++)
# GCC notes every call whose argument passing changed in GCC 7.1; nothing here mixes
# objects built by such old compilers.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

set(CMAKE_FIND_ROOT_PATH /usr/${ARMHF_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Target programs run under user-mode qemu. qemu's default core ("max") accepts ARMv8
# instructions that an ARMv7 core traps on, so the core is named. The project replaces this
# plain command line with its own wrapper (cmake/emulation.cmake).
set(ARMHF_QEMU_CPU cortex-a7 CACHE STRING "qemu -cpu for running armhf programs")
find_program(ARMHF_QEMU NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ARMHF_QEMU};-cpu;${ARMHF_QEMU_CPU}"
    CACHE STRING "emulator for armhf programs" FORCE)
