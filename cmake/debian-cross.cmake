# Shared part of the Debian cross toolchain files (toolchain-arm64.cmake,
# toolchain-armhf.cmake): Debian's cross compiler for NOTIFY_CROSS_TRIPLET and
# the target's libraries from multiarch -dev packages under /usr
# (tools/install-deps --cross installs both). A build against a separate
# sysroot (Yocto, Buildroot) uses that SDK's own toolchain file instead.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${NOTIFY_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${NOTIFY_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NOTIFY_CROSS_TRIPLET}-g++)

# The cross compiler searches the multiarch directories of its target by
# itself; pkg-config must read the target's .pc files, not the build
# machine's.
find_program(NOTIFY_CROSS_PKG_CONFIG ${NOTIFY_CROSS_TRIPLET}-pkg-config)
if(NOTIFY_CROSS_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${NOTIFY_CROSS_PKG_CONFIG} CACHE FILEPATH "pkg-config of the target")
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${NOTIFY_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
endif()

# Programs built for the target (tests, test discovery, notify-host) run under
# qemu-user. Without -L: the target's loader and libraries are the multiarch
# ones, which qemu finds at their usual paths (with -L pointing at the cross
# toolchain's directory, its loader and the multiarch libc hang in the first
# pthread_create).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(NOTIFY_CROSS_QEMU ${NOTIFY_CROSS_QEMU_NAME})
  if(NOTIFY_CROSS_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${NOTIFY_CROSS_QEMU})
  endif()
endif()

# Debian's multiarch library directory, which GNUInstallDirs picks only for
# native builds.
set(CMAKE_INSTALL_LIBDIR lib/${NOTIFY_CROSS_TRIPLET} CACHE PATH "Object code libraries (lib/<triplet>)")
