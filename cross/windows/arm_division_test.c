// The ARM drivers' division helpers (arm_division.c) on 32-bit ARM Linux under qemu-arm: each case
// called through the register convention clang's Windows code uses, with r4-r11 filled before the
// call and compared after it, as a caller keeps values there across the call.
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

// Each stores r0-r1 (call_udiv) or r0-r3 (call_udiv64) as the helper left them in out and returns
// one bit for each register of r4-r11 that came back changed.
uint32_t call_udiv(uint32_t out[2], uint32_t divisor, uint32_t dividend);
// The ARM procedure call standard puts a 64-bit argument in an even-numbered register pair, so the
// divisor skips r1 for r2:r3 and the dividend goes to the stack. Changing the parameter order or
// types here means changing the setup code of the wrapper as well.
uint32_t call_udiv64(uint32_t out[4], uint64_t divisor, uint64_t dividend);

// Builds one wrapper. `setup` moves the C arguments into the helper's registers and runs before
// the patterns are loaded. The out pointer waits on the stack during the call, since r0-r3 and ip
// may all be changed, and comes back in ip so that `store` can write the results through it.
// `store` has to come before the comparisons, which reuse r0 and r1. Each changed register sets
// its own bit, r4 the lowest: a helper that spoils r5 and r11 gives 2 + 128 = 130. The final pop
// restores the caller's own r4-r11 and returns.
#define CALL_THROUGH(name, helper, setup, store)                                                     \
  ".globl " #name "\n.type " #name ", %function\n.thumb_func\n" #name ":\n"                        \
  "    push {r4-r11, lr}\n"                                                                        \
  "    push {r0, lr}\n" setup                                                                      \
  "    movw r4, #0x4444\n    movw r5, #0x5555\n    movw r6, #0x6666\n    movw r7, #0x7777\n"       \
  "    movw r8, #0x8888\n    movw r9, #0x9999\n    movw r10, #0xaaaa\n    movw r11, #0xbbbb\n"     \
  "    bl " #helper "\n"                                                                           \
  "    pop {ip, lr}\n" store                                                                       \
  "    movs r0, #0\n"                                                                              \
  "    movw r1, #0x4444\n    cmp r4, r1\n    it ne\n    orrne r0, r0, #1\n"                          \
  "    movw r1, #0x5555\n    cmp r5, r1\n    it ne\n    orrne r0, r0, #2\n"                          \
  "    movw r1, #0x6666\n    cmp r6, r1\n    it ne\n    orrne r0, r0, #4\n"                          \
  "    movw r1, #0x7777\n    cmp r7, r1\n    it ne\n    orrne r0, r0, #8\n"                          \
  "    movw r1, #0x8888\n    cmp r8, r1\n    it ne\n    orrne r0, r0, #16\n"                         \
  "    movw r1, #0x9999\n    cmp r9, r1\n    it ne\n    orrne r0, r0, #32\n"                         \
  "    movw r1, #0xaaaa\n    cmp r10, r1\n    it ne\n    orrne r0, r0, #64\n"                        \
  "    movw r1, #0xbbbb\n    cmp r11, r1\n    it ne\n    orrne r0, r0, #128\n"                       \
  "    pop {r4-r11, pc}\n"

// Each setup copies the divisor to its place before the dividend overwrites the registers it came
// in; in the other order the divisor would be lost. The 44 bytes are nine registers of the first
// push and two of the second, so another pushed register moves the ldrd offset too.
__asm__(".syntax unified\n.text\n.thumb\n.p2align 2\n"
        // out r0, divisor r1, dividend r2
        CALL_THROUGH(call_udiv, __rt_udiv, "    mov r0, r1\n    mov r1, r2\n",
                     "    stm ip, {r0, r1}\n")
        // out r0, divisor r2:r3, dividend on the stack (above the 44 bytes pushed here)
        CALL_THROUGH(call_udiv64, __rt_udiv64, "    mov r0, r2\n    mov r1, r3\n    ldrd r2, r3, [sp, #44]\n",
                     "    stm ip, {r0, r1, r2, r3}\n"));

int main(void) {
  // The pairs reach both ways to a quotient of 0: 5 / 10 leaves before the loop because the
  // divisor has the higher top bit, while 0xFFFFFFFE / 0xFFFFFFFF lines up at shift 0 and fails
  // the one comparison. 0xFFFFFFFF / 1 takes all 32 steps. For 100 / 7 the shift is 29 - 25 = 4,
  // and five steps give the bits 01110: quotient 14, remainder 2.
  static const struct {
    uint32_t dividend, divisor;
  } cases[] = {
      {0, 1},           {1, 1},          {7, 1},          {0xFFFFFFFFu, 1},     {0xFFFFFFFFu, 0xFFFFFFFFu},
      {0xFFFFFFFEu, 0xFFFFFFFFu},        {0x80000000u, 0x7FFFFFFFu},           {0x7FFFFFFFu, 0x80000000u},
      {100, 7},         {6, 3},          {5, 10},         {0xFFFFFFFFu, 2},     {0xFFFFFFFFu, 0x10000u},
      {0x12345678u, 0x1234u},            {0x80000000u, 1},                     {0xFFFFFFFFu, 0x80000001u},
      {372 * 64, 9600}, {1000000, 3},
  };
  // These aim at the seam between the two words. UINT64_MAX / 1 shifts the divisor by 63, and
  // 0x100000000 / 0xFFFFFFFF by 1, across the word boundary, for quotient 1 and remainder 1. The
  // case built from 1000 has the largest remainder possible, 999.
  static const struct {
    uint64_t dividend, divisor;
  } cases64[] = {
      {0, 1},
      {1, 1},
      {UINT64_MAX, 1},
      {UINT64_MAX, UINT64_MAX},
      {UINT64_MAX - 1, UINT64_MAX},
      {UINT64_MAX, 2},
      {UINT64_MAX, 0xFFFFFFFFu},
      {UINT64_MAX, 0x100000000u},
      {UINT64_MAX, 0x100000001u},
      {0x8000000000000000u, 0x7FFFFFFFFFFFFFFFu},
      {0xFFFFFFFFu, 0x100000000u},
      {0x100000000u, 0xFFFFFFFFu},
      {0x123456789ABCDEF0u, 10},
      {0x123456789ABCDEF0u, 0x12345u},
      {0xFEDCBA9876543210u, 0x80000000FFFFFFFFu},
      {1000ull * 0xFFFFFFFFu + 999, 1000},
      {5, 10},
  };
  int failures = 0;
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    uint32_t n = cases[i].dividend, d = cases[i].divisor, out[2];
    // The divisor goes first, the reverse of the table's order; both are uint32_t, so the compiler
    // would not notice a swap.
    uint32_t changed = call_udiv(out, d, n);
    // The expected values come from C's own / and %, which on ARM Linux do not use the __rt_
    // helpers. A changed register fails the case even when the numbers are right.
    if (out[0] != n / d || out[1] != n % d || changed) {
      printf("__rt_udiv %" PRIu32 " / %" PRIu32 ": quotient %" PRIu32 " remainder %" PRIu32
             ", r4-r11 changed %#" PRIx32 "\n", n, d, out[0], out[1], changed);
      ++failures;
    }
  }
  for (unsigned i = 0; i < sizeof cases64 / sizeof cases64[0]; ++i) {
    uint64_t n = cases64[i].dividend, d = cases64[i].divisor;
    uint32_t out[4];
    uint32_t changed = call_udiv64(out, d, n);
    // The high word is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    uint64_t quotient = out[0] | (uint64_t)out[1] << 32, remainder = out[2] | (uint64_t)out[3] << 32;
    if (quotient != n / d || remainder != n % d || changed) {
      printf("__rt_udiv64 %#" PRIx64 " / %#" PRIx64 ": quotient %#" PRIx64 " remainder %#" PRIx64
             ", r4-r11 changed %#" PRIx32 "\n", n, d, quotient, remainder, changed);
      ++failures;
    }
  }
  // A zero divisor returns (no endless loop): quotient 0, the dividend as remainder.
  uint32_t out[4];
  // The expected results are written out because n / 0 is undefined in C. A nonzero return value
  // means a changed register and fails too.
  if (call_udiv(out, 0, 1234) || out[0] != 0 || out[1] != 1234) {
    printf("__rt_udiv 1234 / 0: quotient %" PRIu32 " remainder %" PRIu32 "\n", out[0], out[1]);
    ++failures;
  }
  if (call_udiv64(out, 0, 0x123456789u) || out[0] || out[1] || out[2] != 0x23456789u || out[3] != 1) {
    printf("__rt_udiv64 0x123456789 / 0: %#" PRIx32 " %#" PRIx32 " %#" PRIx32 " %#" PRIx32 "\n", out[0], out[1],
           out[2], out[3]);
    ++failures;
  }
  printf("%u + %u divisions, %d wrong\n", (unsigned)(sizeof cases / sizeof cases[0]),
         (unsigned)(sizeof cases64 / sizeof cases64[0]), failures);
  // Reduced to 0 or 1: an exit status keeps just the low eight bits, so 256 failures would
  // otherwise read as success.
  return failures != 0;
}
