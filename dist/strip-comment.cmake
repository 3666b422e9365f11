# Run by CPack on the staged files before it packs them: the compiler's and
# the C library's version notes in .comment are of no use at run time (and
# Debian's own packages drop them), while the debug symbols CPack keeps apart
# for the -dbgsym package stay.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(program ${programs})
  execute_process(COMMAND objcopy --remove-section=.comment "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
