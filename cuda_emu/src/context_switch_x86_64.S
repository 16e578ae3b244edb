# Minimal context switch for cooperative fibers (System V x86-64).
# void cuda_emu_switch_context(void **save_sp, void *load_sp)
    .text
    .globl cuda_emu_switch_context
    .type cuda_emu_switch_context, @function
cuda_emu_switch_context:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size cuda_emu_switch_context, .-cuda_emu_switch_context

# First frame of a fiber: entry in r12, its argument in rbx.
    .globl cuda_emu_fiber_trampoline
    .type cuda_emu_fiber_trampoline, @function
cuda_emu_fiber_trampoline:
    movq %rbx, %rdi
    callq *%r12
    ud2
    .size cuda_emu_fiber_trampoline, .-cuda_emu_fiber_trampoline

    .section .note.GNU-stack,"",@progbits
