# The exports of libTORVDLL are exactly the functions include/torv/torv.h declares
# with TORV_API: torv_read_exports() lists them, and the version script built from
# that list hides everything else (the C++ templates the objects instantiate
# would otherwise be exported with default visibility).
function(torv_read_exports header out_var)
  file(STRINGS ${header} lines REGEX "^TORV_API ")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^TORV_API [^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*)[ ]*\\(")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no TORV_API declarations found in ${header}")
  endif()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()
