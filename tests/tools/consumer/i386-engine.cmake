# The toolchain of an i386 engine built on an amd64 Debian machine with the
# i686 cross compiler, as docs/packaging.md gives it. The last line is the one
# the layer's CMake package needs: without it, find_package(hostlayer) finds
# libcurl through the machine's own pkg-config, which names the amd64 one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE i686-linux-gnu-pkg-config)  # from pkgconf:i386
