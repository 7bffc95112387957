/* The embedded trust material as read-only byte ranges, included from the files the build generates
   (see CMakeLists.txt). Each range ends with a NUL byte that is not part of its length. */
__asm__(
    ".section .rodata\n"
    ".global tessaro_built_in_roots_start\n"
    ".global tessaro_built_in_roots_end\n"
    ".balign 16\n"
    "tessaro_built_in_roots_start:\n"
    ".incbin \"" TESSARO_ROOTS_PEM
    "\"\n"
    "tessaro_built_in_roots_end:\n"
    ".byte 0\n"
    ".global tessaro_development_ca_start\n"
    ".global tessaro_development_ca_end\n"
    ".balign 16\n"
    "tessaro_development_ca_start:\n"
    ".incbin \"" TESSARO_DEV_PEM
    "\"\n"
    "tessaro_development_ca_end:\n"
    ".byte 0\n"
    ".previous\n");
