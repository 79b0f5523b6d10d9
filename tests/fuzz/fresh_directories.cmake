# cmake -P fresh_directories.cmake -- DIRECTORY...: removes each directory
# with all it holds and makes it again, empty.
set(take FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE ${last})
  set(argument "${CMAKE_ARGV${index}}")
  if(take)
    file(REMOVE_RECURSE "${argument}")
    file(MAKE_DIRECTORY "${argument}")
  elseif(argument STREQUAL "--")
    set(take TRUE)
  endif()
endforeach()
