# Batches (unity builds): a target's C++ sources compiled a few at a time,
# one compile per batch. What the sources of a target share (the standard
# library, GoogleTest's templates, the project's own headers) is then
# parsed and instantiated once a batch instead of once a source, which was
# most of each compile.
# CMake's own UNITY_BUILD includes the sources by absolute path, so its
# batches differ from one clone or work tree to the next and a shared
# compiler cache would not serve them: these batches name each source from
# the source tree's root (on the include path), and live at the same place
# in every build tree.
# Sources that name a helper alike (a function, constant or type at the top
# of the file, usually in an anonymous namespace) never share a batch: the
# second would fail to compile, or worse, a call could pick the other
# source's overload. Compiled on their own: a source listed in
# KORVALITH_COMPILED_ALONE as <target>:<file name>, one that defines macros,
# one with compile options, definitions or include directories of its own,
# a generated one, and every C source.
# A static library's member is linked only when a program needs it, so a
# source that needs what only some of its programs have compiles alone too.
set(KORVALITH_COMPILED_ALONE
  # Calls the server program's own qvr_init.
  korvalith_server_core:server.cpp
)

# The names a source defines at the top of the file, in `out`; `out` is "#"
# when it defines a macro or has a pragma: a target pragma (AVX2 code) holds
# for what the source includes, and in a batch a header another source
# included first would be compiled without it.
function(korvalith_top_level_names path out)
  file(STRINGS ${path} lines REGEX "^[A-Za-z_#]")
  set(names)
  foreach(line IN LISTS lines)
    # What follows a template's parameter list on its line.
    if(line MATCHES "^template[ \t]*<[^>]*>[ \t]*(.*)$")
      set(line "${CMAKE_MATCH_1}")
    endif()
    if(line MATCHES "^(namespace|using[ \t]+namespace|extern|template|typename)[^A-Za-z0-9_]")
      continue()
    elseif(line MATCHES "^#[ \t]*(define|pragma)[ \t]")
      set(${out} "#" PARENT_SCOPE)
      return()
    elseif(line MATCHES "^(struct|class|union|enum)[ \t]+(class[ \t]+|struct[ \t]+)?([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names ${CMAKE_MATCH_3})
    elseif(line MATCHES "^using[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*=")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[^=(]*[ \t*&]([A-Za-z_][A-Za-z0-9_]*)[ \t]*(\\[[^]]*\\])?[ \t]*[=;{]")
      # A constant or variable (a brace initialiser included), and those
      # declared after it on the line.
      list(APPEND names ${CMAKE_MATCH_1})
      string(REGEX MATCHALL ",[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*=" more "${line}")
      list(TRANSFORM more REPLACE "[ \t,=]" "")
      list(APPEND names ${more})
    elseif(line MATCHES "^[^(]*\\([ \t]*\\*[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
      # A function that returns a function pointer.
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^([^(]*[^A-Za-z0-9_(])?([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
      # A function, unless the name is a macro's (TEST_F and the like).
      set(function ${CMAKE_MATCH_2})
      if(NOT function MATCHES "^[A-Z0-9_]+$")
        list(APPEND names ${function})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_ITEM names namespace return const static)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Replaces the target's C++ sources by batches of up to `size`. Source file
# properties are read in the directory that made the target, so the call
# may come from anywhere once they are all set.
function(korvalith_unity_batches name size)
  get_target_property(batched ${name} KORVALITH_BATCHED)
  if(batched)
    return()
  endif()
  set_property(TARGET ${name} PROPERTY KORVALITH_BATCHED TRUE)
  get_target_property(sources ${name} SOURCES)
  get_target_property(directory ${name} SOURCE_DIR)
  get_target_property(binary_directory ${name} BINARY_DIR)
  set(alone)
  set(batch_count 0)
  foreach(source IN LISTS sources)
    set(member FALSE)
    if(source MATCHES "\\.cpp$" AND NOT source MATCHES "^\\$<")
      if(IS_ABSOLUTE ${source})
        set(path ${source})
      else()
        set(path ${directory}/${source})
      endif()
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
      get_filename_component(file_name ${source} NAME)
      set(member TRUE)
      foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
          SKIP_UNITY_BUILD_INCLUSION GENERATED)
        get_source_file_property(value ${path} DIRECTORY ${directory} ${property})
        if(value)
          set(member FALSE)
        endif()
      endforeach()
      string(FIND ${path} ${CMAKE_BINARY_DIR}/ in_build_tree)
      if(relative MATCHES "^\\.\\." OR in_build_tree EQUAL 0
          OR "${name}:${file_name}" IN_LIST KORVALITH_COMPILED_ALONE)
        set(member FALSE)
      endif()
      if(member)
        korvalith_top_level_names(${path} names)
        if(names STREQUAL "#")
          set(member FALSE)
        endif()
      endif()
    endif()
    if(NOT member)
      list(APPEND alone ${source})
      continue()
    endif()
    # The first batch with room that defines none of these names.
    set(chosen -1)
    set(index 0)
    while(chosen EQUAL -1 AND index LESS batch_count)
      list(LENGTH batch_${index}_members batch_size)
      if(batch_size LESS size)
        set(chosen ${index})
        foreach(defined IN LISTS names)
          if(defined IN_LIST batch_${index}_names)
            set(chosen -1)
            break()
          endif()
        endforeach()
      endif()
      math(EXPR index "${index} + 1")
    endwhile()
    if(chosen EQUAL -1)
      set(chosen ${batch_count})
      math(EXPR batch_count "${batch_count} + 1")
      set(batch_${chosen}_members)
      set(batch_${chosen}_sources)
      set(batch_${chosen}_names)
    endif()
    list(APPEND batch_${chosen}_members "#include \"${relative}\"\n")
    list(APPEND batch_${chosen}_sources ${source})
    list(APPEND batch_${chosen}_names ${names})
  endforeach()
  set(batches)
  set(index 0)
  while(index LESS batch_count)
    list(LENGTH batch_${index}_sources batch_size)
    if(batch_size EQUAL 1)
      # A batch of one is the source itself.
      list(APPEND alone ${batch_${index}_sources})
      math(EXPR index "${index} + 1")
      continue()
    endif()
    string(JOIN "" content ${batch_${index}_members})
    set(batch ${binary_directory}/batches/${name}/batch_${index}.cpp)
    # Written only when it changes, so that nothing recompiles for nothing.
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
    list(APPEND batches ${batch})
    math(EXPR index "${index} + 1")
  endwhile()
  # A class of a source's anonymous namespace that another source's class
  # derives from or holds is not a header's in a batch: GCC's warning about
  # it does not apply.
  if(batches AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${batches} DIRECTORY ${directory}
      PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set_property(TARGET ${name} PROPERTY SOURCES ${alone} ${batches})
endfunction()

# Batches the sources of every target made in `directory` and the
# directories below it.
function(korvalith_unity_batches_below directory size)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(OBJECT_LIBRARY|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      korvalith_unity_batches(${target} ${size})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    korvalith_unity_batches_below(${subdirectory} ${size})
  endforeach()
endfunction()
