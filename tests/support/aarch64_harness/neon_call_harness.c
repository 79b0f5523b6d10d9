/* Runs generated AArch64 functions under the native contract, many per
 * process: each function is copied into an executable mapping of its own
 * and called as fn(x0 = EngineConstantPool, x1 = NativeCallState).
 *
 * Input file (little-endian u32 words unless noted):
 *   "NEHB", function count, the 1328 bytes of the EngineConstantPool,
 *   then per function: code bytes n and the code (n a multiple of 4),
 *   binary constant pool words and the words, value block words and the
 *   words, the seed, the image count, and per image its 64-byte record
 *   (the first 8 bytes are replaced by the texel address), texel bytes
 *   and the texels.
 * Output file: per function the seed and the 16 result slots.
 * Each call starts with a pattern of its own in d8-d15, which the
 * procedure call standard has the callee preserve; a function that returns
 * with any of them changed stops the run.
 * The record table lies at a fixed address (kRecordsAt), which the caller
 * writes into value block words 14-15 itself. Exit status 0 when every
 * function ran. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { kPoolBytes = 83 * 16, kResultSlots = 16, kRecordBytes = 64, kMaxImages = 64 };
static const uintptr_t kRecordsAt = 0x30000000;

struct CallState {
    const void* constantPool;
    uint32_t* valueBlock;
    uint32_t seed;
    uint32_t unused[3];
    uint32_t results[kResultSlots];
} __attribute__((aligned(16)));

typedef void (*NativeFunction)(const void* pool, struct CallState* state);

static FILE* input;

/* checked_call(fn, pool, state, patterns): loads d8-d15 from patterns[0..7],
 * calls fn(pool, state), stores d8-d15 as they came back into patterns and
 * restores the caller's d8-d15. */
void checked_call(NativeFunction fn, const void* pool, struct CallState* state, uint64_t patterns[8]);
__asm__(".text\n"
        ".global checked_call\n"
        ".type checked_call, %function\n"
        "checked_call:\n"
        "    stp x29, x30, [sp, #-96]!\n"
        "    mov x29, sp\n"
        "    stp d8, d9, [sp, #16]\n"
        "    stp d10, d11, [sp, #32]\n"
        "    stp d12, d13, [sp, #48]\n"
        "    stp d14, d15, [sp, #64]\n"
        "    str x19, [sp, #80]\n"
        "    mov x19, x3\n"
        "    ldp d8, d9, [x19]\n"
        "    ldp d10, d11, [x19, #16]\n"
        "    ldp d12, d13, [x19, #32]\n"
        "    ldp d14, d15, [x19, #48]\n"
        "    mov x16, x0\n"
        "    mov x0, x1\n"
        "    mov x1, x2\n"
        "    blr x16\n"
        "    stp d8, d9, [x19]\n"
        "    stp d10, d11, [x19, #16]\n"
        "    stp d12, d13, [x19, #32]\n"
        "    stp d14, d15, [x19, #48]\n"
        "    ldr x19, [sp, #80]\n"
        "    ldp d8, d9, [sp, #16]\n"
        "    ldp d10, d11, [sp, #32]\n"
        "    ldp d12, d13, [sp, #48]\n"
        "    ldp d14, d15, [sp, #64]\n"
        "    ldp x29, x30, [sp], #96\n"
        "    ret\n"
        ".size checked_call, . - checked_call\n");

/* Calls function f and stops the run when it changed any of d8-d15. */
static void callPreserving(uint32_t f, NativeFunction fn, const void* pool, struct CallState* state) {
    uint64_t patterns[8], expected[8];
    for (uint32_t k = 0; k < 8; ++k) {
        expected[k] = 0x0123456789ABCDEFull ^ ((uint64_t)(f * 8 + k) * 0x9E3779B97F4A7C15ull);
        patterns[k] = expected[k];
    }
    checked_call(fn, pool, state, patterns);
    for (uint32_t k = 0; k < 8; ++k) {
        if (patterns[k] != expected[k]) {
            fprintf(stderr, "harness: function %u changed d%u\n", f, 8 + k);
            exit(3);
        }
    }
}

static void fail(const char* what) {
    fprintf(stderr, "harness: %s\n", what);
    exit(2);
}

static uint32_t word(void) {
    uint32_t value;
    if (fread(&value, 4, 1, input) != 1) fail("the input ends early");
    return value;
}

/* 16-byte aligned bytes read from the input; size limited so a bad input
 * cannot ask for everything. */
static void* block(uint32_t bytes) {
    if (bytes > (64u << 20)) fail("a block too large");
    void* memory = NULL;
    if (posix_memalign(&memory, 16, bytes + 16) != 0) fail("out of memory");
    memset(memory, 0, bytes + 16);
    if (bytes != 0 && fread(memory, 1, bytes, input) != bytes) fail("the input ends early");
    return memory;
}

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: neon_call_harness input output");
    input = fopen(argv[1], "rb");
    if (input == NULL) fail("cannot open the input");
    FILE* output = fopen(argv[2], "wb");
    if (output == NULL) fail("cannot open the output");
    if (word() != 0x4248454Eu) fail("not a harness input");
    const uint32_t count = word();
    void* pool = block(kPoolBytes);
    const long page = sysconf(_SC_PAGESIZE);
    for (uint32_t f = 0; f < count; ++f) {
        const uint32_t codeBytes = word();
        if (codeBytes == 0 || codeBytes % 4 != 0 || codeBytes > (16u << 20)) fail("bad code size");
        const size_t mapped = ((size_t)codeBytes + (size_t)page - 1) / (size_t)page * (size_t)page;
        uint8_t* code = mmap(NULL, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (code == MAP_FAILED) fail("cannot map code");
        if (fread(code, 1, codeBytes, input) != codeBytes) fail("the input ends early");
        if (mprotect(code, mapped, PROT_READ | PROT_EXEC) != 0) fail("cannot make code executable");
        __builtin___clear_cache((char*)code, (char*)code + codeBytes);
        void* constants = block(4 * word());
        const uint32_t valueWords = word();
        uint32_t* values = block(4 * (valueWords < 16 ? 16 : valueWords));
        struct CallState state;
        memset(&state, 0, sizeof(state));
        state.constantPool = constants;
        state.valueBlock = values;
        state.seed = word();
        const uint32_t images = word();
        if (images > kMaxImages) fail("too many images");
        uint8_t* records = mmap((void*)kRecordsAt, kRecordBytes * kMaxImages, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (records != (uint8_t*)kRecordsAt) fail("cannot map the record table");
        void* texels[kMaxImages];
        for (uint32_t k = 0; k < images; ++k) {
            if (fread(records + kRecordBytes * k, 1, kRecordBytes, input) != kRecordBytes) fail("the input ends early");
            texels[k] = block(word());
            memcpy(records + kRecordBytes * k, &texels[k], sizeof(void*));
        }
        callPreserving(f, (NativeFunction)(void*)code, pool, &state);
        fwrite(&state.seed, 4, 1, output);
        fwrite(state.results, 4, kResultSlots, output);
        for (uint32_t k = 0; k < images; ++k) free(texels[k]);
        munmap(records, kRecordBytes * kMaxImages);
        free(values);
        free(constants);
        munmap(code, mapped);
    }
    free(pool);
    if (fclose(output) != 0) fail("cannot write the output");
    return 0;
}
