# The emulated board in the host build: its images are built by the
# arm-none-eabi toolchain as an external project (platform/qemu is a CMake
# project of its own), and run by qemu-system-arm. Without either tool the
# board is left out and its tests say why they skip.
set(GREETBOX_QEMU_IMAGE_DIR ${CMAKE_BINARY_DIR}/platform/qemu-board CACHE INTERNAL "")
find_program(GREETBOX_ARM_CXX arm-none-eabi-g++)
find_program(GREETBOX_QEMU_SYSTEM_ARM qemu-system-arm)
set(reason "")
if(GREETBOX_SANITIZE OR GREETBOX_FUZZ)
  # The images are built by another compiler and run in the emulator: the
  # host's sanitizers see nothing of them.
  set(reason "the emulated board is left out of sanitizer and fuzzer builds")
elseif(NOT GREETBOX_ARM_CXX OR NOT GREETBOX_QEMU_SYSTEM_ARM)
  set(reason "the emulated board needs arm-none-eabi-g++ (gcc-arm-none-eabi, libnewlib-arm-none-eabi) and qemu-system-arm; tools/setup.sh installs them")
  message(STATUS "QEMU board left out: ${reason}")
else()
  include(ExternalProject)
  ExternalProject_Add(qemu_board
    SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
    BINARY_DIR ${GREETBOX_QEMU_IMAGE_DIR}
    CMAKE_ARGS -G Ninja
               -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake
               -DGREETBOX_ROOT=${CMAKE_SOURCE_DIR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD OFF)
endif()
# For the tests: why the board is left out, or empty when it is built.
set(GREETBOX_QEMU_SKIP_REASON "${reason}" CACHE INTERNAL "")
