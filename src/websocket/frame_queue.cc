#include "src/websocket/frame_queue.h"

#include <algorithm>
#include <utility>

namespace tavix {

FrameQueue::FrameQueue() = default;
FrameQueue::~FrameQueue() = default;

char* FrameQueue::Append(size_t size) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().end < size) {
    const size_t capacity = std::max(kBlockSize, size);
    blocks_.push_back(Block{std::unique_ptr<char[]>(new char[capacity]), capacity, 0, 0});
  }
  Block& block = blocks_.back();
  char* const out = block.data.get() + block.end;
  block.end += size;
  sizes_.push_back(static_cast<uint32_t>(size));
  bytes_ += size;
  return out;
}

void FrameQueue::pop_front() {
  const size_t size = sizes_.front();
  sizes_.pop_front();
  bytes_ -= size;
  Block& block = blocks_.front();
  block.begin += size;
  if (block.begin < block.end)
    return;
  if (blocks_.size() > 1) {
    blocks_.pop_front();
  } else {
    // The last block is kept for the next frames: a queue that fills and drains over
    // and over allocates nothing.
    block.begin = 0;
    block.end = 0;
  }
}

void FrameQueue::Clear() {
  std::deque<Block>().swap(blocks_);
  std::deque<uint32_t>().swap(sizes_);
  bytes_ = 0;
}

}  // namespace tavix
