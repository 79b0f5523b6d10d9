/* volk's entry-point loader, compiled into the backend: every Vulkan call of
 * the module goes through the global function pointers it defines (plain
 * variables, which tests may point at recording fakes). */
#include <volk.c>
