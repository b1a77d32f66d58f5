// Included, after its other headers, by a file whose coroutines g++ 12 misjudges at -O2: it follows Asio's
// coroutine-frame allocation down to aligned_alloc and then takes the frame's own matching operator delete for a
// mismatch. The warning is a false positive; this turns it off for the rest of the including file.
#pragma once

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
