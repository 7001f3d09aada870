// The board's page (board/page/board.html), built into the binary.
#pragma once

#include <cstddef>

namespace messim::board {

extern const char kPage[];
extern const std::size_t kPageSize;

}  // namespace messim::board
