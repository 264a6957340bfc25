# Helpers for the generated C++ sources that carry files inside the program.
#
# ekr_byte_array(FILE NAME OUT_DECL OUT_LEN): a C++ array definition `NAME` holding the bytes
# of FILE (followed by a 0 so that an empty file still gives a valid array), and its length.
function(ekr_byte_array file name out_decl out_len)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," arr "${hex}")
  set(${out_decl} "const unsigned char ${name}[] = {${arr} 0};\n" PARENT_SCOPE)
  set(${out_len} ${len} PARENT_SCOPE)
endfunction()

# ekr_write_if_changed(OUT CONTENT): writes the generated file only when its content changed,
# so that an unchanged page or icon set does not trigger a rebuild.
function(ekr_write_if_changed out content)
  file(WRITE ${out}.tmp "${content}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${out}.tmp ${out})
endfunction()
