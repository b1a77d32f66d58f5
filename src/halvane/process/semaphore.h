// The semaphore's former home, for the callers that have not moved to threads/semaphore.h yet.
#pragma once

#include "halvane/threads/semaphore.h"

namespace halvane::process {

using threads::Semaphore;

}  // namespace halvane::process
