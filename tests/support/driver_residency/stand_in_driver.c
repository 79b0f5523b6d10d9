/* A stand-in for a driver that keeps a block it never frees in its own
 * data, grown by realloc (as Mesa's drivers keep processor-topology data on
 * some processors): while the library is mapped the block is reachable;
 * once it is unloaded nothing points to it. */
#include <stdlib.h>
#include <string.h>

static void* keptBlock;

__attribute__((visibility("default"))) void korvalithStandInDriverKeepBlock(void) {
    void* first = realloc(NULL, 64);
    if (first == NULL) return;
    void* grown = realloc(first, 128);
    if (grown == NULL) {
        free(first);
        return;
    }
    memset(grown, 0x3c, 128);
    free(keptBlock);
    keptBlock = grown;
}
