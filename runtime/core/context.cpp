// The process-wide guest CPU context.
#include "runtime/core/core.h"

GuestContext guest_Context{};
