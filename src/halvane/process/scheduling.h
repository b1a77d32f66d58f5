// The threads' scheduling's former home, for the callers that have not moved to threads/scheduling.h yet.
#pragma once

#include "halvane/threads/scheduling.h"

namespace halvane::process {

using threads::block_signals;
using threads::current_processor;
using threads::keep_off_processor;
using threads::leave_batch_work;
using threads::schedule_as_batch_work;

}  // namespace halvane::process
