# Links the package's Python files into the development tree beside the built modules.
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.py ${SRC}/*.mako ${SRC}/*.ini)
foreach(f ${files})
  get_filename_component(d ${DST}/${f} DIRECTORY)
  file(MAKE_DIRECTORY ${d})
  if(NOT EXISTS ${DST}/${f})
    file(CREATE_LINK ${SRC}/${f} ${DST}/${f} SYMBOLIC)
  endif()
endforeach()
