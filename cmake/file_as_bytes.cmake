# file_as_bytes(FILE BYTES_VAR SIZE_VAR): the file's contents as the body of
# a C++ char array ('\x1f','\x8b',...) and its size, for the scripts that
# embed files into the program.
function(file_as_bytes file bytes_var size_var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(${bytes_var} "${bytes}" PARENT_SCOPE)
  set(${size_var} ${size} PARENT_SCOPE)
endfunction()
