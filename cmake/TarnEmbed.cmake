# tarn_embed(TARGET FUNCTION FILE...) compiles the files into TARGET as data, so that the
# program carries them and never reads them from the source tree at run time. It generates
# FUNCTION.h and FUNCTION.cpp in the build folder, with
#
#   namespace tarn::embedded {
#   // Each file as (its name without folders, its bytes), in the order given.
#   std::span<const std::pair<std::string_view, std::string_view>> FUNCTION();
#   }
#
# and makes the header reachable as "FUNCTION.h" for the target and its users. A file that
# changes is embedded again at the next build.
set(TARN_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

function(tarn_embed target function)
  set(files ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out_cpp ${dir}/${function}.cpp)
  set(out_h ${dir}/${function}.h)
  string(REPLACE ";" "|" file_list "${files}")
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DFUNCTION=${function} -DOUT_CPP=${out_cpp} -DOUT_H=${out_h}
            -DFILES=${file_list} -P ${TARN_EMBED_SCRIPT}
    DEPENDS ${files} ${TARN_EMBED_SCRIPT}
    COMMENT "Embedding ${function}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp} ${out_h})
  target_include_directories(${target} PUBLIC ${dir})
endfunction()
