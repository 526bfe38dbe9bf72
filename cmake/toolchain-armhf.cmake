# 32-bit ARM, hard-float (Debian armhf), with Debian's cross toolchain:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(NOTIFY_CROSS_TRIPLET arm-linux-gnueabihf)
set(NOTIFY_CROSS_PROCESSOR armv7l)
set(NOTIFY_CROSS_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
