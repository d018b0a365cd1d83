# BLAKE3 from the official C sources that Debian's librust-blake3-dev ships.
file(GLOB BLAKE3_CRATE_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*)
list(SORT BLAKE3_CRATE_DIRS)
list(REVERSE BLAKE3_CRATE_DIRS)
set(BLAKE3_C_DIR "")
foreach(dir IN LISTS BLAKE3_CRATE_DIRS)
  if(EXISTS "${dir}/c/blake3.c")
    set(BLAKE3_C_DIR "${dir}/c")
    break()
  endif()
endforeach()
if(NOT BLAKE3_C_DIR)
  message(FATAL_ERROR "BLAKE3 C sources not found: run scripts/setup (package librust-blake3-dev)")
endif()

enable_language(ASM)
add_library(quillet_blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(quillet_blake3 PUBLIC ${BLAKE3_C_DIR})
set_target_properties(quillet_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
