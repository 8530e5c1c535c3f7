# Every shader text of the GPU component compiled as C++ against the Metal standard library
# stand-in (tests/cpp/gpu/msl), so that a typo or a type error in a kernel fails the test build,
# and registered with the software device that runs the compiled functions.
#
# tessaloom_shader(<name> FILE <header> TAG <raw-string delimiter> FUNCTIONS <function> <binder> ...
#                  [REPLACE <from> <to> ...])
# takes the raw string R"<tag>(...)<tag>" of <header>, makes the host's replacements in order (every
# occurrence), and writes <name>.cpp, which compiles the text inside a namespace of its own and
# registers each function with its binder (tests/cpp/gpu/shader_binders.hpp) under the exact text.

set(TESSALOOM_SHADER_ATTRIBUTES
    buffer threadgroup thread_position_in_grid thread_position_in_threadgroup threadgroup_position_in_grid
    threads_per_threadgroup threadgroups_per_grid thread_index_in_simdgroup simdgroup_index_in_threadgroup
    vertex_id position point_size point_coord stage_in)

function(tessaloom_shader name)
  cmake_parse_arguments(PARSE_ARGV 1 SHADER "" "FILE;TAG" "FUNCTIONS;REPLACE")
  set(path ${PROJECT_SOURCE_DIR}/${SHADER_FILE})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} content)
  set(open "R\"${SHADER_TAG}(")
  set(close ")${SHADER_TAG}\"")
  string(FIND "${content}" "${open}" begin)
  string(FIND "${content}" "${close}" end)
  if(begin EQUAL -1 OR end EQUAL -1)
    message(FATAL_ERROR "${SHADER_FILE}: no raw string delimited by ${SHADER_TAG}")
  endif()
  string(LENGTH "${open}" open_length)
  math(EXPR begin "${begin} + ${open_length}")
  math(EXPR length "${end} - ${begin}")
  string(SUBSTRING "${content}" ${begin} ${length} text)
  string(SUBSTRING "${content}" 0 ${begin} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines line)
  math(EXPR line "${line} + 1")

  # Brackets would confuse CMake's lists: mark each attribute's start with a plain word first.
  string(REPLACE "[[" " tessaloom_attribute:" marked "${text}")
  string(REGEX MATCHALL "tessaloom_attribute:[a-z_]+" attributes "${marked}")
  foreach(attribute IN LISTS attributes)
    string(REPLACE "tessaloom_attribute:" "" attribute "${attribute}")
    if(NOT attribute IN_LIST TESSALOOM_SHADER_ATTRIBUTES)
      message(FATAL_ERROR "${SHADER_FILE}: unknown attribute [[${attribute}]] in ${SHADER_TAG}")
    endif()
  endforeach()

  set(replacements ${SHADER_REPLACE})
  while(replacements)
    list(POP_FRONT replacements from to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endwhile()

  # The compiled copy spells the threadgroup attribute differently: the qualifier macro of the same
  # name would empty it.
  string(REPLACE "[[threadgroup(" "[[tessaloom_threadgroup(" compiled "${text}")

  # Lanes of a function that never meets the others (no barrier, no SIMD-group operation) may run
  # one after another. Each function is judged by its own text (from its name to the next entry
  # point); helpers before the first entry point count for every function. A function judged wrongly
  # fails loudly: a barrier on the one-after-another path throws.
  string(REGEX MATCH "\n(kernel|vertex|fragment) " first_entry "${text}")
  string(FIND "${text}" "${first_entry}" first_entry_at)
  if(first_entry_at GREATER -1)
    string(SUBSTRING "${text}" 0 ${first_entry_at} preamble)
  else()
    set(preamble "${text}")
  endif()
  set(sync_words "barrier|simd_|simdgroup_")

  set(registrations "")
  set(functions ${SHADER_FUNCTIONS})
  while(functions)
    list(POP_FRONT functions function binder)
    set(lanes_meet false)
    string(REGEX MATCH "[ \n]${function}[(]" entry_text "${text}")
    string(FIND "${text}" "${entry_text}" at)
    if(preamble MATCHES "${sync_words}" OR at EQUAL -1 OR entry_text STREQUAL "")
      set(lanes_meet true)
    else()
      string(SUBSTRING "${text}" ${at} -1 rest)
      string(SUBSTRING "${rest}" 1 -1 after_name)
      string(REGEX MATCH "\n(kernel|vertex|fragment) " next_entry "${after_name}")
      if(next_entry)
        string(FIND "${after_name}" "${next_entry}" next_at)
        string(SUBSTRING "${after_name}" 0 ${next_at} body)
      else()
        set(body "${after_name}")
      endif()
      if(body MATCHES "${sync_words}")
        set(lanes_meet true)
      endif()
    endif()
    string(APPEND registrations
           "[[maybe_unused]] const bool registered_${function} = tessaloom_software::register_function(\"${function}\", kSource, "
           "&tessaloom_software::binders::${binder}<&shader_${name}::${function}>, ${lanes_meet});\n")
  endwhile()

  set(out ${CMAKE_CURRENT_BINARY_DIR}/shaders/${name}.cpp)
  string(CONCAT generated "// Generated from ${SHADER_FILE} (${SHADER_TAG}); edit the shader text there.\n"
      "#include \"tests/cpp/gpu/software/kernel_abi.hpp\"\n"
      "#include <metal_stdlib>\n"
      "namespace shader_${name} {\n"
      "#line ${line} \"${path}\"\n"
      "${compiled}\n"
      "}  // namespace shader_${name}\n"
      "#include \"tests/cpp/gpu/msl/metal_stdlib_end.hpp\"\n"
      "#include \"tests/cpp/gpu/shader_binders.hpp\"\n"
      "namespace {\n"
      "const char* const kSource = R\"tessaloom_shader(${text})tessaloom_shader\";\n"
      "${registrations}"
      "}  // namespace\n")
  if(EXISTS ${out})
    file(READ ${out} previous)
  endif()
  if(NOT "${previous}" STREQUAL "${generated}")
    file(WRITE ${out} "${generated}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TESSALOOM_SHADER_SOURCES ${out})
endfunction()
