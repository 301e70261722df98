#pragma once
// Assembler lines that open the read-only data section and go back to the
// code after it, for data put in with .incbin. COFF has no .previous: the
// read-only data section is named, and the code section taken back by name.
#if defined(_WIN32)
#define TESSAL_RODATA_SECTION ".section .rdata,\"dr\"\n"
#define TESSAL_RODATA_SECTION_END ".text\n"
#else
#define TESSAL_RODATA_SECTION ".section .rodata\n"
#define TESSAL_RODATA_SECTION_END ".previous\n"
#endif
