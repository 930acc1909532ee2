// The frame rows of a paste box shared out over the calling thread's pool.
#pragma once

#include <cstddef>
#include <functional>

namespace zo::paste {

// Calls fn(begin, end) over blocks of rows that cover [0, rows), from one part per
// pool thread (as pool::parts gives for rows in parts of at least 64), each part
// taking the next block as soon as it is done with one: a part that is held up on
// a busy machine holds up no more than its block. Every row runs once; fn is
// called concurrently and must not throw.
void forRowBlocks(size_t rows, const std::function<void(size_t, size_t)>& fn);

}  // namespace zo::paste
