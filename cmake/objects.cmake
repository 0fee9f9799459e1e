# mirvane_objects(OUT DIR dir COMPILER cxx FLAGS flags... SOURCES files...)
# compiles each source with a compiler and flags of its own (a 32-bit
# build, the fuzz targets' clang) into DIR, with its header dependencies,
# and sets OUT to the object files.  An object is named after its source's
# path in the tree (src/sense.cc and emul/sense.cc do not meet).
function(mirvane_objects out)
  cmake_parse_arguments(O "" "DIR;COMPILER" "FLAGS;SOURCES" ${ARGN})
  set(objects "")
  foreach(src ${O_SOURCES})
    get_filename_component(src ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REGEX REPLACE "\\.[^.]*$" "" stem ${rel})
    string(REPLACE "/" "_" stem ${stem})
    set(obj ${O_DIR}/${stem}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${O_DIR}
      COMMAND ${O_COMPILER} ${O_FLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "${stem}.o in ${O_DIR}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()
