# Cross build for 64-bit ARM Linux on an x86-64 Debian host (make runtimes):
# the cross compiler of g++-aarch64-linux-gnu and the target's own static
# libraries, which multiarch puts under /usr/lib/aarch64-linux-gnu. The
# headers under /usr/include are the same for every architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# A host library found by mistake would fail only at link time, with a
# message about file formats: the host's folders are never searched.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/tcltk/x86_64-linux-gnu)
# What runs the target's programs here: the tests' runtime and its children.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
