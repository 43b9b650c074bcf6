#pragma once
// LazyBinding: a shared library's C functions defined in this process as jumps through a table that the
// first call fills, so the library is opened with dlopen when it is first needed and not by the loader at
// start. For one library `lib`, its .cpp writes
//     #define FUNCTIONS(X) X(lib_open) X(lib_close) ...
//     FUNCTIONS(ZERVA_LAZY_JUMP_OF(lib))   -- with #define ZERVA_LAZY_JUMP_OF(lib) one jump per function
//     ZERVA_LAZY_LOADER_ENTRY(lib)
//     extern "C" void zerva_lazy_lib_load() { ... LazyBinding::open() and bindSlot() for every function }
// Each jump leaves the argument registers, the stack and the return address as its caller made them, so
// any signature (variadic ones and structures returned by value included) passes through unchanged.
// Only functions can be bound so; a library whose data the code reads must be linked as usual.
// The entries are hidden: the library's own calls, and other libraries', never come back into the table.
// Written for x86-64 ELF: the build defines ZERVA_LAZY_BINDING=1 for these files there and links the
// libraries as usual elsewhere.
// Thread rule: any thread may make a first call; concurrent first calls open the library once.

namespace zerva::LazyBinding {

// Whether this build opens the libraries on first use (false where they are linked as usual).
bool opensOnFirstUse();
// Whether the library file `soname` is in the process now (it is not opened by asking).
bool isOpen(const char* soname);

// dlopen(soname) with local symbols, or the process ends with the loader's reason: the process could
// not have started without the library before it was opened on first use.
void* open(const char* soname);
// Stores the address of `name` in `slot` (atomically, for jumps being taken on other threads), or ends
// the process naming the function.
void bindSlot(void* handle, const char* soname, const char* name, void*& slot);

} // namespace zerva::LazyBinding

// One function `name` of library `lib`: the entry the code calls, its slot, and the slot's first target,
// which names the slot in %r11 (free at a call: it carries no argument) and enters the library's loader.
#define ZERVA_LAZY_JUMP(lib, name)                                                                           \
    asm(".pushsection .text\n"                                                                               \
        ".globl " #name "\n"                                                                                 \
        ".hidden " #name "\n"                                                                                \
        ".type " #name ", @function\n" #name ":\n"                                                           \
        "    .cfi_startproc\n"                                                                               \
        "    jmp *zerva_lazy_" #lib "_slot_" #name "(%rip)\n"                                                \
        ".size " #name ", . - " #name "\n"                                                                   \
        "zerva_lazy_" #lib "_first_" #name ":\n"                                                             \
        "    leaq zerva_lazy_" #lib "_slot_" #name "(%rip), %r11\n"                                          \
        "    jmp zerva_lazy_" #lib "_enter\n"                                                                \
        "    .cfi_endproc\n"                                                                                 \
        ".popsection\n"                                                                                      \
        ".pushsection .data\n"                                                                               \
        ".balign 8\n"                                                                                        \
        ".globl zerva_lazy_" #lib "_slot_" #name "\n"                                                        \
        ".hidden zerva_lazy_" #lib "_slot_" #name "\n"                                                       \
        "zerva_lazy_" #lib "_slot_" #name ":\n"                                                              \
        "    .quad zerva_lazy_" #lib "_first_" #name "\n"                                                    \
        ".popsection\n");                                                                                    \
    extern "C" __attribute__((visibility("hidden"))) void* zerva_lazy_##lib##_slot_##name;

// The loader's entry for `lib`: saves what the called function may read (argument registers, %rax for a
// variadic call's vector count, the slot in %r11), calls zerva_lazy_<lib>_load(), restores and jumps
// through the now filled slot. At entry the stack is 8 off 16-byte alignment (the caller's return
// address); eight pushes and 136 bytes bring it back to aligned for the call. The frame is described for
// unwinders, so a debugger's backtrace from inside the loader reaches the caller.
#define ZERVA_LAZY_LOADER_ENTRY(lib)                                                                         \
    extern "C" __attribute__((visibility("hidden"))) void zerva_lazy_##lib##_load();                         \
    asm(".pushsection .text\n"                                                                               \
        ".type zerva_lazy_" #lib "_enter, @function\n"                                                       \
        "zerva_lazy_" #lib "_enter:\n"                                                                       \
        "    .cfi_startproc\n"                                                                               \
        "    pushq %rdi\n"                                                                                   \
        "    .cfi_adjust_cfa_offset 8\n"                                                                     \
        "    pushq %rsi\n"                                                                                   \
        "    .cfi_adjust_cfa_offset 8\n"                                                                     \
        "    pushq %rdx\n"                                                                                   \
        "    .cfi_adjust_cfa_offset 8\n"                                                                     \
        "    pushq %rcx\n"                                                                                   \
        "    .cfi_adjust_cfa_offset 8\n"                                                                     \
        "    pushq %r8\n"                                                                                    \
        "    .cfi_adjust_cfa_offset 8\n"                                                                     \
        "    pushq %r9\n"                                                                                    \
        "    .cfi_adjust_cfa_offset 8\n"                                                                     \
        "    pushq %rax\n"                                                                                   \
        "    .cfi_adjust_cfa_offset 8\n"                                                                     \
        "    pushq %r11\n"                                                                                   \
        "    .cfi_adjust_cfa_offset 8\n"                                                                     \
        "    subq $136, %rsp\n"                                                                              \
        "    .cfi_adjust_cfa_offset 136\n"                                                                   \
        "    movdqu %xmm0, 0(%rsp)\n"                                                                        \
        "    movdqu %xmm1, 16(%rsp)\n"                                                                       \
        "    movdqu %xmm2, 32(%rsp)\n"                                                                       \
        "    movdqu %xmm3, 48(%rsp)\n"                                                                       \
        "    movdqu %xmm4, 64(%rsp)\n"                                                                       \
        "    movdqu %xmm5, 80(%rsp)\n"                                                                       \
        "    movdqu %xmm6, 96(%rsp)\n"                                                                       \
        "    movdqu %xmm7, 112(%rsp)\n"                                                                      \
        "    call zerva_lazy_" #lib "_load\n"                                                                \
        "    movdqu 0(%rsp), %xmm0\n"                                                                        \
        "    movdqu 16(%rsp), %xmm1\n"                                                                       \
        "    movdqu 32(%rsp), %xmm2\n"                                                                       \
        "    movdqu 48(%rsp), %xmm3\n"                                                                       \
        "    movdqu 64(%rsp), %xmm4\n"                                                                       \
        "    movdqu 80(%rsp), %xmm5\n"                                                                       \
        "    movdqu 96(%rsp), %xmm6\n"                                                                       \
        "    movdqu 112(%rsp), %xmm7\n"                                                                      \
        "    addq $136, %rsp\n"                                                                              \
        "    .cfi_adjust_cfa_offset -136\n"                                                                  \
        "    popq %r11\n"                                                                                    \
        "    .cfi_adjust_cfa_offset -8\n"                                                                    \
        "    popq %rax\n"                                                                                    \
        "    .cfi_adjust_cfa_offset -8\n"                                                                    \
        "    popq %r9\n"                                                                                     \
        "    .cfi_adjust_cfa_offset -8\n"                                                                    \
        "    popq %r8\n"                                                                                     \
        "    .cfi_adjust_cfa_offset -8\n"                                                                    \
        "    popq %rcx\n"                                                                                    \
        "    .cfi_adjust_cfa_offset -8\n"                                                                    \
        "    popq %rdx\n"                                                                                    \
        "    .cfi_adjust_cfa_offset -8\n"                                                                    \
        "    popq %rsi\n"                                                                                    \
        "    .cfi_adjust_cfa_offset -8\n"                                                                    \
        "    popq %rdi\n"                                                                                    \
        "    .cfi_adjust_cfa_offset -8\n"                                                                    \
        "    jmp *(%r11)\n"                                                                                  \
        "    .cfi_endproc\n"                                                                                 \
        ".size zerva_lazy_" #lib "_enter, . - zerva_lazy_" #lib "_enter\n"                                   \
        ".popsection\n");
