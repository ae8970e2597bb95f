/* Memory for the core in user space. malloc does not sleep on a lock the
 * core holds, which is all the core's "non-blocking" asks of it here. */
#include <cstdlib>

#include "core/platform.h"

extern "C" void *msg_mem_alloc(size_t size) { return malloc(size); }
extern "C" void msg_mem_free(void *ptr) { free(ptr); }
