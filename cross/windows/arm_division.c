// Unsigned division for the ARM drivers: the helpers clang's 32-bit ARM Windows code calls where
// an ARMv7-A processor has no divide instruction, carried in each DLL so that it imports nothing but
// the system calls. Thumb-2, ARMv7, no VFP/NEON. Register convention of the calls clang emits:
//   __rt_udiv    divisor r0, dividend r1          -> quotient r0, remainder r1
//   __rt_udiv64  divisor r0:r1, dividend r2:r3    -> quotient r0:r1, remainder r2:r3 (low word first)
// Like any call, they may change r0-r3, ip and the flags and keep r4-r11 and sp. A zero divisor (which
// clang's callers trap before the call) gives quotient 0 and the dividend as remainder, as the ARM
// UDIV instruction does, and returns at once. The driver divides no signed values; a signed division
// would leave __rt_sdiv or __rt_sdiv64 undefined at the link, to be added here.
// Shift-and-subtract: the divisor is lined up with the dividend's highest set bit (by leading-zero
// counts), then one quotient bit per step.
#if defined(__ELF__)
#define ARM_FUNCTION(name) ".globl " #name "\n.type " #name ", %function\n"
#else
#define ARM_FUNCTION(name) ".globl " #name "\n.def " #name "; .scl 2; .type 32; .endef\n"
#endif

__asm__(".syntax unified\n"
        ".text\n"
        ".thumb\n"
        ".p2align 2\n"
        ARM_FUNCTION(__rt_udiv)
        ".thumb_func\n"
        "__rt_udiv:\n"
        "    mov r2, r0\n"              // r2: divisor, shifted down step by step
        "    movs r0, #0\n"             // r0: quotient; r1: dividend, becoming the remainder
        "    cbz r2, 2f\n"
        "    clz r3, r2\n"
        "    clz ip, r1\n"
        "    subs r3, r3, ip\n"         // r3: how far the divisor lines up below the dividend
        "    blo 2f\n"                  // divisor above dividend: quotient 0
        "    lsl r2, r2, r3\n"
        "    adds r3, r3, #1\n"         // one step per quotient bit
        "1:  lsl r0, r0, #1\n"
        "    cmp r1, r2\n"
        "    itt hs\n"
        "    subhs r1, r1, r2\n"
        "    orrhs r0, r0, #1\n"
        "    lsr r2, r2, #1\n"
        "    subs r3, r3, #1\n"
        "    bne 1b\n"
        "2:  bx lr\n"
        "\n"
        ".p2align 2\n"
        ARM_FUNCTION(__rt_udiv64)
        ".thumb_func\n"
        "__rt_udiv64:\n"
        "    push {r4, r5, r6, r7, lr}\n"
        "    mov r4, r0\n"              // r4:r5: divisor, shifted down step by step
        "    mov r5, r1\n"
        "    movs r0, #0\n"             // r0:r1: quotient; r2:r3: dividend, becoming the remainder
        "    movs r1, #0\n"
        "    orrs r6, r4, r5\n"
        "    beq 2f\n"
        "    clz r6, r5\n"              // leading zeros of the divisor: of the high word, and when
        "    clz r7, r4\n"              // that is zero (32), plus those of the low word
        "    cmp r5, #0\n"
        "    it eq\n"
        "    addeq r6, r6, r7\n"
        "    clz r7, r3\n"              // ... and of the dividend
        "    clz lr, r2\n"
        "    cmp r3, #0\n"
        "    it eq\n"
        "    addeq r7, r7, lr\n"
        "    subs r6, r6, r7\n"         // r6: how far the divisor lines up below the dividend (0-63)
        "    blo 2f\n"
        // Divisor <<= r6. A register shift by 32 or more (also by a negative amount, whose low byte
        // is 224 or more) gives 0, so the three terms of the high word hold for every r6 in 0-63.
        "    lsl r5, r5, r6\n"
        "    rsb r7, r6, #32\n"
        "    lsr r7, r4, r7\n"
        "    orr r5, r5, r7\n"
        "    sub r7, r6, #32\n"
        "    lsl r7, r4, r7\n"
        "    orr r5, r5, r7\n"
        "    lsl r4, r4, r6\n"
        "    adds r6, r6, #1\n"         // one step per quotient bit
        "1:  adds r0, r0, r0\n"         // quotient <<= 1
        "    adc r1, r1, r1\n"
        "    subs r7, r2, r4\n"         // remainder - divisor, kept when it does not borrow
        "    sbcs lr, r3, r5\n"
        "    ittt hs\n"
        "    movhs r2, r7\n"
        "    movhs r3, lr\n"
        "    orrhs r0, r0, #1\n"
        "    lsrs r5, r5, #1\n"         // divisor >>= 1
        "    rrx r4, r4\n"
        "    subs r6, r6, #1\n"
        "    bne 1b\n"
        "2:  pop {r4, r5, r6, r7, pc}\n");
