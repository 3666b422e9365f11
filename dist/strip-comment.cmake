# Run by CPack on the staged files before it packs them: the compiler's and
# the C library's version notes in .comment are of no use at run time (and
# Debian's own packages drop them), while the debug symbols CPack keeps apart
# for the -dbgsym package stay. Programs that are not ELF are left alone.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/*/tovrin/*" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/tovrin/*")
foreach(program ${programs})
  file(READ "${program}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND objcopy --remove-section=.comment "${program}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
