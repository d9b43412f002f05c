# Wire messages over nanopb: each module's messages are generated from its .proto and .options
# files and the sources committed, so that a build needs neither the generator nor its python
# packages. PB_ENABLE_MALLOC matches Debian's nanopb library; PB_FIELD_32BIT must never be set
# (it changes that library's ABI).
find_package(nanopb CONFIG REQUIRED)

# vilmo_nanopb_messages(<module> DIRECTORY <folder> PROTOS <name>... COMMENT <text>
#                       [POINTER_CALLBACKS])
# Compiles <folder>/<name>.pb.c into vilmo_<module> and adds the target
# <module>_regenerate_protos, which rebuilds the sources in place after a .proto or .options
# file changes. POINTER_CALLBACKS is for messages whose .options give callback fields a pointer
# type of our own: the generator still writes their initialisers for its own callback type,
# and those are made the pointers' NULL.
function(vilmo_nanopb_messages module)
  cmake_parse_arguments(ARG "POINTER_CALLBACKS" "DIRECTORY;COMMENT" "PROTOS" ${ARGN})
  set(folder ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIRECTORY})
  set(protos)
  set(headers)
  foreach(name ${ARG_PROTOS})
    target_sources(vilmo_${module} PRIVATE ${folder}/${name}.pb.c)
    list(APPEND protos ${name}.proto)
    list(APPEND headers ${name}.pb.h)
  endforeach()
  target_compile_definitions(vilmo_${module} PUBLIC PB_ENABLE_MALLOC)
  target_link_libraries(vilmo_${module} PUBLIC nanopb::protobuf-nanopb-static)

  # The generator's heading for the descriptor macros, in this project's words.
  set(edits -e "s/Struct field encoding spec[a-z]* for nanopb/Field descriptors for nanopb/")
  if(ARG_POINTER_CALLBACKS)
    list(APPEND edits -e "s/{{NULL}, NULL}/NULL/g")
  endif()
  # Debian's python: one earlier on PATH may lack the protobuf package the generator needs.
  add_custom_target(${module}_regenerate_protos
    COMMAND /usr/bin/python3 /usr/bin/nanopb_generator.py --error-on-unmatched -q
            -I ${folder} -D ${folder} ${protos}
    COMMAND sed -i ${edits} ${headers}
    WORKING_DIRECTORY ${folder}
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
endfunction()
