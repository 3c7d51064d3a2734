# cmake -DNM=<nm> -DELF=<elf> -DIN=<template> -DOUT=<file> [-DGUEST_EXE=..
# -DGUEST_CUE=.. -DGUEST_SEEDS=.., or other names the template uses] -P GuestSymbolsToml.cmake
# Writes OUT from the template with every @SYM_<name>@ replaced by the
# address (0x%08X) of the ELF symbol <name>, so configuration files name
# guest code by label instead of by a copied address.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${ELF} failed")
endif()
string(REPLACE "\n" ";" lines "${syms}")
foreach(line ${lines})
  if(line MATCHES "^([0-9a-fA-F]+) [A-Za-z] ([A-Za-z_][A-Za-z0-9_]*)$")
    # 32-bit addresses may be printed sign-extended to 64 bits.
    string(LENGTH "${CMAKE_MATCH_1}" len)
    math(EXPR from "${len} - 8")
    if(from LESS 0)
      set(from 0)
    endif()
    string(SUBSTRING "${CMAKE_MATCH_1}" ${from} -1 addr)
    string(TOUPPER "${addr}" addr)
    set(SYM_${CMAKE_MATCH_2} "0x${addr}")
  endif()
endforeach()
configure_file(${IN} ${OUT}.tmp @ONLY)
file(RENAME ${OUT}.tmp ${OUT})
