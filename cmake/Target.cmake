# The target machine. The records that hosts read (userdata, mqttsinfo, the
# handler table) have the layouts of hosts built for 64-bit Linux, with
# 8-byte pointers: a 32-bit build cannot match them, so it stops here with
# one message instead of in the records' static_asserts.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  message(FATAL_ERROR
    "gateway links: this target (${CMAKE_SYSTEM_PROCESSOR}, ${CMAKE_SIZEOF_VOID_P}-byte pointers) is not supported. "
    "Only 64-bit Linux targets are supported (x86-64 and aarch64 are built and tested), "
    "since the records shared with the host have the 64-bit layout (8-byte pointers, userdata of 88 and 72 bytes).")
endif()

# Programs under an emulator run several times slower: the tests' time
# limits (CTest's and the fixtures' waits) stretch by this factor there.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(links_default_time_scale 3)
else()
  set(links_default_time_scale 1)
endif()
set(LINKS_TEST_TIME_SCALE ${links_default_time_scale} CACHE STRING "Factor on the test suite's time limits")

# ELF machine number and Debian architecture of the target, for the tests
# that read the built files and for the package.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" links_processor)
if(links_processor MATCHES "^(x86_64|amd64)$")
  set(LINKS_ELF_MACHINE 62)
  set(LINKS_DEB_ARCH amd64)
elseif(links_processor MATCHES "^(aarch64|arm64)$")
  set(LINKS_ELF_MACHINE 183)
  set(LINKS_DEB_ARCH arm64)
else()
  set(LINKS_ELF_MACHINE 0)
  set(LINKS_DEB_ARCH "")
endif()
