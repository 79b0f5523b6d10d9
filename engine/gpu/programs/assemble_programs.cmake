# Assembles the built-in shaders in both dialects from the one set of
# sources, run at build time with cmake -P:
#   -DSOURCE_DIR=<this directory> -DOUTPUT_DIR=<build directory>
# Writes OUTPUT_DIR/glsl150/* and OUTPUT_DIR/glsl450/* (complete texts, one
# file per shader, for the tools and the Vulkan build) and
# OUTPUT_DIR/builtin_program_texts_glsl150.cpp, the OpenGL engine's table of
# texts, and OUTPUT_DIR/builtin_program_texts_glsl450.cpp, the Vulkan
# engine's (compiled to SPIR-V on first use). A number without a source file
# gets an empty entry.

set(vertex_count 3)
set(fragment_count 64)
file(READ "${SOURCE_DIR}/dialect.glsl" dialect)

# The complete text of one source in one dialect.
function(assemble_text out version vulkan stage body_file)
  set(text "#version ${version}\n")
  if(vulkan)
    string(APPEND text "#define KORVALITH_VULKAN 1\n")
  endif()
  if(stage STREQUAL "frag")
    string(APPEND text "#define KORVALITH_FRAGMENT 1\n")
  endif()
  file(READ "${body_file}" body)
  # A line #include "name.glsl" takes that file of this directory, so that
  # code several programs share is written once; included files may include
  # others, up to four levels.
  foreach(depth RANGE 3)
    string(REGEX MATCHALL "#include \"[a-z_]+\\.glsl\"" includes "${body}")
    if(NOT includes)
      break()
    endif()
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "#include \"([a-z_]+\\.glsl)\"" "\\1" included "${line}")
      file(READ "${SOURCE_DIR}/${included}" included_text)
      string(REPLACE "${line}" "${included_text}" body "${body}")
    endforeach()
  endforeach()
  string(APPEND text "${dialect}" "${body}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes a file only when its content changes, so that an unchanged shader
# does not rebuild what depends on it.
function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

set(table "// Generated from engine/gpu/programs by assemble_programs.cmake. Do not edit.\n")
string(APPEND table "#include \"engine/gl/gl_program_sources.h\"\n\nnamespace korvalith::engine::gl {\n\n")
set(vk_table "// Generated from engine/gpu/programs by assemble_programs.cmake. Do not edit.\n")
string(APPEND vk_table "#include \"engine/vk/builtin_shader_texts.h\"\n\n")
string(APPEND vk_table "namespace korvalith::engine::gpu {\n\n")

foreach(kind vertex fragment)
  if(kind STREQUAL "vertex")
    set(stage vert)
    set(array kGlslVertexShaders)
    math(EXPR last "${vertex_count} - 1")
  else()
    set(stage frag)
    set(array kGlslFragmentPrograms)
    math(EXPR last "${fragment_count} - 1")
  endif()
  string(APPEND table "const ShaderText ${array}[] = {\n")
  string(APPEND vk_table "const BuiltinShaderText ${array}450[] = {\n")
  foreach(n RANGE ${last})
    if(kind STREQUAL "vertex")
      set(name "vertex_${n}.${stage}")
    else()
      if(n LESS 10)
        set(name "fragment_0${n}.${stage}")
      else()
        set(name "fragment_${n}.${stage}")
      endif()
    endif()
    if(NOT EXISTS "${SOURCE_DIR}/${name}")
      string(APPEND table "    {nullptr, 0}, // ${name}: not built in\n")
      string(APPEND vk_table "    {nullptr, 0}, // ${name}: not built in\n")
      continue()
    endif()
    assemble_text(gl_text 150 FALSE ${stage} "${SOURCE_DIR}/${name}")
    assemble_text(vk_text 450 TRUE ${stage} "${SOURCE_DIR}/${name}")
    write_if_changed("${OUTPUT_DIR}/glsl150/${name}" "${gl_text}")
    write_if_changed("${OUTPUT_DIR}/glsl450/${name}" "${vk_text}")
    string(LENGTH "${gl_text}" length)
    string(APPEND table "    {R\"KVGLSL(${gl_text})KVGLSL\", ${length}},\n")
    string(LENGTH "${vk_text}" vk_length)
    string(APPEND vk_table "    {R\"KVGLSL(${vk_text})KVGLSL\", ${vk_length}},\n")
  endforeach()
  string(APPEND table "};\n\n")
  string(APPEND vk_table "};\n\n")
endforeach()
string(APPEND table "} // namespace korvalith::engine::gl\n")
string(APPEND vk_table "} // namespace korvalith::engine::gpu\n")
write_if_changed("${OUTPUT_DIR}/builtin_program_texts_glsl150.cpp" "${table}")
write_if_changed("${OUTPUT_DIR}/builtin_program_texts_glsl450.cpp" "${vk_table}")
