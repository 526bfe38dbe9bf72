# 64-bit ARM (Debian arm64), with Debian's cross toolchain:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(NOTIFY_CROSS_TRIPLET aarch64-linux-gnu)
set(NOTIFY_CROSS_PROCESSOR aarch64)
set(NOTIFY_CROSS_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
