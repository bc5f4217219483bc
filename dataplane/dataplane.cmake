# The kernel programs: compiled with clang for the BPF machine, then turned by bpftool into a
# skeleton header that embeds the object, so the daemon carries its data plane in its binary.
# Target `mp_dataplane_skeleton` (INTERFACE) exposes wemb_dataplane.skel.h.

find_program(MP_BPF_CLANG NAMES clang clang-14 REQUIRED)
find_program(MP_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)

set(MP_DATAPLANE_OUT ${CMAKE_BINARY_DIR}/dataplane)
set(MP_DATAPLANE_OBJECT ${MP_DATAPLANE_OUT}/wemb_dataplane.bpf.o)
set(MP_DATAPLANE_SKELETON ${MP_DATAPLANE_OUT}/wemb_dataplane.skel.h)
file(MAKE_DIRECTORY ${MP_DATAPLANE_OUT})

# Every source and shared header: a change to any of them rebuilds the object and the skeleton.
file(GLOB_RECURSE MP_DATAPLANE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/dataplane/*.c ${CMAKE_SOURCE_DIR}/dataplane/*.h
  ${CMAKE_SOURCE_DIR}/common/*.h)

# The kernel's uapi headers need the multiarch asm/ directory, which -target bpf does not add.
set(MP_BPF_SYSTEM_INCLUDES)
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(APPEND MP_BPF_SYSTEM_INCLUDES -idirafter /usr/include/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

# The object's debug and BTF line info name files relative to the checkout and the build
# directory, so every build of one commit embeds the same bytes (and hits the compiler cache).
add_custom_command(
  OUTPUT ${MP_DATAPLANE_OBJECT}
  COMMAND ${MP_BPF_CLANG} -O2 -g -target bpf -mcpu=v3 -Wall -Wextra -Werror
          -fdebug-prefix-map=${CMAKE_SOURCE_DIR}=. -fdebug-prefix-map=${CMAKE_BINARY_DIR}=.
          -I${CMAKE_SOURCE_DIR}/common ${MP_BPF_SYSTEM_INCLUDES}
          -c ${CMAKE_SOURCE_DIR}/dataplane/main.bpf.c -o ${MP_DATAPLANE_OBJECT}
  DEPENDS ${MP_DATAPLANE_SOURCES}
  COMMENT "Compiling the eBPF data plane"
  VERBATIM)

add_custom_command(
  OUTPUT ${MP_DATAPLANE_SKELETON}
  COMMAND ${MP_BPFTOOL} gen skeleton ${MP_DATAPLANE_OBJECT} name wemb_dataplane
          > ${MP_DATAPLANE_SKELETON}.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${MP_DATAPLANE_SKELETON}.tmp ${MP_DATAPLANE_SKELETON}
  DEPENDS ${MP_DATAPLANE_OBJECT}
  COMMENT "Embedding the eBPF data plane"
  VERBATIM)

add_custom_target(mp_dataplane_object DEPENDS ${MP_DATAPLANE_SKELETON})

add_library(mp_dataplane_skeleton INTERFACE)
# SYSTEM: the generated header is not ours to keep warning-free.
target_include_directories(mp_dataplane_skeleton SYSTEM INTERFACE ${MP_DATAPLANE_OUT})
add_dependencies(mp_dataplane_skeleton mp_dataplane_object)
