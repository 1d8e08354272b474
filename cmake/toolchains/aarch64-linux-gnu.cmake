# Cross build for 64-bit ARM gateways on a Debian x86-64 machine, with
# Debian's multiarch packages: g++-aarch64-linux-gnu, the :arm64 -dev
# packages and pkgconf:arm64 (scripts/test.sh --arch arm64 installs them).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# The :arm64 libraries live in the system's own folders under
# lib/aarch64-linux-gnu, not in a sysroot: CMAKE_LIBRARY_ARCHITECTURE makes
# find_package and find_library look there, and a CMAKE_FIND_ROOT_PATH with
# ONLY modes would hide them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The native pkg-config would hand out x86-64 include folders.
find_program(PKG_CONFIG_EXECUTABLE NAMES aarch64-linux-gnu-pkg-config REQUIRED)

# Test discovery, CTest and the tests' own child programs run aarch64
# programs through one helper, which chooses qemu-user when this machine is
# not an aarch64 one (there is no binfmt_misc to do it for us).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/emulator.sh)
